// The remote-screen window's model against a stand-in session and window
// (see fake_viewer_host.h): what reaches the remote machine, what the window
// is asked to do, and what the model shows, for pointer, wheel, keys, focus,
// clipboard, buttons and the file panel.

#include "app/viewer_model.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "app/testing/fake_viewer_host.h"
#include "base/log.h"
#include "protocol/keycodes.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesk;
using testing::FakeSession;

// A point in client pixels, the unit in which the model takes pointer positions.
struct Pt {
  int X, Y;
};

// Integer halves keep the point inside a rectangle at least one pixel wide and high: {0, 73, 1100,
// 618} gives (550, 382). An empty rectangle gives its own corner, so a hit test there says nothing
// about the element.
Pt mid(ui::Rect r) {
  return {r.X + r.W / 2, r.Y + r.H / 2};
}

// Events are compared in their encoded form, so the tests check what would go on the wire, and a
// mismatch prints as readable text.
std::string show(const protocol::InputEvent& ev) {
  return protocol::EncodeInputEvent(ev);
}

std::vector<std::string> shown(const std::vector<protocol::InputEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs)
    out.push_back(show(ev));
  return out;
}

// The expected form of a key event; the fields left out keep their defaults, so a key event
// carrying a stray position or button would not match if the encoding shows it.
std::string key(std::string_view act, std::string_view code) {
  return show({.Type = "key", .Action = std::string(act), .Code = std::string(code)});
}

class ViewerModelTest : public ::testing::Test {
 protected:
  // The sink keeps each line from "viewer:" on, dropping whatever prefix the logger puts before
  // it. A line logged during a test has to contain that tag: without it, find gives npos and
  // substr throws.
  ViewerModelTest() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line.substr(line.find("viewer:")));
    });
  }
  // The sink captures this fixture, so it has to be taken out before the members it writes to are
  // destroyed.
  ~ViewerModelTest() override { base::SetLogSink(nullptr); }

  void setPhase(viewer::Phase p, const std::string& detail = "") {
    sess.live = p == viewer::PhaseLive;
    m.OnState(p, detail);
  }
  // Sizes the frame first, so that the layout has a picture to fit once the phase is live. In the
  // 1100 x 676 area below the bar, 1920 x 1080 scales to 1100 x 618 (618.75 cut), and half of the
  // 58 spare rows puts its top at 44 + 29 = 73.
  void goLive() {
    sess.frame.Resize(1920, 1080);  // shown at {0, 73, 1100, 618}
    setPhase(viewer::PhaseLive);
  }
  // Press and release at the same point, which is what a button needs to be activated.
  void click(Pt p, int button = ui::MouseLeft) {
    m.OnMouseButton(p.X, p.Y, button, true);
    m.OnMouseButton(p.X, p.Y, button, false);
  }
  // Clicks a button by its id where the current layout puts it. The hit test comes first, so a
  // button that is covered or not there fails here by name instead of as a puzzling result later.
  // "up", "send" and "sendDir" therefore need the panel open. A failed ASSERT leaves only this
  // helper; the test itself runs on.
  void click(const std::string& id) {
    const ViewerLayout l = m.Layout();
    std::map<std::string, ui::Rect> at{{"zoom", l.Zoom},      {"quality", l.Quality},
                                       {"files", l.Files},    {"kbd", l.Kbd},
                                       {"stop", l.Stop},      {"up", l.PanelUp},
                                       {"send", l.PanelSend}, {"sendDir", l.PanelSendDir}};
    ASSERT_TRUE(at.contains(id)) << id;
    ASSERT_EQ(m.HitTest(mid(at[id]).X, mid(at[id]).Y), id);
    click(mid(at[id]));
  }
  // Scan takes the Linux KEY_ codes. VK stays 0, so the tests show that the model finds the key by
  // its scan code.
  void press(int scan, bool down, bool repeat = false) {
    m.OnKeyEvent({.VK = 0, .Scan = scan, .Down = down, .Repeat = repeat});
  }
  // Takes the lines and empties the store, so each check sees only what was logged since the one
  // before.
  std::vector<std::string> takeLogs() {
    std::lock_guard lock(logMu);
    return std::exchange(logs, {});
  }
  // Folders and files of a listing of n rows (no drives).
  static viewer::Listing listingOf(int n, std::string path = "/home/al") {
    viewer::Listing l{.Path = std::move(path)};
    for (int i = 0; i < n; ++i)
      l.Entries.push_back({.Name = "f" + std::to_string(i), .Size = i, .Dir = false});
    return l;
  }

  // The model keeps references to these three, so they are declared before it: they are built
  // first and destroyed last.
  FakeSession sess;
  FakeDesk desk;
  base::ManualClock clock;
  ViewerModel m{sess, desk, "482913706", clock};
  // Guards logs between the sink and takeLogs. Both members come after the model but exist by the
  // time the constructor's body installs the sink.
  std::mutex logMu;
  std::vector<std::string> logs;
};

