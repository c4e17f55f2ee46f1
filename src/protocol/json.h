// The JSON reader and writer every record of the program goes through.
//
// Writing: keys in the order the record gives them (ordered_json), compact or
// indented by two spaces, and <, > and & escaped as \u003c, \u003e and \u0026
// so every file and message the program writes has one encoding. Invalid
// UTF-8 in a string is written as U+FFFD rather than failing.
//
// Reading: strict JSON (one value, nothing after it but white space), valid
// UTF-8, numbers that fit their field, arrays and objects nested at most
// MaxJsonDepth deep. Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace protocol {

using OrderedJson = nlohmann::ordered_json;

// Serialises value. indent < 0 gives the compact form.
std::string WriteJson(const OrderedJson& value, int indent = -1);
std::string WriteJson(const nlohmann::json& value, int indent = -1);

// Replaces <, > and & in serialised JSON text with their \u escapes. Those
// characters can only stand inside strings, so this is safe on any JSON text.
std::string EscapeHtmlChars(std::string_view json);

// Deepest nesting of arrays and objects ParseJson accepts. No record of the
// program comes near it; the cap keeps hostile input away from the
// recursive parts of the JSON library (writing a value, comparing it).
inline constexpr int MaxJsonDepth = 64;

// Parses one JSON value. Errors name the offending position. Text nested
// deeper than MaxJsonDepth fails before the library sees it.
base::Result<nlohmann::json> ParseJson(std::string_view text);

// The raw text of the value of a top-level member of the JSON object text,
// exactly as it stands in text (the last one when a key repeats), or nullopt
// when there is none. text must already have parsed as an object.
std::optional<std::string_view> RawMember(std::string_view objectText, std::string_view key);

// text with the white space between tokens removed (strings untouched).
std::string CompactJson(std::string_view text);

// Field readers for decoding records. Each takes the object and a key, leaves
// out unchanged when the key is missing or null, and fails with
// "field <key>: ..." when the value has the wrong type or does not fit.
namespace json_field {
base::Status String(const nlohmann::json& obj, const char* key, std::string& out);
base::Status Bool(const nlohmann::json& obj, const char* key, bool& out);
base::Status Int64(const nlohmann::json& obj, const char* key, int64_t& out);
base::Status Uint32(const nlohmann::json& obj, const char* key, uint32_t& out);
base::Status Double(const nlohmann::json& obj, const char* key, double& out);
}  // namespace json_field

}  // namespace protocol
