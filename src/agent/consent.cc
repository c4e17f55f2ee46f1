// Consent: nobody sees the screen until the local user allows it, every time.
// A request is pending from the technician's "peer" until the first of Allow,
// Decline, the time-out, a newer request, Stop or a new signalling
// connection; takePending hands it to exactly one of them. Allow and Decline
// name the request the user saw (State::RequestID), so a request that
// replaced it is not answered by them. All of it runs on the agent's
// sequence, the time-out too, so the request needs no lock.

#include <fmt/format.h>

#include "agent/agent.h"
#include "audit/audit.h"
#include "base/log.h"
#include "base/strings.h"
#include "protocol/signal.h"

namespace agent {

void Agent::requestConsent(const std::string& viewerID, const std::string& name) {
  uint64_t generation = ++consentGeneration;
  pending = pendingRequest{viewerID, name, generation};
  if (consentTimer) seq.Cancel(*consentTimer);
  consentTimer = seq.PostDelayed(cfg.ConsentTimeout, [this, generation] { lapse(generation); });
  {
    std::lock_guard lock(mu);
    state.ConsentDeadline =
        clock.Now() + std::chrono::duration_cast<base::Time::duration>(cfg.ConsentTimeout);
    state.RequestID = generation;
  }
  writeAudit(
      {.Kind = "consent.requested", .Session = cfg.SessionID, .Actor = name, .Peer = viewerID});
  protocol::Signal awaiting;
  awaiting.Type = protocol::SigAwaiting;
  awaiting.To = viewerID;
  sendSignal(awaiting);
  setPhase(PhaseConsent, DetailConsent);
}

// The time-out of one request. It ends only the request it was started for:
// one that replaced it in the meantime keeps its own full time.
void Agent::lapse(uint64_t generation) {
  auto p = takePendingIf(generation);
  if (!p) return;
  base::Logf("agent: consent request from {} lapsed after {}", base::Quote(p->Name),
             base::FormatDuration(cfg.ConsentTimeout));
  finishDecline(*p, "consent.timed_out", "no answer before the request expired");
}

std::optional<Agent::pendingRequest> Agent::takePending() {
  if (!pending) return std::nullopt;
  auto p = std::move(pending);
  pending.reset();
  {
    // Nothing is left to answer; published with the next change.
    std::lock_guard lock(mu);
    state.RequestID = 0;
  }
  if (consentTimer) seq.Cancel(*consentTimer);
  consentTimer.reset();
  return p;
}

std::optional<Agent::pendingRequest> Agent::takePendingIf(uint64_t generation) {
  if (!pending || pending->Generation != generation) return std::nullopt;
  auto p = std::move(pending);
  pending.reset();
  consentTimer.reset();  // it is the one running this
  {
    std::lock_guard lock(mu);
    state.RequestID = 0;
  }
  return p;
}

void Agent::Approve(uint64_t requestID) {
  seq.Post([this, requestID] { approve(requestID); });
}

// Whether the user's answer is for the request still pending: a request
// that replaced the one on screen needs an answer of its own.
bool Agent::answers(uint64_t requestID, std::string_view what) {
  if (pending && pending->Generation == requestID) return true;
  base::Logf("agent: {} of consent request {} ignored ({})", what, requestID,
             pending ? fmt::format("request {} is pending", pending->Generation)
                     : std::string("none is pending"));
  return false;
}

void Agent::approve(uint64_t requestID) {
  if (!answers(requestID, "approval")) return;
  auto p = takePending();
  base::Logf("agent: session with {} approved by the user", base::Quote(p->Name));
  writeAudit(
      {.Kind = "consent.granted", .Session = cfg.SessionID, .Actor = p->Name, .Peer = p->Viewer});
  if (auto st = startPeer(p->Viewer, p->Name, ice); !st) {
    base::Logf("agent: start session after approval: {}", st.error());
    showLink();
  }
}

void Agent::Decline(uint64_t requestID) {
  seq.Post([this, requestID] { decline(requestID); });
}

void Agent::decline(uint64_t requestID) {
  if (!answers(requestID, "refusal")) return;
  auto p = takePending();
  finishDecline(*p, "consent.denied", "declined by the user");
}

void Agent::answerDeclined(const std::string& viewer, const std::string& name,
                           std::string_view kind, std::string_view detail) {
  base::Logf("agent: session with {} declined ({})", base::Quote(name), detail);
  writeAudit({.Kind = std::string(kind),
              .Session = cfg.SessionID,
              .Actor = name,
              .Peer = viewer,
              .Detail = std::string(detail)});
  protocol::Signal declined;
  declined.Type = protocol::SigDeclined;
  declined.To = viewer;
  sendSignal(declined);
}

void Agent::finishDecline(const pendingRequest& p, std::string_view kind, std::string_view detail) {
  answerDeclined(p.Viewer, p.Name, kind, detail);
  showLink();
}

}  // namespace agent
