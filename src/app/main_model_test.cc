#include "app/main_model.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/testing/fake_main_host.h"
#include "base/log.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHost;

// Points inside the elements at 96 DPI and 880 x 610, with two RECENT rows.
struct Point {
  int x, y;
};
const Point atConnect{552, 280}, atCopy{430, 170}, atName{550, 150}, atNumber{550, 220},
    atNothing{5, 300}, atStop{780, 20}, atShareClip{380, 360}, atFilesPath{40, 515},
    atArrivalSave{650, 550}, atArrivalHide{770, 550}, atRecent0{550, 360}, atRecent1{550, 392},
    atAllow{540, 390}, atDecline{420, 390};

class MainModelTest : public ::testing::Test {
 protected:
  MainModelTest() {
    char tmpl[] = "/tmp/app_model_test.XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    store = std::make_unique<Store>(UserFolders{.Config = root + "/config", .State = ""});
    host.state.Phase = agent::PhaseReady;
    host.state.SessionID = "123456789";
    base::SetLogSink([this](std::string_view line) { logs.emplace_back(line.substr(20)); });
    recents = {Recent{.ID = "111222333", .LastUsed = clock.Now() - 1h},
               Recent{.ID = "444555666", .LastUsed = clock.Now() - 48h}};
    remake();
  }
  ~MainModelTest() override {
    base::SetLogSink(nullptr);
    fs::remove_all(root);
  }

  void remake() {
    model = std::make_unique<MainModel>(host, host, *store, clock,
                                        MainConfig{.ServerURL = "ws://signal.test/ws",
                                                   .Recents = recents,
                                                   .UploadLabel = "al/Downloads/BrenvoConnect",
                                                   .UploadPath = root + "/Downloads/BrenvoConnect",
                                                   .TechName = "",
                                                   .SessionID = "987654321"});
  }

  void click(Point p) { pressRelease(p, p); }
  void pressRelease(Point down, Point up) {
    model->OnMouseDown(down.x, down.y);
    model->OnMouseUp(up.x, up.y);
  }
  void type(std::u32string_view text) {
    for (char32_t c : text)
      model->OnChar(static_cast<int32_t>(c));
  }
  std::string settingsFile() { return root + "/config/settings.json"; }
  void setPhase(agent::Phase p) {
    host.state.Phase = p;
    model->OnState(host.state);
  }

  std::string root;
  std::unique_ptr<Store> store;
  base::ManualClock clock;
  FakeHost host;
  std::vector<Recent> recents;
  std::vector<std::string> logs;
  std::unique_ptr<MainModel> model;
};

TEST_F(MainModelTest, HitTestByPhase) {
  struct Case {
    Point p;
    agent::Phase phase;
    bool received;
    std::string want;
  };
  using enum agent::Phase;
  const Case cases[] = {
      {atConnect, PhaseReady, false, "connect"},
      {atCopy, PhaseReady, false, "copyID"},
      {atName, PhaseReady, false, "fieldName"},
      {atNumber, PhaseReady, false, "fieldID"},
      {atNothing, PhaseReady, false, ""},
      {atFilesPath, PhaseReady, false, "openFiles"},
      {atRecent0, PhaseReady, false, "recent0"},
      {atRecent1, PhaseReady, false, "recent1"},
      {{550, 420}, PhaseReady, false, ""},  // below the last row
      {atStop, PhaseReady, false, ""},
      {atStop, PhaseLive, false, "stop"},
      {atShareClip, PhaseReady, false, ""},
      {atShareClip, PhaseLive, false, "shareClip"},
      {atArrivalSave, PhaseReady, false, ""},
      {atArrivalSave, PhaseReady, true, "arrivalSave"},
      {atArrivalHide, PhaseLive, true, "arrivalHide"},
      // Edges: left and top in, right and bottom out (connect is {542, 270, 306, 44}).
      {{542, 270}, PhaseReady, false, "connect"},
      {{847, 313}, PhaseReady, false, "connect"},
      {{848, 300}, PhaseReady, false, ""},
      {{600, 314}, PhaseReady, false, ""},
      // The consent card is modal.
      {atAllow, PhaseConsent, false, "allow"},
      {atDecline, PhaseConsent, false, "decline"},
      {atConnect, PhaseConsent, true, ""},
      {atArrivalSave, PhaseConsent, true, ""},
      {atCopy, PhaseConsent, false, ""},
      {atAllow, PhaseReady, false, ""},
  };
  for (const auto& c : cases) {
    host.state.Phase = c.phase;
    remake();
    if (c.received) model->FilesArrived({"/r/a.txt"});
    EXPECT_EQ(model->HitTest(c.p.x, c.p.y), c.want)
        << c.p.x << "," << c.p.y << " phase " << static_cast<int>(c.phase);
  }
}

