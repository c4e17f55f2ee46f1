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

}  // namespace base
