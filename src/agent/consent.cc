// Consent: nobody sees the screen until the local user allows it, every time.
// A request is pending from the technician's "peer" until the first of Allow,
// Decline, the time-out, a newer request, Stop or a new signalling
// connection; takePending hands it to exactly one of them. All of it runs on
// the agent's sequence, the time-out too, so the request needs no lock.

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
  if (consentTimer) seq.Cancel(*consentTimer);
  consentTimer.reset();
  return p;
}

std::optional<Agent::pendingRequest> Agent::takePendingIf(uint64_t generation) {
  if (!pending || pending->Generation != generation) return std::nullopt;
  auto p = std::move(pending);
  pending.reset();
  consentTimer.reset();  // it is the one running this
  return p;
}

void Agent::Approve() {
  seq.Post([this] { approve(); });
}

void Agent::approve() {
  auto p = takePending();
  if (!p) return;
  base::Logf("agent: session with {} approved by the user", base::Quote(p->Name));
  writeAudit(
      {.Kind = "consent.granted", .Session = cfg.SessionID, .Actor = p->Name, .Peer = p->Viewer});
  if (auto st = startPeer(p->Viewer, p->Name, ice); !st) {
    base::Logf("agent: start session after approval: {}", st.error());
    setPhase(PhaseReady, DetailReady);
  }
}

void Agent::Decline() {
  seq.Post([this] { decline("consent.denied", "declined by the user"); });
}

void Agent::decline(std::string_view kind, std::string_view detail) {
  auto p = takePending();
  if (!p) return;
  finishDecline(*p, kind, detail);
}

void Agent::finishDecline(const pendingRequest& p, std::string_view kind, std::string_view detail) {
  base::Logf("agent: session with {} declined ({})", base::Quote(p.Name), detail);
  writeAudit({.Kind = std::string(kind),
              .Session = cfg.SessionID,
              .Actor = p.Name,
              .Peer = p.Viewer,
              .Detail = std::string(detail)});
  protocol::Signal declined;
  declined.Type = protocol::SigDeclined;
  declined.To = p.Viewer;
  sendSignal(declined);
  setPhase(PhaseReady, DetailReady);
}

}  // namespace agent