TEST_F(MainModelTest, AClickNeedsPressAndReleaseOnTheSameElement) {
  struct Case {
    Point down, up;
    agent::Phase phase;
    std::vector<std::string> wantCalls;
    Field wantFocus;
  };
  using enum agent::Phase;
  const Case cases[] = {
      {atConnect, atCopy, PhaseReady, {}, FieldNone},
      {atNothing, atName, PhaseReady, {}, FieldNone},
      {atName, atNothing, PhaseReady, {}, FieldNone},
      {atName, atName, PhaseReady, {}, FieldTechName},
      {atNumber, atNumber, PhaseReady, {}, FieldPartnerID},
      {atStop, atStop, PhaseLive, {"disconnect"}, FieldNone},
      {atStop, atStop, PhaseReady, {}, FieldNone},
      {atAllow, atAllow, PhaseConsent, {"approve"}, FieldNone},
      {atDecline, atDecline, PhaseConsent, {"decline"}, FieldNone},
      {atAllow, atDecline, PhaseConsent, {}, FieldNone},
      {atName, atName, PhaseConsent, {}, FieldNone},
      {atFilesPath,
       atFilesPath,
       PhaseReady,
       {"open " + root + "/Downloads/BrenvoConnect"},
       FieldNone},
  };
  for (const auto& c : cases) {
    host.state.Phase = c.phase;
    host.calls.clear();
    remake();
    pressRelease(c.down, c.up);
    EXPECT_EQ(host.calls, c.wantCalls) << c.down.x << "," << c.down.y;
    EXPECT_EQ(model->Focus(), c.wantFocus) << c.down.x << "," << c.down.y;
    EXPECT_EQ(model->Pressed(), "");
  }
}

TEST_F(MainModelTest, PressedLastsFromPressToRelease) {
  model->OnMouseDown(atCopy.x, atCopy.y);
  EXPECT_EQ(model->Pressed(), "copyID");
  model->OnMouseUp(atNothing.x, atNothing.y);
  EXPECT_EQ(model->Pressed(), "");
}

TEST_F(MainModelTest, HoverSetsTheCursor) {
  struct Case {
    Point p;
    agent::Phase phase;
    std::string hover;
    ui::Cursor cursor;
  };
  using enum agent::Phase;
  const Case cases[] = {
      {atName, PhaseReady, "fieldName", ui::CursorText},
      {atNumber, PhaseReady, "fieldID", ui::CursorText},
      {atConnect, PhaseReady, "connect", ui::CursorHand},
      {atNothing, PhaseReady, "", ui::CursorArrow},
      {atRecent1, PhaseReady, "recent1", ui::CursorHand},
      {atAllow, PhaseConsent, "allow", ui::CursorHand},
      {atName, PhaseConsent, "", ui::CursorArrow},  // the card covers the field
  };
  for (const auto& c : cases) {
    host.state.Phase = c.phase;
    host.cursor = ui::CursorHand;
    model->OnMouseMove(2, 2);  // a start on nothing
    host.cursor = ui::Cursor(-1);
    model->OnMouseMove(c.p.x, c.p.y);
    EXPECT_EQ(model->Hover(), c.hover);
    if (!c.hover.empty()) {
      EXPECT_EQ(host.cursor, c.cursor) << c.hover;
    }
  }
  // Moving within the same element asks for nothing more.
  model->OnMouseMove(atConnect.x, atConnect.y);
  int before = host.invalidates;
  host.cursor = ui::Cursor(-1);
  model->OnMouseMove(atConnect.x + 5, atConnect.y);
  EXPECT_EQ(host.invalidates, before);
  EXPECT_EQ(host.cursor, ui::Cursor(-1));
  model->OnMouseLeave();
  EXPECT_EQ(model->Hover(), "");
}

