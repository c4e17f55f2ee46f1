// The main window's model: what the window shows besides the agent's state
// (fields, focus, hover, the RECENT list, received files, the feed) and how
// it answers the pointer, the keyboard, the clipboard and the agent. It draws
// nothing and calls no platform service itself: the window behind Desktop
// and the agent behind AgentControl do that, and tests stand in for both.
//
// Threads: everything runs on the UI thread except OnState, OnClipboardOffered,
// OnFileActivity and FilesArrived, which may come from others; they touch the
// agent's state copy, the last clipboard text and the received files under mu,
// the feed under its own lock, and the desktop only through its thread-safe calls
// (Invalidate, RequestAttention, SetClipboard). mu is never held while calling
// out.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "app/feed.h"
#include "app/layout.h"
#include "app/store.h"
#include "base/clock.h"
#include "base/error.h"
#include "ui/window.h"

namespace app {

enum Field : int { FieldNone = 0, FieldTechName = 1, FieldPartnerID = 2 };

// Characters (code points) the name field holds; digits the number field holds.
inline constexpr size_t MaxNameChars = 40;
inline constexpr size_t MaxPartnerDigits = 9;
// How long a ghost button reads "Copied" after a copy.
inline constexpr base::Duration CopiedFor = std::chrono::milliseconds(1500);
// Title of the folder chooser of "Save to…".
inline constexpr std::string_view SaveToTitle = "Choose where to put the files you were sent";

// The sharing side as the main window uses it (the agent, or a stand-in).
class AgentControl {
 public:
  virtual ~AgentControl() = default;
  // The agent's own current state (not the model's copy).
  virtual agent::State AgentState() = 0;
  // The answer to the consent request named requestID (the RequestID of
  // the state the card was painted for).
  virtual void Approve(uint64_t requestID) = 0;
  virtual void Decline(uint64_t requestID) = 0;
  virtual void Disconnect() = 0;
  virtual base::Status SendClipboard(const std::string& text) = 0;
};

// The window and the desktop services the model uses.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // The window's client area and DPI.
  virtual ui::Rect ClientArea() = 0;
  virtual int DPI() = 0;
  virtual void SetCursorShape(ui::Cursor c) = 0;
  // Any thread.
  virtual void Invalidate() = 0;
  virtual void RequestAttention() = 0;
  virtual base::Status SetClipboard(std::string_view text) = 0;

  virtual base::Result<std::string> ClipboardText() = 0;
  virtual base::Status SetClipboardFiles(const std::vector<std::string>& paths) = 0;
  // "" when the user cancelled.
  virtual base::Result<std::string> PickFolder(std::string_view title) = 0;
  // Shows the folder in the file manager.
  virtual base::Status OpenFolder(const std::string& path) = 0;
  // Opens the remote-screen window for a technician.
  virtual base::Status OpenViewer(const std::string& server, const std::string& id,
                                  const std::string& password, const std::string& name) = 0;
};

struct MainConfig {
  std::string ServerURL;
  std::vector<Recent> Recents;  // newest first
  std::string UploadLabel;      // the received-files folder as shown
  std::string UploadPath;       // and its path
  std::string TechName;         // the saved technician name
  std::string SessionID;        // the saved session number, written back with the name
  std::string RegistrationKey;  // the saved registration key, written back with the name
};

class MainModel {
 public:
  MainModel(AgentControl& agent, Desktop& desk, const Store& store, base::Clock& clock,
            MainConfig cfg);
  MainModel(const MainModel&) = delete;
  MainModel& operator=(const MainModel&) = delete;

  // Window callbacks.
  void OnMouseMove(int x, int y);
  void OnMouseDown(int x, int y);
  void OnMouseUp(int x, int y);
  void OnMouseLeave();
  void OnChar(int32_t c);
  void OnKey(int vk);
  void OnClipboardChange();

  // Agent callbacks.
  void OnState(const agent::State& st);
  void OnClipboardOffered(const std::string& text, const std::string& from);
  void OnFileActivity(const agent::FileActivity& a);
  // The arrivals batcher's batches.
  void FilesArrived(std::vector<std::string> paths);

  // The element id under the point ("" for none), from the current layout
  // and the agent's current state.
  std::string HitTest(int x, int y);

  // Click actions.
  void Copy(const std::string& text, const std::string& id);
  void Connect();
  // Opens the remote-screen window for the machine id (nine digits) with the
  // technician's name, and remembers it among the recents.
  void ConnectTo(const std::string& id, const std::string& name);
  void ShareClipboard(bool force);
  void SaveReceived();
  void OpenUploadDir();

  // The request the consent card was last painted for (0: no card). Allow,
  // Not now and Escape answer that one, so the answer reaches only what the
  // user saw. Set by the painter.
  void CardPainted(uint64_t requestID) { cardRequest.store(requestID); }
  uint64_t CardRequest() const { return cardRequest.load(); }

  // The caret ticker's flip. Any thread.
  void FlipCaret() { caretOn.store(!caretOn.load()); }

  // What painting reads (UI thread).
  MainLayout Layout();
  // The agent's own current phase, for the footer.
  agent::Phase AgentPhase() { return agent.AgentState().Phase; }
  agent::State StateSnapshot() const;
  size_t ReceivedCount() const;
  std::vector<std::string> Received() const;
  FeedSnapshot Feed() const { return feed.Snapshot(); }
  const std::string& Hover() const { return hover; }
  const std::string& Pressed() const { return pressed; }
  Field Focus() const { return focus; }
  const std::string& TechName() const { return techName; }
  const std::string& Partner() const { return partner; }
  bool CaretOn() const { return caretOn.load(); }
  // "Copied" while the copy of the button id is fresh, else label.
  std::string GhostLabel(std::string_view label, std::string_view id);
  const std::vector<Recent>& Recents() const { return recentList; }
  const std::string& UploadLabel() const { return cfg.UploadLabel; }
  bool CanConnect() const { return partner.size() == MaxPartnerDigits; }
  std::string LastClip() const;
  base::Time Now() { return clock.Now(); }

 private:
  void saveSettings();

  AgentControl& agent;
  Desktop& desk;
  const Store& store;
  base::Clock& clock;
  const MainConfig cfg;
  FileFeed feed;

  mutable std::mutex mu;  // guards state, lastClip and received
  agent::State state;
  std::string lastClip;
  std::vector<std::string> received;

  std::vector<Recent> recentList;
  std::string hover, pressed;
  Field focus = FieldNone;
  std::string techName, partner;
  std::atomic<bool> caretOn{false};
  std::atomic<uint64_t> cardRequest{0};
  std::string copied;
  base::MonoTime copiedAt;
};

// The other text field: the number after the name, else the name.
Field NextField(Field f);
// The element id of a field: "fieldName" or "fieldID".
std::string_view FieldID(Field f);

}  // namespace app
