/*
 * Reads and writes JSON through the nlohmann library, and scans raw JSON text by hand where the
 * library isn't enough. The scanning helpers step over strings as units, so brackets, commas and
 * spaces inside them are never taken for structure; the depth check, RawMember and CompactJson all
 * rely on this. ParseJson limits nesting before it calls the library and turns its exceptions into
 * errors. The json_field readers then move single members of a parsed object into typed fields.
 */
#include "protocol/json.h"

#include <limits>

#include <fmt/format.h>

namespace protocol {
namespace {

// These four are the only white space JSON allows between tokens.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i]))
    ++i;
  return i;
}

// i at an opening quote; returns the index just past the closing quote.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so the \" in "a\"b" doesn't end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  // Reached when the string has no closing quote. A backslash as the last byte leaves i one past
  // the end, so the size is returned instead of i.
  return s.size();
}

// i at the start of a value; returns the index just past it.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter, which is enough for text that has already parsed,
    // where each closer matches its opener.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number, true, false or null runs up to white space, a comma or a closing bracket.
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']')
    ++i;
  return i;
}

template <typename Json>
std::string dump(const Json& value, int indent) {
  // The false keeps non-ASCII characters as UTF-8, and the replace handler stops dump from
  // throwing on invalid UTF-8.
  return EscapeHtmlChars(value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Error typeError(const char* key, const char* want, const nlohmann::json& got) {
  return base::Errorf("field {}: want {}, got {}", key, want, got.type_name());
}

}  // namespace

std::string EscapeHtmlChars(std::string_view json) {
  std::string out;
  // Only a starting size: each escaped character grows from one byte to six.
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string WriteJson(const OrderedJson& value, int indent) {
  return dump(value, indent);
}
std::string WriteJson(const nlohmann::json& value, int indent) {
  return dump(value, indent);
}

base::Result<nlohmann::json> ParseJson(std::string_view text) {
  // One pass over the brackets outside strings, before any recursion.
  int depth = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      continue;
    }
    if (c == '{' || c == '[') {
      // With a limit of 64, the 64th open bracket passes and the 65th fails.
      if (++depth > MaxJsonDepth)
        return base::Fail(
            base::Errorf("invalid JSON: nested deeper than {} at byte {}", MaxJsonDepth, i));
    } else if (c == '}' || c == ']') {
      // A stray closer can take depth below zero; such text isn't valid JSON, so the parser
      // refuses it afterwards.
      --depth;
    }
    ++i;
  }
  nlohmann::json value;
  // The handler takes the library's base exception type, so it also covers a number like 1e400,
  // which is reported as out of range and not as a syntax error.
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The library reports failures by exception; they stop here.
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return base::Fail("invalid JSON: " + what);
  }
  return value;
}

std::optional<std::string_view> RawMember(std::string_view s, std::string_view key) {
  // Scanning goes on after a match, so a repeated key yields its last value, as in the parsed
  // object: {"a":1,"a":2} gives 2 for "a".
  std::optional<std::string_view> found;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return found;
  ++i;
  while (true) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;
    size_t keyEnd = skipString(s, i);
    std::string_view rawKey = s.substr(i, keyEnd - i);
    bool match;
    if (rawKey.find('\\') == std::string_view::npos) {
      match = rawKey.substr(1, rawKey.size() - 2) == key;
    } else {
      auto decoded = nlohmann::json::parse(rawKey, nullptr, false);
      match = decoded.is_string() && decoded.get_ref<const std::string&>() == key;
    }
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') break;
    i = skipSpace(s, i + 1);
    size_t valueEnd = skipValue(s, i);
    // The result is a view into s and is valid only as long as that text.
    if (match) found = s.substr(i, valueEnd - i);
    i = skipSpace(s, valueEnd);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return found;
}

std::string CompactJson(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Strings are copied whole with their quotes, so { "a" : "b c" } becomes {"a":"b c"}.
    if (s[i] == '"') {
      size_t end = skipString(s, i);
      out.append(s.substr(i, end - i));
      i = end;
    } else {
      if (!isSpace(s[i])) out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

namespace json_field {

base::Status String(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(typeError(key, "string", *it));
  out = it->get_ref<const std::string&>();
  return {};
}

base::Status Bool(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Fail(typeError(key, "boolean", *it));
  out = it->get<bool>();
  return {};
}

base::Status Int64(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // is_number_integer is true for unsigned values too, hence the second test. The parser stores
  // negative integers as signed and all others as unsigned, so -5 is read here and 5 below.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    // Compared as unsigned before the cast, since 9223372036854775808 would not fit int64_t.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(base::Errorf("field {}: number {} out of range", key, v));
    }
    out = static_cast<int64_t>(v);
    return {};
  }
  // Whole floats such as 1.0 are refused too, with the number shown in the error.
  if (it->is_number_float())
    return base::Fail(base::Errorf("field {}: want integer, got {}", key, it->dump()));
  return base::Fail(typeError(key, "integer", *it));
}

base::Status Uint32(const nlohmann::json& obj, const char* key, uint32_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Reading through int64_t first keeps both -1 and 4294967296 exact, so the range check below
  // sees the real value and nothing wraps.
  int64_t v = 0;
  if (auto st = Int64(obj, key, v); !st) return st;
  if (v < 0 || v > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(base::Errorf("field {}: number {} out of range", key, v));
  }
  out = static_cast<uint32_t>(v);
  return {};
}

base::Status Double(const nlohmann::json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Integers count as numbers here, so 1 reads as 1.0, while true and "1" are refused.
  if (!it->is_number()) return base::Fail(typeError(key, "number", *it));
  out = it->get<double>();
  return {};
}

}  // namespace json_field
}  // namespace protocol