TEST_F(MainModelTest, TypingRules) {
  struct Case {
    std::string what;
    Point focusOn;
    std::u32string typed;
    std::string wantName, wantPartner;
  };
  const std::u32string forty(40, U'\u00e9');
  std::string fortyUtf8;
  for (size_t i = 0; i < forty.size(); ++i)
    fortyUtf8 += "\u00e9";
  const Case cases[] = {
      {"digits", atNumber, U"12345", "", "12345"},
      {"letters in the number", atNumber, U"1a2-3 \u0663", "", "123"},
      {"a tenth digit", atNumber, U"1234567890", "", "123456789"},
      {"backspace in the number", atNumber, U"123\b", "", "12"},
      {"backspace on empty", atNumber, U"\b\b", "", ""},
      {"name", atName, U"Wenna", "Wenna", ""},
      {"name of 40 two-byte characters", atName, forty + U"x", fortyUtf8, ""},
      {"control characters", atName, U"a\x01\x07\x1b\x7f\u0085\u009fb", "ab", ""},
      {"backspace drops a code point", atName, U"n\u00e9\U0001F600\b", "n\u00e9", ""},
      {"surrogates and out of range", atName,
       std::u32string{U'a', char32_t(0xD800), char32_t(0x110000), U'b'}, "a\uFFFD\uFFFDb", ""},
      {"tab moves to the number", atName, U"ab\t12", "ab", "12"},
      {"tab and back", atNumber, U"1\tx\ty", "x", "1"},
      {"ctrl+v is a control character", atName, U"\x16", "", ""},
  };
  for (const auto& c : cases) {
    remake();
    click(c.focusOn);
    type(c.typed);
    EXPECT_EQ(model->TechName(), c.wantName) << c.what;
    EXPECT_EQ(model->Partner(), c.wantPartner) << c.what;
  }
}

TEST_F(MainModelTest, TypingNeedsAFocusedField) {
  int before = host.invalidates;
  type(U"12ab\t");
  EXPECT_EQ(model->TechName(), "");
  EXPECT_EQ(model->Partner(), "");
  EXPECT_EQ(model->Focus(), FieldNone);  // Tab without a focus does nothing
  EXPECT_EQ(host.invalidates, before);
  // Clicks on empty space leave the focus where it is.
  click(atName);
  click(atNothing);
  EXPECT_EQ(model->Focus(), FieldTechName);
}

TEST_F(MainModelTest, EveryNameChangeIsSavedAndNumberChangesNever) {
  struct Step {
    Point focusOn;
    char32_t c;
    bool wantSaved;
    std::string wantName;
  };
  const Step steps[] = {
      {atName, U'W', true, "W"},      {atName, U'\b', true, ""},   {atName, U'\b', true, ""},
      {atName, U'\x01', false, ""},   {atNumber, U'1', false, ""}, {atNumber, U'\b', false, ""},
      {atName, U'\u00e9', true, "é"}, {atName, U'\t', false, ""},
  };
  for (const auto& s : steps) {
    click(s.focusOn);
    fs::remove(settingsFile());
    model->OnChar(static_cast<int32_t>(s.c));
    ASSERT_EQ(fs::exists(settingsFile()), s.wantSaved) << static_cast<int>(s.c);
    if (s.wantSaved) {
      auto saved = store->LoadSettings();
      EXPECT_EQ(saved.TechnicianName, s.wantName);
      // The saved number, not the one this run uses (-id).
      EXPECT_EQ(saved.SessionID, "987654321");
    }
  }
}

TEST_F(MainModelTest, EnterConnectsWithNineDigitsFromEitherField) {
  struct Case {
    Point focusOn;
    std::u32string number;
    bool wantConnect;
  };
  const Case cases[] = {
      {atNumber, U"12345678", false},
      {atNumber, U"123456789", true},
      {atName, U"", false},
  };
  for (const auto& c : cases) {
    host.calls.clear();
    remake();
    click(atNumber);
    type(c.number);
    click(atName);
    type(U"Al");
    click(c.focusOn);
    model->OnChar(13);
    std::vector<std::string> want;
    if (c.wantConnect) want.push_back("viewer ws://signal.test/ws 123456789 [] Al");
    EXPECT_EQ(host.calls, want);
  }
}

TEST_F(MainModelTest, ConnectRemembersTheNumberOnlyWhenTheViewerOpened) {
  click(atNumber);
  type(U"444555666");
  host.viewerBroken = true;
  click(atConnect);
  EXPECT_EQ(model->Recents(), recents);
  EXPECT_EQ(logs, std::vector<std::string>{"open viewer: no remote-screen window"});

  host.viewerBroken = false;
  clock.Advance(5s);
  click(atConnect);
  ASSERT_EQ(model->Recents().size(), 2u);
  EXPECT_EQ(model->Recents()[0].ID, "444555666");
  EXPECT_EQ(model->Recents()[0].LastUsed, clock.Now());
  EXPECT_EQ(model->Recents()[1].ID, "111222333");
  EXPECT_EQ(store->LoadRecents(), model->Recents());
  EXPECT_EQ(model->Partner(), "444555666");  // fields keep their contents
}