// A press only marks the button; the action waits for the release and needs it on the same button.
// The release clears the mark either way.
TEST_F(ViewerModelTest, PressOnOneButtonReleaseOnAnotherActivatesNothing) {
  const ViewerLayout l = m.Layout();
  m.OnMouseButton(mid(l.Files).X, mid(l.Files).Y, ui::MouseLeft, true);
  EXPECT_EQ(m.Pressed(), "files");
  m.OnMouseButton(mid(l.Kbd).X, mid(l.Kbd).Y, ui::MouseLeft, false);
  EXPECT_EQ(m.Pressed(), "");
  EXPECT_FALSE(m.FilesOpen());
  EXPECT_FALSE(m.Keyboard());
  // Released where it went down, it works.
  click("files");
  EXPECT_TRUE(m.FilesOpen());
  EXPECT_EQ(m.Pressed(), "");
}

// Positions go out as fractions of the picture's rectangle, so the remote side needs no knowledge
// of the window's size: (550, 382) gives 550 / 1100 and (382 - 73) / 618, both 0.5. The wire
// numbers the buttons 0 left, 1 middle, 2 right.
TEST_F(ViewerModelTest, ClicksOnTheLiveScreenGoToTheRemoteMachine) {
  const ViewerLayout before = m.Layout();
  click(Pt{550, 382});  // not live: the area is no screen and nothing is sent
  EXPECT_TRUE(sess.inputs.empty());
  goLive();
  const ViewerLayout l = m.Layout();
  ASSERT_EQ(l.Screen, (ui::Rect{0, 73, 1100, 618}));
  click(Pt{550, 382});
  click(Pt{0, 73}, ui::MouseRight);
  // The last pixel inside the picture: 1099 and 690 - 73 = 617, so the fractions stay just below
  // 1.
  click(Pt{1099, 690}, ui::MouseMiddle);
  EXPECT_EQ(
      shown(sess.inputs),
      (std::vector<std::string>{
          show({.Type = "mouse", .X = 0.5, .Y = 0.5, .Button = 0, .Action = "down"}),
          show({.Type = "mouse", .X = 0.5, .Y = 0.5, .Button = 0, .Action = "up"}),
          show({.Type = "mouse", .X = 0, .Y = 0, .Button = 2, .Action = "down"}),
          show({.Type = "mouse", .X = 0, .Y = 0, .Button = 2, .Action = "up"}),
          show({.Type = "mouse",
                .X = 1099.0 / 1100,
                .Y = 617.0 / 618,
                .Button = 1,
                .Action = "down"}),
          show(
              {.Type = "mouse", .X = 1099.0 / 1100, .Y = 617.0 / 618, .Button = 1, .Action = "up"}),
      }));
  // Clicks on the picture must leave the window's own controls alone.
  EXPECT_EQ(m.Pressed(), "");
  EXPECT_FALSE(m.FilesOpen());
  EXPECT_FALSE(m.Mode().ActualSize);
  EXPECT_EQ(before.Screen, ui::Rect{});

  // A press on a button released over the screen activates nothing and its
  // highlight goes.
  m.OnMouseButton(mid(l.Zoom).X, mid(l.Zoom).Y, ui::MouseLeft, true);
  EXPECT_EQ(m.Pressed(), "zoom");
  m.OnMouseButton(550, 382, ui::MouseLeft, false);
  EXPECT_EQ(m.Pressed(), "");
  EXPECT_FALSE(m.Mode().ActualSize);
}

// Only the left button works the window's controls. Stop is among those tried because a wrong
// activation there would show as a "close" call.
TEST_F(ViewerModelTest, MiddleAndRightClicksOutsideTheScreenDoNothing) {
  goLive();
  const ViewerLayout l = m.Layout();
  for (int button : {ui::MouseRight, ui::MouseMiddle}) {
    click(mid(l.Files), button);
    click(mid(l.Stop), button);
  }
  EXPECT_EQ(m.Pressed(), "");
  EXPECT_FALSE(m.FilesOpen());
  EXPECT_TRUE(sess.inputs.empty());
  EXPECT_EQ(sess.calls, (std::vector<std::string>{"tune 5 92"}));  // only going live
}

