// The signalling record: one JSON object per WebSocket text message, both
// directions, between the ends and the signalling service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace protocol {

// Message types.
inline constexpr std::string_view SigRegister = "register";
inline constexpr std::string_view SigConnect = "connect";
inline constexpr std::string_view SigOK = "ok";
inline constexpr std::string_view SigPeer = "peer";
inline constexpr std::string_view SigAwaiting = "awaiting";
inline constexpr std::string_view SigDeclined = "declined";
inline constexpr std::string_view SigOffer = "offer";
inline constexpr std::string_view SigAnswer = "answer";
inline constexpr std::string_view SigICE = "ice";
inline constexpr std::string_view SigError = "error";

// Every field but Type is left out of the JSON when empty; a missing key reads
// as empty; unknown keys are ignored.
struct Signal {
  std::string Type;
  std::string Role;
  std::string ID;
  std::string Pass;
  // The agent's registration key (base64url of 32 random bytes): the service
  // lets a number bound to a key be taken over only with that key.
  std::string Key;
  std::string Name;
  std::string From;
  std::string To;
  std::string SDP;
  // One ICE candidate: the JSON text of a generic object with its keys sorted
  // (see EncodeCandidate). Empty when absent or null.
  std::string Candidate;
  std::string Msg;
  // ICE server settings: raw JSON, passed through as received. Empty when absent.
  std::string ICE;

  bool operator==(const Signal&) const = default;
};

// The JSON object followed by one line feed, as written on the socket.
std::string EncodeSignal(const Signal& sig);

// Decodes one message. Fails when it is not a JSON object or a known key has
// the wrong type ("cand" must be an object, "ice" may be any JSON value).
base::Result<Signal> DecodeSignal(std::string_view message);

// The standard candidate-init dictionary carried in "cand".
struct CandidateInit {
  std::string Candidate;                  // the a=candidate line, without "a="
  std::optional<std::string> SDPMid;      // null when absent
  std::optional<uint16_t> SDPMLineIndex;  // null when absent
  std::optional<std::string> UsernameFragment;

  bool operator==(const CandidateInit&) const = default;
};

// The "cand" value for a local candidate: keys sorted, nulls written as null.
std::string EncodeCandidate(const CandidateInit& cand);
// Reads a "cand" value. Fails when it is not an object, "candidate" is missing
// or not a string, or another key has the wrong type.
base::Result<CandidateInit> DecodeCandidate(std::string_view json);

// ICE server settings as both ends apply them.
struct IceServer {
  std::vector<std::string> URLs;
  // Both empty unless the record named a non-empty user name.
  std::string Username;
  std::string Credential;

  bool operator==(const IceServer&) const = default;
};

struct IceSettings {
  std::vector<IceServer> Servers;
  bool RelayOnly = false;  // "iceTransportPolicy": "relay"

  bool operator==(const IceSettings&) const = default;
};

// Reads the raw "ice" value. Absent, empty or undecodable settings (for
// example "urls" given as one string) give the default: no servers and no
// transport restriction.
IceSettings DecodeIceSettings(std::string_view rawJson);
// Strict form of the above, for callers that want to report the fault.
base::Result<IceSettings> ParseIceSettings(std::string_view rawJson);
// The "ice" value for settings (used by the service).
std::string EncodeIceSettings(const IceSettings& settings);

}  // namespace protocol