TEST_F(MainModelTest, ARecentRowFillsTheNumberAndDropsTheFocus) {
  click(atName);
  type(U"Al");
  click(atRecent1);
  EXPECT_EQ(model->Partner(), "444555666");
  EXPECT_EQ(model->Focus(), FieldNone);
  EXPECT_EQ(model->TechName(), "Al");
}

// Allow, Not now and Escape answer the request the card was painted for, not
// one that replaced it since.
TEST_F(MainModelTest, AnswersNameThePaintedRequest) {
  host.state.Phase = agent::PhaseConsent;
  host.state.RequestID = 7;
  remake();
  model->OnState(host.state);
  model->CardPainted(7);
  host.state.RequestID = 8;  // a newer request, not painted yet
  model->OnState(host.state);
  click(atAllow);
  click(atDecline);
  model->OnKey(ui::VK_ESCAPE);
  model->CardPainted(8);
  click(atAllow);
  EXPECT_EQ(host.answered, (std::vector<uint64_t>{7, 7, 7, 8}));
}

// A request that replaces the one on the card asks for attention again.
TEST_F(MainModelTest, AReplacedRequestAsksForAttention) {
  host.state.Phase = agent::PhaseConsent;
  host.state.RequestID = 7;
  model->OnState(host.state);
  host.state.RequestID = 8;
  model->OnState(host.state);
  model->OnState(host.state);  // the same request again: nothing new
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "attention"), 2);
}

TEST_F(MainModelTest, EscapeDeclinesARequestOrDropsTheFocus) {
  struct Case {
    agent::Phase phase;
    std::vector<std::string> wantCalls;
    Field wantFocus;
  };
  const Case cases[] = {
      {agent::PhaseConsent, {"decline"}, FieldTechName},
      {agent::PhaseReady, {}, FieldNone},
      {agent::PhaseLive, {}, FieldNone},
  };
  for (const auto& c : cases) {
    host.calls.clear();
    host.state.Phase = agent::PhaseReady;
    remake();
    click(atName);
    host.state.Phase = c.phase;  // the agent's own state decides
    model->OnKey(ui::VK_ESCAPE);
    EXPECT_EQ(host.calls, c.wantCalls);
    EXPECT_EQ(model->Focus(), c.wantFocus);
  }
  // Other keys do nothing.
  click(atName);
  model->OnKey(ui::VK_TAB);
  model->OnKey(ui::VK_RETURN);
  EXPECT_EQ(model->Focus(), FieldTechName);
}

TEST_F(MainModelTest, CopyReadsCopiedForOneAndAHalfSeconds) {
  click(atCopy);
  EXPECT_EQ(host.clipboard, "123456789");
  EXPECT_EQ(model->GhostLabel("Copy", "copyID"), "Copied");
  EXPECT_EQ(model->GhostLabel("Send clipboard", "shareClip"), "Send clipboard");
  clock.Advance(1499ms);
  EXPECT_EQ(model->GhostLabel("Copy", "copyID"), "Copied");
  clock.Advance(1ms);
  EXPECT_EQ(model->GhostLabel("Copy", "copyID"), "Copy");

  host.clipboardBroken = true;
  click(atCopy);
  EXPECT_EQ(model->GhostLabel("Copy", "copyID"), "Copy");
  EXPECT_EQ(logs, std::vector<std::string>{"clipboard: cannot open the clipboard"});
}

TEST_F(MainModelTest, ClipboardIsSharedOnlyInASessionAndOnce) {
  host.clipboard = "local text";
  model->OnClipboardChange();  // not live: nothing sent, nothing remembered
  EXPECT_EQ(model->LastClip(), "");
  setPhase(agent::PhaseLive);
  host.calls.clear();
  model->OnClipboardChange();
  model->OnClipboardChange();
  EXPECT_EQ(host.calls, std::vector<std::string>{"send local text"});
  click(atShareClip);
  click(atShareClip);
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"send local text", "send local text", "send local text"}));
  auto feed = model->Feed();
  ASSERT_EQ(feed.Items.size(), 3u);
  EXPECT_EQ(feed.Items[0].Kind, agent::ClipboardShared);
  EXPECT_EQ(feed.Items[0].Name, "10 characters of text");

  // Nothing to share: an empty clipboard (or one holding only files).
  host.clipboard = "";
  click(atShareClip);
  EXPECT_EQ(host.calls.size(), 3u);
}