TEST_F(ViewerModelTest, HoverAndCursor) {
  goLive();
  const ViewerLayout l = m.Layout();
  m.OnMouseMove(mid(l.Kbd).X, mid(l.Kbd).Y);
  EXPECT_EQ(m.Hover(), "kbd");
  EXPECT_EQ(desk.cursor, ui::CursorHand);
  // Repaints are counted from here, since going live and the first hover have asked for some
  // already.
  const int before = desk.invalidates;
  m.OnMouseMove(mid(l.Kbd).X + 1, mid(l.Kbd).Y);  // same element: no repaint
  EXPECT_EQ(desk.invalidates, before);

  // Leaving a button for the picture does two things: the hover clears, costing one repaint, and
  // the position is sent as 275 / 1100 = 0.25 and (227 - 73) / 618.
  m.OnMouseMove(275, 227);  // over the remote screen
  EXPECT_EQ(m.Hover(), "");
  EXPECT_EQ(desk.cursor, ui::CursorArrow);
  // Checked before the next move, which would add another event to the list.
  EXPECT_EQ(shown(sess.inputs),
            (std::vector<std::string>{
                show({.Type = "mouse", .X = 0.25, .Y = 154.0 / 618, .Action = "move"})}));
  EXPECT_EQ(desk.invalidates, before + 1);  // the highlight went
  m.OnMouseMove(550, 382);                  // fit mode: nothing to repaint
  EXPECT_EQ(desk.invalidates, before + 1);

  m.OnMouseMove(300, 20);  // the bar, no button
  EXPECT_EQ(m.Hover(), "");
  EXPECT_EQ(desk.cursor, ui::CursorArrow);
  // Hovers a button first, so that the leave has something to clear.
  m.OnMouseMove(mid(l.Stop).X, mid(l.Stop).Y);
  m.OnMouseLeave();
  EXPECT_EQ(m.Hover(), "");
}

// At actual size the picture is shown unscaled, and the pointer's place in the area picks which
// part is visible.
TEST_F(ViewerModelTest, ActualSizePansWithThePointer) {
  goLive();
  click("zoom");
  ASSERT_TRUE(m.Mode().ActualSize);
  ViewerLayout l = m.Layout();
  // The picture now fills the whole area under the 44-pixel bar, and Src is a window of equal size
  // into the 1920 x 1080 frame. That leaves 1920 - 1100 = 820 columns and 1080 - 676 = 404 rows to
  // pan over.
  ASSERT_EQ(l.Screen, (ui::Rect{0, 44, 1100, 676}));
  EXPECT_EQ(l.Src, (ui::Rect{0, 0, 1100, 676}));
  const int before = desk.invalidates;
  // The bottom right pixel of the area: the fractions are 1099 / 1100 and (719 - 44) / 676, so Src
  // starts at 819 and 403, both cut to whole pixels. Unlike in fit mode, a move here needs a
  // repaint because the visible part shifts.
  m.OnMouseMove(1099, 719);
  EXPECT_EQ(desk.invalidates, before + 1);
  l = m.Layout();
  // The remote pixel under the pointer is the position sent.
  EXPECT_DOUBLE_EQ(m.Mode().PanU, 1099.0 / 1100);
  EXPECT_DOUBLE_EQ(m.Mode().PanV, 675.0 / 676);
  EXPECT_EQ(l.Src.X, static_cast<int>(820 * 1099.0 / 1100));
  EXPECT_EQ(l.Src.Y, static_cast<int>(404 * 675.0 / 676));
  m.OnMouseMove(0, 44);
  EXPECT_EQ(m.Layout().Src, (ui::Rect{0, 0, 1100, 676}));
}

