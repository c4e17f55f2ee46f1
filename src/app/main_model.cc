#include "app/main_model.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "base/strings.h"
#include "fileops/fileops.h"

namespace app {

namespace {

// The bytes of the last code point of s (s holds whole code points).
size_t lastCodePointSize(std::string_view s) {
  size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80)
    ++n;
  return n;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n)
    i += std::max<size_t>(1, base::Utf8SequenceLength(s.substr(i)));
  return n;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Control characters: C0, DEL and C1.
bool isControl(int32_t c) {
  return c < 32 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

Field NextField(Field f) {
  return f == FieldTechName ? FieldPartnerID : FieldTechName;
}

std::string_view FieldID(Field f) {
  return f == FieldTechName ? "fieldName" : "fieldID";
}

MainModel::MainModel(AgentControl& agent, Desktop& desk, const Store& store, base::Clock& clock,
                     MainConfig c)
    : agent(agent), desk(desk), store(store), clock(clock), cfg(std::move(c)) {
  recentList = cfg.Recents;
  techName = cfg.TechName;
}

MainLayout MainModel::Layout() {
  return LayoutMain(desk.ClientArea(), desk.DPI(), static_cast<int>(recentList.size()));
}

agent::State MainModel::StateSnapshot() const {
  std::lock_guard lock(mu);
  return state;
}

size_t MainModel::ReceivedCount() const {
  std::lock_guard lock(mu);
  return received.size();
}

std::vector<std::string> MainModel::Received() const {
  std::lock_guard lock(mu);
  return received;
}

std::string MainModel::LastClip() const {
  std::lock_guard lock(mu);
  return lastClip;
}

std::string MainModel::GhostLabel(std::string_view label, std::string_view id) {
  if (!copied.empty() && copied == id && clock.Mono() - copiedAt < CopiedFor) return "Copied";
  return std::string(label);
}

std::string MainModel::HitTest(int x, int y) {
  const MainLayout l = Layout();
  const agent::Phase phase = agent.AgentState().Phase;
  if (phase == agent::PhaseConsent) {
    if (l.ConsentAllow.Contains(x, y)) return "allow";
    if (l.ConsentDecline.Contains(x, y)) return "decline";
    return "";
  }
  if (ReceivedCount() > 0) {
    if (l.ArrivalSave.Contains(x, y)) return "arrivalSave";
    if (l.ArrivalHide.Contains(x, y)) return "arrivalHide";
  }
  if (phase == agent::PhaseLive && l.Stop.Contains(x, y)) return "stop";
  if (l.CopyID.Contains(x, y)) return "copyID";
  if (l.FieldName.Contains(x, y)) return "fieldName";
  if (l.FieldID.Contains(x, y)) return "fieldID";
  if (l.Connect.Contains(x, y)) return "connect";
  if (l.FilesPath.Contains(x, y)) return "openFiles";
  if (l.ShareClip.Contains(x, y) && agent.AgentState().Phase == agent::PhaseLive)
    return "shareClip";
  for (size_t i = 0; i < l.RecentRows.size(); ++i)
    if (l.RecentRows[i].Contains(x, y)) return "recent" + std::to_string(i);
  return "";
}

void MainModel::OnMouseMove(int x, int y) {
  std::string h = HitTest(x, y);
  if (h == hover) return;
  hover = h;
  if (h == "fieldName" || h == "fieldID") {
    desk.SetCursorShape(ui::CursorText);
  } else if (!h.empty()) {
    desk.SetCursorShape(ui::CursorHand);
  } else {
    desk.SetCursorShape(ui::CursorArrow);
  }
  desk.Invalidate();
}

void MainModel::OnMouseDown(int x, int y) {
  pressed = HitTest(x, y);
  desk.Invalidate();
}

void MainModel::OnMouseLeave() {
  hover.clear();
  desk.Invalidate();
}

void MainModel::OnMouseUp(int x, int y) {
  std::string target = HitTest(x, y);
  std::string press = std::move(pressed);
  pressed.clear();
  if (target.empty() || target != press) {
    desk.Invalidate();
    return;
  }
  const agent::State st = agent.AgentState();
  if (target == "allow") {
    agent.Approve(cardRequest.load());
  } else if (target == "decline") {
    agent.Decline(cardRequest.load());
  } else if (target == "arrivalSave") {
    SaveReceived();
  } else if (target == "arrivalHide") {
    std::lock_guard lock(mu);
    received.clear();
  } else if (target == "stop") {
    agent.Disconnect();
  } else if (target == "copyID") {
    Copy(st.SessionID, "copyID");
  } else if (target == "fieldName") {
    focus = FieldTechName;
  } else if (target == "fieldID") {
    focus = FieldPartnerID;
  } else if (target == "connect") {
    Connect();
  } else if (target == "openFiles") {
    OpenUploadDir();
  } else if (target == "shareClip") {
    ShareClipboard(true);
  } else if (target.starts_with("recent")) {
    int i = -1;
    if (std::sscanf(target.c_str(), "recent%d", &i) == 1 && i >= 0 &&
        static_cast<size_t>(i) < recentList.size()) {
      partner = recentList[static_cast<size_t>(i)].ID;
      focus = FieldNone;
    }
  }
  desk.Invalidate();
}

void MainModel::saveSettings() {
  (void)store.SaveSettings(Settings{.TechnicianName = techName,
                                    .SessionID = cfg.SessionID,
                                    .RegistrationKey = cfg.RegistrationKey});
}

void MainModel::OnChar(int32_t c) {
  if (focus == FieldNone) return;
  std::string& target = focus == FieldTechName ? techName : partner;
  if (c == 8) {
    if (!target.empty()) target.resize(target.size() - lastCodePointSize(target));
    if (focus == FieldTechName) saveSettings();
  } else if (c == 13) {
    Connect();
  } else if (c == 9) {
    focus = NextField(focus);
  } else if (focus == FieldPartnerID) {
    if (c >= '0' && c <= '9' && partner.size() < MaxPartnerDigits) partner += static_cast<char>(c);
  } else if (!isControl(c) && codePoints(techName) < MaxNameChars) {
    // One character message is one code point; what is not a Unicode scalar
    // value (a lone surrogate, out of range) stands as U+FFFD.
    bool scalar = c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    appendUtf8(techName, scalar ? static_cast<char32_t>(c) : U'\uFFFD');
    saveSettings();
  }
  desk.Invalidate();
}

void MainModel::OnKey(int vk) {
  if (vk != ui::VK_ESCAPE) return;
  if (agent.AgentState().Phase == agent::PhaseConsent) {
    agent.Decline(cardRequest.load());
  } else {
    focus = FieldNone;
  }
  desk.Invalidate();
}

void MainModel::Copy(const std::string& text, const std::string& id) {
  if (auto st = desk.SetClipboard(text); !st) {
    base::Logf("clipboard: {}", st.error());
    return;
  }
  copied = id;
  copiedAt = clock.Mono();
}

void MainModel::Connect() {
  if (!CanConnect()) return;
  ConnectTo(partner, techName);
}

void MainModel::ConnectTo(const std::string& id, const std::string& name) {
  if (auto st = desk.OpenViewer(cfg.ServerURL, id, "", name); !st) {
    base::Logf("open viewer: {}", st.error());
    return;
  }
  recentList = store.RememberRecent(recentList, id, "", clock.Now());
  desk.Invalidate();
}

void MainModel::OnState(const agent::State& st) {
  agent::Phase old;
  uint64_t oldRequest;
  {
    std::lock_guard lock(mu);
    old = state.Phase;
    oldRequest = state.RequestID;
    state = st;
  }
  if (st.Phase == agent::PhaseConsent && old != agent::PhaseConsent) {
    feed.Reset();
    desk.RequestAttention();
  } else if (st.Phase == agent::PhaseConsent && st.RequestID != 0 && st.RequestID != oldRequest) {
    // Another technician's request took the card's place.
    desk.RequestAttention();
  }
  desk.Invalidate();
}

void MainModel::OnClipboardChange() {
  agent::Phase phase;
  {
    std::lock_guard lock(mu);
    phase = state.Phase;
  }
  if (phase == agent::PhaseLive) ShareClipboard(false);
}

void MainModel::ShareClipboard(bool force) {
  auto text = desk.ClipboardText();
  if (!text) {
    base::Logf("clipboard: could not read it to share: {}", text.error());
    return;
  }
  if (text->empty()) return;
  bool share;
  {
    std::lock_guard lock(mu);
    share = force || *text != lastClip;
    lastClip = *text;
  }
  if (!share) return;
  if (auto st = agent.SendClipboard(*text); !st) {
    base::Logf("clipboard: could not share it: {}", st.error());
    return;
  }
  feed.Add(agent::FileActivity{
      .Kind = agent::ClipboardShared, .Name = ClipSummary(*text), .Bytes = 0, .At = clock.Now()});
  desk.Invalidate();
}

void MainModel::OnClipboardOffered(const std::string& text, const std::string& from) {
  {
    // Before the write, so the change it causes is recognised as our own
    // and not sent back.
    std::lock_guard lock(mu);
    lastClip = text;
  }
  if (auto st = desk.SetClipboard(text); !st) {
    // The name comes from the other machine: quoted, so it cannot forge lines.
    base::Logf("clipboard: could not apply the text {} sent: {}", base::Quote(from), st.error());
    return;
  }
  feed.Add(agent::FileActivity{
      .Kind = agent::ClipboardReplaced, .Name = ClipSummary(text), .Bytes = 0, .At = clock.Now()});
  desk.Invalidate();
}

void MainModel::OnFileActivity(const agent::FileActivity& a) {
  feed.Add(a);
  desk.Invalidate();
}

void MainModel::FilesArrived(std::vector<std::string> paths) {
  {
    std::lock_guard lock(mu);
    received.insert(received.end(), std::make_move_iterator(paths.begin()),
                    std::make_move_iterator(paths.end()));
  }
  desk.Invalidate();
}

void MainModel::SaveReceived() {
  std::vector<std::string> files = Received();
  if (files.empty()) return;
  auto folder = desk.PickFolder(SaveToTitle);
  if (!folder) {
    base::Logf("save to: {}", folder.error());
    return;
  }
  if (folder->empty()) return;
  fileops::MoveResult moved = fileops::MoveInto(files, *folder);
  if (!moved.Status) {
    base::Logf("save to {}: moved {} of {}: {}", *folder, moved.Targets.size(), files.size(),
               moved.Status.error());
  } else {
    base::Logf("save to {}: moved {} file(s)", *folder, moved.Targets.size());
  }
  if (!moved.Targets.empty()) {
    if (auto st = desk.SetClipboardFiles(moved.Targets); !st)
      base::Logf("clipboard: could not update after saving: {}", st.error());
  }
  {
    // Files that came while the chooser was open stay listed: the user has
    // not been asked about them yet.
    std::lock_guard lock(mu);
    std::erase_if(received, [&](const std::string& p) { return std::ranges::count(files, p) > 0; });
  }
  desk.Invalidate();
}

void MainModel::OpenUploadDir() {
  if (cfg.UploadPath.empty()) return;
  if (auto st = MakeFolders(cfg.UploadPath, 0700); !st) {
    base::Logf("open received files folder: {}", st.error());
    return;
  }
  if (auto st = desk.OpenFolder(cfg.UploadPath); !st)
    base::Logf("open received files folder: {}", st.error());
}

}  // namespace app
