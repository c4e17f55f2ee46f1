// The peer interface without WebRTC, for builds whose compiler cannot take
// libwebrtc's headers (the clang fuzzing build): every factory fails, so code
// that would open a connection reports it cannot.
#include "rtc/peer.h"

namespace peer {

static const base::ErrorKind errNoWebRTC{"webrtc: not part of this build"};

base::Result<std::shared_ptr<Factory>> Factory::Create(FactoryOptions) {
  return base::Fail(base::Error(errNoWebRTC));
}

void Factory::ConfigureShared(FactoryOptions) {}

base::Result<std::shared_ptr<Factory>> Factory::Shared() {
  return Create();
}

CallbackBusy CallbackBusyStats() {
  return {};
}

void ResetCallbackBusyStats() {}

}  // namespace peer