TEST_F(ViewerModelTest, WheelOverThePanelScrollsRowsAndOverTheScreenScrollsRemotely) {
  goLive();
  // 540 high: ten row slots; five at 426.
  desk.client = {0, 0, 1100, 540};
  click("files");
  m.OnListing(listingOf(40));
  ViewerLayout l = m.Layout();
  ASSERT_EQ(l.PanelRows.size(), 10u);
  const Pt p = mid(l.PanelList);
  // The id of the row in the top slot, read through the hit test. It captures l by reference, so
  // after a resize l has to be assigned anew before this is called.
  auto first = [&] { return m.HitTest(mid(l.PanelRows[0]).X, mid(l.PanelRows[0]).Y); };
  struct Step {
    double dy;
    std::string first;
  };
  // The steps build on each other. Each is cut to whole notches and the rest is dropped: after
  // -0.9, the -2.5 counts as two notches, so 3 + 2 * 3 = row9; carrying the remainder would have
  // given row12. The end is 40 rows - 10 slots = 30.
  const Step steps[] = {
      {-1, "row3"},                    // one notch towards the user: three rows down
      {-0.9, "row3"},                  // less than a notch: cut to none
      {-2.5, "row9"}, {-20, "row30"},  // clamped to rows - slots
      {1, "row27"},   {100, "row0"},
  };
  for (const auto& s : steps) {
    m.OnMouseWheel(p.X, p.Y, 0, s.dy);
    EXPECT_EQ(first(), s.first) << "dy " << s.dy;
  }
  // The wheel over the panel belongs to the list alone; none of it may reach the remote machine.
  EXPECT_TRUE(sess.inputs.empty());

  // Scrolled to 35 with five slots, then with ten: clamped to 30 at the next paint.
  desk.client = {0, 0, 1100, 426};
  l = m.Layout();
  ASSERT_EQ(l.PanelRows.size(), 5u);
  // The list is shorter now, so the point moves up 60 pixels to stay over it. Fifty notches ask
  // for 150 rows and are clamped to 40 - 5 = 35.
  m.OnMouseWheel(p.X, p.Y - 60, 0, -50);
  EXPECT_EQ(first(), "row35");
  desk.client = {0, 0, 1100, 540};
  l = m.Layout();
  // With ten slots again the last valid start is 30; staying at 35 would leave five slots empty.
  EXPECT_EQ(m.Scroll(l), 30);
  EXPECT_EQ(first(), "row30");
  // A listing starts at the top.
  m.OnListing(listingOf(40));
  EXPECT_EQ(first(), "row0");

  // Over the remote screen (now 770 wide beside the panel).
  l = m.Layout();
  // The panel takes 330 columns. At 770 wide the picture is 433 high, and half of the 496 - 433 =
  // 63 spare rows, cut to 31, puts its top at 44 + 31 = 75.
  ASSERT_EQ(l.Screen, (ui::Rect{0, 75, 770, 433}));
  // Vertical amounts change sign on the wire and horizontal ones keep it, at 120 per notch: dy -1
  // becomes 120, dy 0.5 becomes -60 and dx 1 becomes 120. Part notches are sent here, not cut as
  // in the list.
  m.OnMouseWheel(385, 75, 0, -1);
  m.OnMouseWheel(0, 507, 1, 0.5);
  EXPECT_EQ(shown(sess.inputs),
            (std::vector<std::string>{
                show({.Type = "scroll", .X = 0.5, .Y = 0, .DeltaY = 120}),
                show({.Type = "scroll", .X = 0, .Y = 432.0 / 433, .DeltaY = -60, .DeltaX = 120}),
            }));
  // Over the bar, nothing.
  m.OnMouseWheel(300, 20, 0, -1);
  EXPECT_EQ(sess.inputs.size(), 2u);
}

TEST_F(ViewerModelTest, KeysOnlyWhileForwardingAndWithoutRepeats) {
  // The test rests on these two entries of the key table: one key that has a code and one that has
  // none. If the table changes, this fails first and says why.
  ASSERT_EQ(protocol::CodeFromEvdev(KEY_A), "KeyA");
  ASSERT_EQ(protocol::CodeFromEvdev(KEY_MUTE), "");
  goLive();
  press(KEY_A, true);  // forwarding off
  press(KEY_A, false);
  EXPECT_TRUE(sess.inputs.empty());

  click("kbd");
  ASSERT_TRUE(m.Keyboard());
  // Holding a key gives one "down" and one "up"; the repeats in between are dropped.
  press(KEY_A, true);
  press(KEY_A, true, true);
  press(KEY_A, true, true);
  press(KEY_A, false);
  press(KEY_MUTE, true);  // no code: not sent
  press(KEY_MUTE, false);
  // An "up" goes out only for a key whose "down" was sent, so a key pressed before forwarding
  // began sends no stray release.
  press(KEY_B, false);  // never went down here
  press(-1, true);      // not a key code at all
  EXPECT_EQ(shown(sess.inputs), (std::vector<std::string>{key("down", "KeyA"), key("up", "KeyA")}));

  // Not live: nothing.
  sess.inputs.clear();
  setPhase(viewer::PhaseClosed);
  press(KEY_A, true);
  EXPECT_TRUE(sess.inputs.empty());
}