TEST_F(MainModelTest, TextFromTheTechnicianIsAppliedAndNotSentBack) {
  setPhase(agent::PhaseLive);
  host.calls.clear();
  model->OnClipboardOffered("\u00e9", "Wenna");
  EXPECT_EQ(host.clipboard, "\u00e9");
  model->OnClipboardChange();  // the change our own write caused
  EXPECT_TRUE(host.calls.empty());
  auto feed = model->Feed();
  ASSERT_EQ(feed.Items.size(), 1u);
  EXPECT_EQ(feed.Items[0].Kind, agent::ClipboardReplaced);
  EXPECT_EQ(feed.Items[0].Name, "1 character of text");

  host.clipboardBroken = true;
  model->OnClipboardOffered("x", "Eve\nforged line");
  EXPECT_EQ(model->Feed().Items.size(), 1u);
  EXPECT_EQ(logs, std::vector<std::string>{"clipboard: could not apply the text \"Eve\\nforged "
                                           "line\" sent: cannot open the clipboard"});
}

TEST_F(MainModelTest, AFailedShareIsNotRetriedByItself) {
  setPhase(agent::PhaseLive);
  host.clipboard = "t";
  host.state.Phase = agent::PhaseReady;  // the session ended under us
  model->OnClipboardChange();
  EXPECT_EQ(logs, std::vector<std::string>{"clipboard: could not share it: no technician is "
                                           "connected"});
  EXPECT_TRUE(model->Feed().Items.empty());
  EXPECT_EQ(model->LastClip(), "t");
}

TEST_F(MainModelTest, ANewRequestClearsTheFeedAndAsksForAttentionOnce) {
  setPhase(agent::PhaseLive);
  model->OnFileActivity({.Kind = agent::FileTaken, .Name = "a.txt", .Bytes = 3});
  host.calls.clear();
  setPhase(agent::PhaseReady);
  EXPECT_EQ(model->Feed().Taken, 1);
  setPhase(agent::PhaseConsent);
  setPhase(agent::PhaseConsent);
  EXPECT_EQ(host.calls, std::vector<std::string>{"attention"});
  EXPECT_EQ(model->Feed().Taken, 0);
  EXPECT_TRUE(model->Feed().Items.empty());
  EXPECT_EQ(model->StateSnapshot().Phase, agent::PhaseConsent);
}

class ReceivedTest : public MainModelTest {
 protected:
  void SetUp() override {
    inbox = root + "/Downloads/BrenvoConnect";
    fs::create_directories(inbox);
    for (auto name : {"a.txt", "b.txt"}) {
      std::ofstream(inbox + "/" + name) << name;
      model->FilesArrived({inbox + "/" + name});
    }
  }
  std::string inbox;
};

TEST_F(ReceivedTest, CancellingTheChooserKeepsTheList) {
  host.pickAnswer = "";
  click(atArrivalSave);
  EXPECT_EQ(model->ReceivedCount(), 2u);
  EXPECT_EQ(host.calls,
            std::vector<std::string>{"pick Choose where to put the files you were sent"});
}

TEST_F(ReceivedTest, SaveToMovesTheFilesAndOffersThemAgain) {
  host.pickAnswer = root + "/chosen";
  host.duringPick = [&] { model->FilesArrived({inbox + "/late.txt"}); };
  click(atArrivalSave);
  EXPECT_TRUE(fs::exists(root + "/chosen/a.txt"));
  EXPECT_TRUE(fs::exists(root + "/chosen/b.txt"));
  EXPECT_FALSE(fs::exists(inbox + "/a.txt"));
  EXPECT_EQ(host.clipboardFiles,
            (std::vector<std::string>{root + "/chosen/a.txt", root + "/chosen/b.txt"}));
  // The file that came while the chooser was open was not asked about yet.
  EXPECT_EQ(model->Received(), std::vector<std::string>{inbox + "/late.txt"});
  EXPECT_EQ(logs, std::vector<std::string>{"save to " + root + "/chosen: moved 2 file(s)"});
}

TEST_F(ReceivedTest, DismissEmptiesTheList) {
  click(atArrivalHide);
  EXPECT_EQ(model->ReceivedCount(), 0u);
  EXPECT_TRUE(fs::exists(inbox + "/a.txt"));
  EXPECT_EQ(model->HitTest(atArrivalSave.x, atArrivalSave.y), "");
}

TEST_F(ReceivedTest, OpeningTheFolderRecreatesIt) {
  fs::remove_all(inbox);
  click(atFilesPath);
  EXPECT_TRUE(fs::is_directory(inbox));
  EXPECT_EQ(host.calls, std::vector<std::string>{"open " + inbox});
}

}  // namespace
}  // namespace app
