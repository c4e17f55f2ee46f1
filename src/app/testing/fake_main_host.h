// A stand-in for the window, the agent and the desktop behind the main
// window's model, recording what the model asks of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/main_model.h"

namespace app::testing {

// One object plays both roles, so calls holds agent and desktop actions in the order the model
// made them. A test sets the public fields to choose the answers, runs the model, then reads the
// records.
class FakeHost : public AgentControl, public Desktop {
 public:
  agent::State AgentState() override { return state; }
  // The name goes to calls and the id to answered, so a test can compare the order of actions
  // without knowing the ids.
  void Approve(uint64_t requestID) override {
    calls.push_back("approve");
    answered.push_back(requestID);
  }
  void Decline(uint64_t requestID) override {
    calls.push_back("decline");
    answered.push_back(requestID);
  }
  void Disconnect() override { calls.push_back("disconnect"); }
  base::Status SendClipboard(const std::string& text) override {
    // Refused before anything is recorded: a "send" entry in calls means that the phase was live.
    if (state.Phase != agent::PhaseLive) return base::Fail(base::Error(agent::ErrNoTechnician));
    calls.push_back("send " + text);
    return {};
  }
  ui::Rect ClientArea() override { return client; }
  int DPI() override { return dpi; }
  void SetCursorShape(ui::Cursor c) override { cursor = c; }
  void Invalidate() override { ++invalidates; }
  void RequestAttention() override { calls.push_back("attention"); }
  base::Status SetClipboard(std::string_view text) override {
    // A failed write leaves the earlier text in clipboard.
    if (clipboardBroken) return base::Fail("cannot open the clipboard");
    clipboard = text;
    return {};
  }
  base::Result<std::string> ClipboardText() override {
    if (clipboardBroken) return base::Fail("cannot open the clipboard");
    return clipboard;
  }
  // Succeeds even when clipboardBroken is set; that flag covers text only.
  base::Status SetClipboardFiles(const std::vector<std::string>& paths) override {
    clipboardFiles = paths;
    return {};
  }
  base::Result<std::string> PickFolder(std::string_view title) override {
    calls.push_back("pick " + std::string(title));
    // Runs after the call is recorded and before the answer is read, so the hook can act as if the
    // dialog were open and may still change pickAnswer.
    if (duringPick) duringPick();
    return pickAnswer;
  }
  base::Status OpenFolder(const std::string& path) override {
    calls.push_back("open " + path);
    return {};
  }
  base::Status OpenViewer(const std::string& server, const std::string& id,
                          const std::string& password, const std::string& name) override {
    // Recorded before the failure, so a refused attempt is visible too. The brackets make an empty
    // password show as [].
    calls.push_back("viewer " + server + " " + id + " [" + password + "] " + name);
    if (viewerBroken) return base::Fail("no remote-screen window");
    return {};
  }

  agent::State state;
  ui::Rect client{0, 0, 880, 610};
  int dpi = 96;
  std::vector<std::string> calls;
  std::vector<uint64_t> answered;  // the request ids of Approve and Decline
  ui::Cursor cursor = ui::CursorArrow;
  int invalidates = 0;
  std::string clipboard;
  bool clipboardBroken = false;
  bool viewerBroken = false;
  std::vector<std::string> clipboardFiles;
  std::string pickAnswer;
  std::function<void()> duringPick;
};

}  // namespace app::testing
