// The check code of a peer session: six digits both ends derive from the two
// DTLS certificate fingerprints in the offer and the answer. The signalling
// service relays those descriptions; a service that put itself in the middle
// would have to hand each end a fingerprint of its own, and the two people
// would then read different codes to each other.
#pragma once

#include <string>
#include <string_view>

namespace protocol {

// The code for a session whose own description is localSDP and whose other
// end's is remoteSDP: SHA-256 over the two "a=fingerprint:" values (algorithm
// and hex digest, upper-cased), sorted and joined by a newline; the first 8
// bytes as a big-endian number modulo 1,000,000, as six digits with leading
// zeros. Swapping the arguments gives the same code. Empty when either
// description has no fingerprint, or several that differ.
std::string CheckCode(std::string_view localSDP, std::string_view remoteSDP);

// "123456" as "123 456"; anything else unchanged.
std::string GroupCheckCode(std::string_view code);

}  // namespace protocol
