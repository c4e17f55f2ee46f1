#include "protocol/check_code.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace protocol {
namespace {

constexpr std::string_view fingerprintAttr = "a=fingerprint:";

// One "a=fingerprint:" value as "ALGORITHM HEX": single spacing, upper case;
// empty when it is not two fields.
std::string normalised(std::string_view value) {
  std::string out;
  int fields = 0;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
      ++i;
    if (i == value.size()) break;
    if (++fields > 2) return "";
    if (!out.empty()) out += ' ';
    while (i < value.size() && value[i] != ' ' && value[i] != '\t')
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(value[i++])));
  }
  return fields == 2 ? out : "";
}

// The description's fingerprint; empty when there is none, or when it holds
// several that differ: the library takes a media section's own over the
// session's, so the code must not rest on one of them when another may be
// the one in use.
std::string fingerprint(std::string_view sdp) {
  std::string found;
  while (!sdp.empty()) {
    size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(fingerprintAttr)) continue;
    std::string value = normalised(line.substr(fingerprintAttr.size()));
    if (value.empty() || (!found.empty() && value != found)) return "";
    found = std::move(value);
  }
  return found;
}

}  // namespace

std::string CheckCode(std::string_view localSDP, std::string_view remoteSDP) {
  std::array<std::string, 2> prints{fingerprint(localSDP), fingerprint(remoteSDP)};
  if (prints[0].empty() || prints[1].empty()) return "";
  // Sorted, so both ends hash the same text whichever side they are on.
  std::sort(prints.begin(), prints.end());
  const std::string joined = prints[0] + "\n" + prints[1];
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len < 8) {
    return "";
  }
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i)
    n = (n << 8) | digest[static_cast<size_t>(i)];
  return fmt::format("{:06}", n % 1000000);
}

std::string GroupCheckCode(std::string_view code) {
  if (code.size() != 6) return std::string(code);
  return fmt::format("{} {}", code.substr(0, 3), code.substr(3));
}

}  // namespace protocol