// However forwarding ends, a key still held must not stay pressed on the remote machine, and the
// keyboard grab must be given back.
TEST_F(ViewerModelTest, ForwardingStopsWithNothingLeftPressed) {
  struct Case {
    const char* name;
    std::function<void(ViewerModel&, FakeSession&)> stop;
    bool upsSent;
  };
  const Case cases[] = {
      {"focus lost", [](ViewerModel& m, FakeSession&) { m.OnFocus(false); }, true},
      {"keyboard off", [](ViewerModel& m, FakeSession&) { m.Activate("kbd"); }, true},
      {"window closing", [](ViewerModel& m, FakeSession&) { EXPECT_TRUE(m.OnClose()); }, true},
      // The stream is gone: nothing can be sent, and nothing needs to be.
      {"session ended",
       [](ViewerModel& m, FakeSession& s) {
         s.live = false;
         m.OnState(viewer::PhaseFailed, "gone");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    FakeDesk d;
    ViewerModel model{s, d, "482913706", clock};
    s.live = true;
    model.OnState(viewer::PhaseLive, "");
    model.OnFocus(true);
    model.Activate("kbd");
    // Live, focused and switched on: the grab comes once the third condition holds.
    EXPECT_EQ(d.calls, (std::vector<std::string>{"grab"}));
    model.OnKeyEvent({.Scan = KEY_LEFTSHIFT, .Down = true});
    model.OnKeyEvent({.Scan = KEY_A, .Down = true});
    ASSERT_EQ(s.inputs.size(), 2u);
    s.inputs.clear();
    c.stop(model, s);
    if (c.upsSent) {
      // Shift went down first, yet KeyA is released first: the held codes sit in a std::set, which
      // walks them in alphabetical order.
      EXPECT_EQ(shown(s.inputs),
                (std::vector<std::string>{key("up", "KeyA"), key("up", "ShiftLeft")}));
    } else {
      EXPECT_TRUE(s.inputs.empty());
    }
    EXPECT_EQ(d.calls, (std::vector<std::string>{"grab", "ungrab"}));
    // A later release of those keys sends nothing more.
    s.inputs.clear();
    // The user's fingers lift after forwarding has stopped. Those releases were already sent or
    // are no longer wanted, so a second "up" must not follow.
    model.OnKeyEvent({.Scan = KEY_A, .Down = false});
    model.OnKeyEvent({.Scan = KEY_LEFTSHIFT, .Down = false});
    EXPECT_TRUE(s.inputs.empty());
  }
}

// The grab needs three conditions at once: forwarding on, window focused, session live. Losing one
// of them releases it, and the desk is called only when the outcome changes.
TEST_F(ViewerModelTest, KeyboardGrabOnlyWhileOnFocusedAndLive) {
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> calls;  // the desk's calls so far
  };
  using V = std::vector<std::string>;
  // The steps share one model and run in order; each row lists all the desk's calls up to then, so
  // a repeated focus or a close after the release shows as an unchanged list.
  const Step steps[] = {
      {"focus", [&] { m.OnFocus(true); }, V{}},
      {"on, not live", [&] { click("kbd"); }, V{}},
      {"live", [&] { goLive(); }, V{"grab"}},
      {"focus again", [&] { m.OnFocus(true); }, V{"grab"}},
      {"focus lost", [&] { m.OnFocus(false); }, V{"grab", "ungrab"}},
      {"focus back", [&] { m.OnFocus(true); }, V{"grab", "ungrab", "grab"}},
      {"off", [&] { click("kbd"); }, V{"grab", "ungrab", "grab", "ungrab"}},
      {"on", [&] { click("kbd"); }, V{"grab", "ungrab", "grab", "ungrab", "grab"}},
      {"closed", [&] { setPhase(viewer::PhaseClosed); },
       V{"grab", "ungrab", "grab", "ungrab", "grab", "ungrab"}},
      {"window closes", [&] { m.OnClose(); },
       V{"grab", "ungrab", "grab", "ungrab", "grab", "ungrab"}},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(desk.calls, s.calls) << s.what;
  }
}

// The preset can be chosen in any order with the connection: it is kept while dialling and sent on
// going live, then sent at each change.
TEST_F(ViewerModelTest, PresetsCycleAndAreSentWhenLive) {
  // Chosen before the stream runs: sent when it does.
  click("quality");
  EXPECT_EQ(m.CurrentPreset().Name, "Balanced");
  EXPECT_TRUE(sess.calls.empty());
  goLive();
  EXPECT_EQ(sess.calls, (std::vector<std::string>{"tune 12 78"}));
  // From Balanced, two clicks pass Smooth and wrap round to Sharp, the first; three more make a
  // full round back to it.
  click("quality");
  click("quality");
  EXPECT_EQ(m.CurrentPreset().Name, "Sharp");
  click("quality");
  click("quality");
  click("quality");
  EXPECT_EQ(m.CurrentPreset().Name, "Sharp");
  EXPECT_EQ(sess.calls, (std::vector<std::string>{"tune 12 78", "tune 20 55", "tune 5 92",
                                                  "tune 12 78", "tune 20 55", "tune 5 92"}));
}

// One remembered text, the last sent or received, decides whether a change is passed on. Without
// it two machines would send the same text back and forth for ever.
TEST_F(ViewerModelTest, ClipboardTextIsSharedOnceAndNotEchoed) {
  desk.clipboard = "before";
  // "before" must not appear among the calls: text copied while not live is not sent, nor is it
  // caught up on when the session goes live.
  m.OnClipboardChange();  // not live
  goLive();
  desk.clipboard = "hello";
  m.OnClipboardChange();
  m.OnClipboardChange();  // the same text again
  // Received text becomes the remembered one, so the change notice that setting the clipboard
  // causes counts as a repeat.
  m.OnClipboard("from there");
  EXPECT_EQ(desk.clipboard, "from there");
  EXPECT_EQ(m.LastClip(), "from there");
  m.OnClipboardChange();  // the echo of what was just received
  // Only the latest text is remembered, so "hello" counts as new after "from there" although it
  // was sent before.
  desk.clipboard = "hello";
  m.OnClipboardChange();  // different from the last: sent again
  EXPECT_EQ(sess.calls, (std::vector<std::string>{"tune 5 92", "clip hello", "clip hello"}));

  // A send that fails is logged and not retried for the same text.
  sess.clipBroken = true;
  desk.clipboard = std::string(300000, 'x');
  m.OnClipboardChange();
  m.OnClipboardChange();
  // Three calls before and one failed attempt make four. The second notice adds none, so the text
  // is remembered even when its sending fails; otherwise each notice would repeat the error.
  EXPECT_EQ(sess.calls.size(), 4u);
  EXPECT_EQ(takeLogs(),
            (std::vector<std::string>{"viewer: share clipboard: clipboard text too long"}));

  // An unreadable clipboard sends nothing; a clipboard that cannot be set is logged.
  desk.clipboardBroken = true;
  m.OnClipboardChange();
  m.OnClipboard("again");
  // The received text is remembered even though the desk refused it.
  EXPECT_EQ(m.LastClip(), "again");
  EXPECT_EQ(sess.calls.size(), 4u);
  EXPECT_EQ(takeLogs(),
            (std::vector<std::string>{"viewer: apply shared clipboard: cannot own the clipboard"}));
}

TEST_F(ViewerModelTest, CopiedFilesAreNotedOnce) {
  goLive();
  desk.clipboard = "";
  desk.clipboardFiles = true;
  // The first notice of copied files opens the panel, where the send buttons are, and leaves a
  // note.
  m.OnClipboardChange();
  EXPECT_TRUE(m.FilesOpen());
  click("files");  // closed again
  // The files are still on the clipboard, and a panel the user has just closed must not spring
  // open again.
  m.OnClipboardChange();
  EXPECT_FALSE(m.FilesOpen());
  const std::string note =
      "note Copied files: the clipboard carries text only; use Send files or Send folder";
  EXPECT_EQ(sess.calls, (std::vector<std::string>{"tune 5 92", note}));
  // Text in between: the next files are noted again.
  desk.clipboard = "text";
  m.OnClipboardChange();
  desk.clipboard = "";
  m.OnClipboardChange();
  EXPECT_EQ(sess.calls, (std::vector<std::string>{"tune 5 92", note, "clip text", note}));
  // Neither text nor files: nothing.
  desk.clipboardFiles = false;
  // The same text as the last one sent, so it adds no call; the empty clipboard after it has no
  // files to note. The count stays at four.
  desk.clipboard = "text";
  m.OnClipboardChange();
  desk.clipboard = "";
  m.OnClipboardChange();
  EXPECT_EQ(sess.calls.size(), 4u);
}

TEST_F(ViewerModelTest, Pickers) {
  goLive();
  sess.calls.clear();
  click("files");  // the panel's buttons are reachable while it is open
  click("files");
  ASSERT_FALSE(m.FilesOpen());

  // Cancelled: nothing changes, not even the panel.
  m.Activate("send");
  m.Activate("sendDir");
  EXPECT_FALSE(m.FilesOpen());
  EXPECT_TRUE(sess.calls.empty());
  EXPECT_EQ(desk.calls,
            (std::vector<std::string>{"pickFiles Choose files to send to the remote machine",
                                      "pickFolder Choose a folder to send to the remote machine"}));

  // The pickers fail: a note each, and the panel opens.
  desk.pickBroken = true;
  m.Activate("send");
  EXPECT_TRUE(m.FilesOpen());
  // Closes the panel again, so that the folder picker's failure has to open it by itself.
  m.Activate("files");
  m.Activate("sendDir");
  EXPECT_TRUE(m.FilesOpen());
  EXPECT_EQ(sess.calls, (std::vector<std::string>{"note Send files: no file chooser",
                                                  "note Send folder: no file chooser"}));
  EXPECT_EQ(takeLogs(), (std::vector<std::string>{"viewer: choose files: no file chooser",
                                                  "viewer: choose folder: no file chooser"}));

  // Chosen: each put in order, failures noted by name.
  desk.pickBroken = false;
  sess.calls.clear();
  desk.pickedFiles = {"/tmp/a.txt", "/tmp/bad.bin", "/tmp/c"};
  desk.pickedFolder = "/home/al/stuff/";
  sess.failing = {"/tmp/bad.bin", "/home/al/stuff/"};
  click("send");  // the panel is open
  // A file that fails does not stop the ones after it. The note shows just the last part of the
  // path, while the log keeps the full path.
  EXPECT_EQ(sess.calls, (std::vector<std::string>{"put /tmp/a.txt", "put /tmp/bad.bin",
                                                  "note bad.bin: cannot read it", "put /tmp/c"}));
  m.Activate("files");
  m.Activate("sendDir");
  EXPECT_TRUE(m.FilesOpen());
  // The trailing slash is dropped before the name is taken; otherwise the note for
  // "/home/al/stuff/" would have an empty name.
  EXPECT_EQ(sess.calls.back(), "note stuff: too many files");
  EXPECT_EQ(takeLogs(),
            (std::vector<std::string>{"viewer: send /tmp/bad.bin: cannot read it",
                                      "viewer: send folder /home/al/stuff/: too many files"}));
}

// Stop closes the session and asks for the window to close, which brings a close request in turn.
// The session must be closed once over the whole sequence, whichever call comes first.
TEST_F(ViewerModelTest, StopClosesSessionAndWindowOnce) {
  goLive();
  sess.calls.clear();
  click("stop");
  click("stop");
  EXPECT_TRUE(m.OnClose());  // the window's close request that follows
  EXPECT_EQ(sess.calls, (std::vector<std::string>{"close"}));
  EXPECT_EQ(desk.calls, (std::vector<std::string>{"closeWindow"}));
}

// Closing works before the session is live too. The window is already on its way out here, so the
// desk is not asked to close it again.
TEST_F(ViewerModelTest, CloseFromTheTitleBarClosesTheSession) {
  setPhase(viewer::PhaseAwaitingConsent);
  EXPECT_TRUE(m.OnClose());
  EXPECT_TRUE(m.OnClose());
  EXPECT_EQ(sess.calls, (std::vector<std::string>{"close"}));
  EXPECT_TRUE(desk.calls.empty());
}

TEST_F(ViewerModelTest, RowsJoinTheListedPathAndOpen) {
  struct Case {
    viewer::Listing listing;
    std::vector<std::string> paths;
  };
  // A row's path is the listed path and the name with exactly one separator between them, however
  // many the path ends in, and of the kind the path uses. Roots keep theirs: "/" gives "/etc".
  // Drives come before the entries, and their path is the drive itself.
  const Case cases[] = {
      {{.Path = "/home/al/",
        .Entries = {{.Name = "Docs", .Dir = true}, {.Name = "a.txt", .Size = 12}}},
       {"/home/al/Docs", "/home/al/a.txt"}},
      {{.Path = "/", .Entries = {{.Name = "etc", .Dir = true}}}, {"/etc"}},
      {{.Path = "C:\\Users\\\\", .Entries = {{.Name = "Bob", .Dir = true}}}, {"C:\\Users\\Bob"}},
      {{.Path = "C:\\", .Entries = {{.Name = "x.log", .Size = 3}}}, {"C:\\x.log"}},
      {{.Path = "", .Entries = {}, .Drives = {"C:\\", "D:\\"}}, {"C:\\", "D:\\"}},
      {{.Path = "D:\\", .Entries = {{.Name = "y"}}, .Drives = {"C:\\"}}, {"C:\\", "D:\\y"}},
  };
  for (const auto& c : cases) {
    m.OnListing(c.listing);
    std::vector<std::string> paths;
    for (const auto& r : m.Rows())
      paths.push_back(r.Path);
    EXPECT_EQ(paths, c.paths) << c.listing.Path;
  }
  // Drives are folders named by themselves; entries keep their kind and size.
  const std::vector<FileRow> rows = m.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "C:\\");
  EXPECT_TRUE(rows[0].Dir);
  EXPECT_EQ(rows[1].Name, "y");
  EXPECT_FALSE(rows[1].Dir);

  // Opening rows: folders are listed, files fetched, "up" lists the parent.
  goLive();
  // Drops the "tune" call of going live, so the list below holds only what the rows and "up"
  // cause.
  sess.calls.clear();
  click("files");
  m.OnListing(cases[0].listing);
  sess.path = "/home/al";
  sess.failing = {"/home/al/a.txt"};
  const ViewerLayout l = m.Layout();
  EXPECT_EQ(m.HitTest(mid(l.PanelRows[0]).X, mid(l.PanelRows[0]).Y), "row0");
  EXPECT_EQ(m.HitTest(mid(l.PanelRows[2]).X, mid(l.PanelRows[2]).Y), "");  // no third row
  click(mid(l.PanelRows[0]));
  click(mid(l.PanelRows[1]));
  click("up");
  // Both ids parse as row numbers, 7 and -1, so the range check on opening has to cover both ends;
  // two rows are listed.
  m.Activate("row7");
  m.Activate("row-1");
  EXPECT_EQ(sess.calls,
            (std::vector<std::string>{"list /home/al/Docs", "get /home/al/a.txt", "list /home"}));
  EXPECT_EQ(takeLogs(), (std::vector<std::string>{"viewer: download /home/al/a.txt: no channel"}));
  sess.failing = {"/home/al/Docs"};
  m.Activate("row0");
  EXPECT_EQ(takeLogs(), (std::vector<std::string>{"viewer: list /home/al/Docs: no such folder"}));
  // The panel's elements are not there while it is closed.
  click("files");
  // l was taken while the panel was open, so its rectangles tell where the elements used to be.
  EXPECT_EQ(m.HitTest(mid(l.PanelRows[0]).X, mid(l.PanelRows[0]).Y), "");
  EXPECT_EQ(m.HitTest(mid(l.PanelUp).X, mid(l.PanelUp).Y), "");
}

