// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text in double quotes with backslash escapes, as the "%q" placeholder of
// our messages writes it: \" \\ \n \t and friends, other control bytes and
// invalid UTF-8 as \xNN; valid multi-byte characters stay as they are, but
// for the invisible controls (C1 controls, U+2028/U+2029, bidirectional
// embeddings, overrides and isolates), written \u0085, \u202e, ...
// Nothing of the result moves a terminal's cursor, colours or line.
std::string Quote(std::string_view text);

// True when text is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Length of the valid UTF-8 sequence starting at text[0], or 0 when the bytes
// there do not start one.
size_t Utf8SequenceLength(std::string_view text);

// Text from outside (a technician's name, a server's message) made safe to
// show, log and audit: invalid UTF-8 becomes U+FFFD; control characters (C0,
// DEL, C1), line and paragraph separators and the bidirectional controls
// (U+061C, U+200E/F, U+202A-202E, U+2066-2069) become spaces; runs of
// whitespace become one space, none at either end; more than maxChars code
// points are cut to maxChars, the last being "\u2026".
std::string CleanName(std::string_view text, size_t maxChars = 64);

// data as base64url (RFC 4648 section 5) without padding.
std::string Base64URL(std::string_view data);

}  // namespace base
