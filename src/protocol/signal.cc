/*
 * Converts signalling messages, ICE candidates and ICE settings to and from JSON text. A signal is
 * assembled as text, because its cand and ice members already hold JSON and are inserted as they
 * are apart from compacting and escaping. Decoders parse first, then require an object, then check
 * each field's type, and return the first problem as an error. Signal.ICE stays raw text through
 * DecodeSignal; ParseIceSettings or DecodeIceSettings turns it into a structure.
 */
#include "protocol/signal.h"

#include "protocol/json.h"

namespace protocol {
namespace {

using nlohmann::json;

// Appends ,"key":value (or "key":value first) to the object text being built.
void putRaw(std::string& out, std::string_view key, std::string_view jsonValue) {
  // The text starts as "{", so a length above 1 means a member is already there and a comma is
  // due. The key is written unescaped and must need no escaping.
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += jsonValue;
}

// An empty value is left out entirely, so the receiver can't tell an empty field from a missing
// one.
void putString(std::string& out, std::string_view key, const std::string& value) {
  if (!value.empty()) putRaw(out, key, WriteJson(nlohmann::json(value)));
}

}  // namespace

std::string EncodeSignal(const Signal& sig) {
  std::string out = "{";
  // Written even when empty, unlike the fields after it. Their order in the text is the order of
  // these calls.
  putRaw(out, "type", WriteJson(nlohmann::json(sig.Type)));
  putString(out, "role", sig.Role);
  putString(out, "id", sig.ID);
  putString(out, "pass", sig.Pass);
  putString(out, "key", sig.Key);
  putString(out, "name", sig.Name);
  putString(out, "from", sig.From);
  putString(out, "to", sig.To);
  putString(out, "sdp", sig.SDP);
  // cand and ice hold JSON text already.
  if (!sig.Candidate.empty()) putRaw(out, "cand", EscapeHtmlChars(CompactJson(sig.Candidate)));
  putString(out, "msg", sig.Msg);
  // Compacting removes line breaks between tokens, so the newline added below is the only one the
  // inserted JSON can't disturb.
  if (!sig.ICE.empty()) putRaw(out, "ice", EscapeHtmlChars(CompactJson(sig.ICE)));
  out += "}\n";
  return out;
}

base::Result<Signal> DecodeSignal(std::string_view message) {
  auto parsed = ParseJson(message);
  if (!parsed) return base::Fail(parsed.error());
  const json& obj = *parsed;
  if (!obj.is_object())
    return base::Fail(base::Errorf("signal is a JSON {}, not an object", obj.type_name()));

  Signal sig;
  // Pairs a JSON key with the Signal member it fills, so one loop handles all plain string fields.
  struct Field {
    const char* key;
    std::string Signal::*member;
  };
  static constexpr Field strings[] = {
      {"type", &Signal::Type}, {"role", &Signal::Role}, {"id", &Signal::ID},
      {"pass", &Signal::Pass}, {"key", &Signal::Key},   {"name", &Signal::Name},
      {"from", &Signal::From}, {"to", &Signal::To},     {"sdp", &Signal::SDP},
      {"msg", &Signal::Msg},
  };
  for (const auto& f : strings) {
    if (auto st = json_field::String(obj, f.key, sig.*f.member); !st) return base::Fail(st.error());
  }
  // A null cand counts as missing; any other type than object is an error.
  if (auto it = obj.find("cand"); it != obj.end() && !it->is_null()) {
    if (!it->is_object())
      return base::Fail(base::Errorf("field cand: want object, got {}", it->type_name()));
    sig.Candidate = WriteJson(*it);  // generic object: keys come out sorted
  }
  if (obj.contains("ice")) {
    // Kept as the sender wrote it.
    sig.ICE = std::string(RawMember(message, "ice").value_or(""));
  }
  return sig;
}

std::string EncodeCandidate(const CandidateInit& cand) {
  json obj = json::object();  // sorted keys
  obj["candidate"] = cand.Candidate;
  // An unset optional is written as null, so all four keys are present in the output. Both
  // branches are made json because the conditional needs one common type.
  obj["sdpMid"] = cand.SDPMid ? json(*cand.SDPMid) : json(nullptr);
  obj["sdpMLineIndex"] = cand.SDPMLineIndex ? json(*cand.SDPMLineIndex) : json(nullptr);
  obj["usernameFragment"] = cand.UsernameFragment ? json(*cand.UsernameFragment) : json(nullptr);
  return WriteJson(obj);
}

base::Result<CandidateInit> DecodeCandidate(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const json& obj = *parsed;
  if (!obj.is_object())
    return base::Fail(base::Errorf("candidate is a JSON {}, not an object", obj.type_name()));
  CandidateInit cand;
  auto it = obj.find("candidate");
  // The one required field: missing, null or of another type, it fails the decoding. An empty
  // string is accepted.
  if (it == obj.end() || !it->is_string()) return base::Fail("field candidate: want string");
  cand.Candidate = it->get<std::string>();
  // Missing and null both leave out unset, which mirrors the nulls that EncodeCandidate writes.
  auto optString = [&](const char* key, std::optional<std::string>& out) -> base::Status {
    auto f = obj.find(key);
    if (f == obj.end() || f->is_null()) return {};
    if (!f->is_string())
      return base::Fail(base::Errorf("field {}: want string, got {}", key, f->type_name()));
    out = f->get<std::string>();
    return {};
  };
  if (auto st = optString("sdpMid", cand.SDPMid); !st) return base::Fail(st.error());
  if (auto st = optString("usernameFragment", cand.UsernameFragment); !st)
    return base::Fail(st.error());
  if (auto f = obj.find("sdpMLineIndex"); f != obj.end() && !f->is_null()) {
    int64_t index = -1;
    if (auto st = json_field::Int64(obj, "sdpMLineIndex", index); !st)
      return base::Fail(st.error());
    // Tested before the cast, which would otherwise wrap: 70000 would become 4464.
    if (index < 0 || index > 0xFFFF)
      return base::Fail(base::Errorf("field sdpMLineIndex: number {} out of range", index));
    cand.SDPMLineIndex = static_cast<uint16_t>(index);
  }
  return cand;
}

base::Result<IceSettings> ParseIceSettings(std::string_view raw) {
  IceSettings settings;
  // No text at all means default settings, not an error, and so does a JSON null below.
  if (raw.empty()) return settings;
  auto parsed = ParseJson(raw);
  if (!parsed) return base::Fail(parsed.error());
  const json& obj = *parsed;
  if (obj.is_null()) return settings;
  if (!obj.is_object())
    return base::Fail(base::Errorf("ice settings are a JSON {}, not an object", obj.type_name()));

  std::string policy;
  if (auto st = json_field::String(obj, "iceTransportPolicy", policy); !st)
    return base::Fail(st.error());
  // Only the exact word "relay" turns this on; a missing policy or any other string leaves it off.
  settings.RelayOnly = policy == "relay";

  auto servers = obj.find("iceServers");
  if (servers == obj.end() || servers->is_null()) return settings;
  if (!servers->is_array()) return base::Fail("field iceServers: want list");
  for (const json& entry : *servers) {
    if (entry.is_null()) {
      // A null entry becomes an empty server, so the entries after it keep their positions.
      settings.Servers.emplace_back();
      continue;
    }
    if (!entry.is_object()) return base::Fail("field iceServers: want list of objects");
    IceServer server;
    // Missing or null urls give a server with an empty list, while a single string in place of a
    // list is refused.
    if (auto urls = entry.find("urls"); urls != entry.end() && !urls->is_null()) {
      if (!urls->is_array()) return base::Fail("field urls: want list of strings");
      for (const json& url : *urls) {
        if (!url.is_string()) return base::Fail("field urls: want list of strings");
        server.URLs.push_back(url.get<std::string>());
      }
    }
    std::string username, credential;
    if (auto st = json_field::String(entry, "username", username); !st)
      return base::Fail(st.error());
    if (auto st = json_field::String(entry, "credential", credential); !st)
      return base::Fail(st.error());
    // A credential without a username is dropped. EncodeIceSettings follows the same rule and
    // writes the two together or not at all.
    if (!username.empty()) {
      server.Username = std::move(username);
      server.Credential = std::move(credential);
    }
    settings.Servers.push_back(std::move(server));
  }
  return settings;
}

IceSettings DecodeIceSettings(std::string_view raw) {
  // Any error discards everything: one malformed entry also loses the valid servers before it.
  // Callers that need the reason use ParseIceSettings.
  return ParseIceSettings(raw).value_or(IceSettings{});
}

std::string EncodeIceSettings(const IceSettings& settings) {
  OrderedJson obj = OrderedJson::object();
  OrderedJson servers = OrderedJson::array();
  for (const IceServer& s : settings.Servers) {
    OrderedJson entry = OrderedJson::object();
    // Written even for an empty list, as [].
    entry["urls"] = s.URLs;
    if (!s.Username.empty()) {
      entry["username"] = s.Username;
      entry["credential"] = s.Credential;
    }
    servers.push_back(std::move(entry));
  }
  obj["iceServers"] = std::move(servers);
  // Left out when off, which ParseIceSettings reads back as false.
  if (settings.RelayOnly) obj["iceTransportPolicy"] = "relay";
  return WriteJson(obj);
}

}  // namespace protocol