// Rates come from the difference to the last accepted sample. One that comes less than a second
// after it is ignored whole: it changes neither the rates nor the base for the next.
TEST_F(ViewerModelTest, RatesNeedTwoSamplesASecondApart) {
  struct Step {
    base::Duration after;
    int64_t bytes, frames;
    double kb, fps;
  };
  // The third step is 1000 ms after the first: 10240 bytes more give 10 KB/s, and 21 - 1 frames
  // give 20. The last is 2000 ms after the third: 40960 / 2 = 20480 bytes a second, 20 KB/s, and
  // (81 - 21) / 2 = 30 frames. Had an ignored sample become the base, the byte difference would be
  // negative.
  const Step steps[] = {
      {0ms, 1000, 1, 0, 0},       // the first sample
      {999ms, 500000, 50, 0, 0},  // too soon: no rate yet
      {1ms, 1000 + 10240, 21, 10, 20},
      {500ms, 99999999, 999, 10, 20},  // too soon: kept
      {1500ms, 1000 + 10240 + 40960, 81, 20, 30},
  };
  for (const auto& s : steps) {
    clock.Advance(s.after);
    m.Sample({.Frames = s.frames, .Bytes = s.bytes});
    EXPECT_DOUBLE_EQ(m.RateKB(), s.kb) << s.bytes;
    EXPECT_DOUBLE_EQ(m.RateFPS(), s.fps) << s.bytes;
  }
}

// The whole rest of the id has to be one number that fits an int, with at most one sign. A
// negative index is returned as it is, so the caller must check the range.
TEST(RowIndexTest, AcceptsRowAndASignedNumber) {
  struct Case {
    std::string id;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"row0", 0},
      {"row17", 17},
      {"row-1", -1},
      {"row+3", 3},
      {"row", std::nullopt},
      {"rowx", std::nullopt},
      {"row1x", std::nullopt},
      {"row+-1", std::nullopt},
      {"row 1", std::nullopt},
      {"zoom", std::nullopt},
      {"row99999999999", std::nullopt},
      {"Row1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RowIndex(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace app
