// The main window painted on an off-screen canvas: key pixels of each phase
// and overlay, and the texts chosen for the pill and the footer.

#include "app/main_painter.h"

#include <gtest/gtest.h>

#include "app/testing/fake_main_host.h"
#include "app/testing/shots.h"
#include "ui/test_display.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::AnyPixel;
using testing::FakeHost;
using testing::KeepPicture;
using ui::testing::Pixels;

// Holds a model wired to a fake host and a manual clock. A test sets a state, calls paint() and
// compares single pixels, or searches a rectangle for a colour, at positions taken from the same
// LayoutMain the painter uses.
class MainPainterTest : public ::testing::Test {
 protected:
  MainPainterTest() {
    // Set before remake, which passes host.state on to the new model.
    host.state = {.Phase = agent::PhaseReady, .SessionID = "482913706"};
    remake({Recent{.ID = "111222333", .LastUsed = clock.Now() - 5min},
            Recent{.ID = "444555666", .LastUsed = clock.Now() - 30h}});
  }

  // Replaces the whole model, so typed text, focus and feed entries from the old one are gone. The
  // new model has seen no state yet, hence the OnState call at the end.
  void remake(std::vector<Recent> recents) {
    model = std::make_unique<MainModel>(
        host, host, store, clock,
        MainConfig{.ServerURL = "ws://127.0.0.1:8443/ws",
                   .Recents = std::move(recents),
                   .UploadLabel = "al/Downloads/BrenvoConnect",
                   .UploadPath = "/nonexistent/Downloads/BrenvoConnect"});
    model->OnState(host.state);
  }

  // Changes the host and the model together so that they agree whichever one is asked. Fields a
  // test leaves out of the initialiser take their defaults.
  void setState(agent::State st) {
    host.state = std::move(st);
    model->OnState(host.state);
  }

  // Scales the client area with the DPI: 880 by 610 at 96 becomes 1320 by 915 at 144. It also
  // stores the size and DPI in the host, which l() reads.
  Pixels paint(int dpi = 96) {
    host.dpi = dpi;
    host.client = {0, 0, 880 * dpi / 96, 610 * dpi / 96};
    const ui::Rect b = host.client;
    return ui::testing::PaintOffscreen(b.W, b.H, dpi,
                                       [&](ui::Canvas& c) { PaintMain(c, b, *model); });
  }

  // Assumes the fixture's two recents, and is meant for use after paint() has set the client area.
  MainLayout l() { return LayoutMain(host.client, host.dpi, 2); }

  FakeHost host;
  Store store{UserFolders{}};  // nothing is stored
  base::ManualClock clock;
  // Declared last so that it is destroyed first, while the host, store and clock it was built with
  // still exist.
  std::unique_ptr<MainModel> model;
};

TEST_F(MainPainterTest, Ready) {
  Pixels px = paint();
  KeepPicture(px, "main-ready");
  // The same size, DPI and number of recents as paint() used; a different count could move the
  // rectangles.
  const MainLayout l = LayoutMain({0, 0, 880, 610}, 96, 2);
  // Covers the right end of the header, 600 to 880, where the pill sits when there is no Stop
  // button.
  EXPECT_TRUE(AnyPixel(px, {600, 0, 280, 58}, ColReady));  // the pill's dot
  EXPECT_FALSE(AnyPixel(px, l.Stop, ColLive));             // no Stop
  EXPECT_EQ(px.At(l.Divider.X, l.Divider.Y + 10), ColLine);
  EXPECT_EQ(px.At(l.Footer.X + 2, l.Footer.Y + 10), ColGround);
  EXPECT_TRUE(AnyPixel(px, l.IDText, ColInk));        // the number
  EXPECT_FALSE(AnyPixel(px, l.ShareClip, ColMuted));  // no "Send clipboard"
  // Connect is disabled without nine digits.
  const ui::Color disabled = ui::Mix(ColAccent, ColGround, 0.66);
  // Four pixels in at mid-height is past the border and well left of the centred label, so this
  // reads the plain fill.
  EXPECT_EQ(px.At(l.Connect.X + 4, l.Connect.Y + l.Connect.H / 2), disabled);
  // The RECENT list is drawn; no arrival bar.
  EXPECT_TRUE(AnyPixel(px, l.RecentRows[0], ColInk));
  // With no bar, the background from Paint's first fill shows here. The sample lies left of where
  // the bar's text would begin.
  EXPECT_EQ(px.At(4, l.ArrivalBar.Y + 20), ColCard);
}

TEST_F(MainPainterTest, NoRecentListWithoutRecents) {
  remake({});
  Pixels px = paint();
  const MainLayout l = LayoutMain({0, 0, 880, 610}, 96, 0);
  EXPECT_FALSE(AnyPixel(px, l.RecentEyebrow, ColFaint));
  // The heading's rule would be the ColLine pixel here, so its absence shows that the whole
  // eyebrow was skipped, not just its text.
  EXPECT_FALSE(
      AnyPixel(px, {l.RecentEyebrow.X, l.RecentEyebrow.Y, l.RecentEyebrow.W, 100}, ColLine));
  remake({Recent{.ID = "111222333", .LastUsed = clock.Now()}});
  px = paint();
  // Reuses the layout made for zero recents, which relies on the heading standing in the same
  // place for one.
  EXPECT_TRUE(AnyPixel(px, l.RecentEyebrow, ColFaint));
}

TEST_F(MainPainterTest, FieldsCaretAndConnect) {
  model->OnMouseDown(560, 230);  // the number field
  model->OnMouseUp(560, 230);
  // Eight digits, one short of a full number, so Connect must still look disabled.
  for (char ch : std::string("12345678"))
    model->OnChar(ch);
  const MainLayout l = LayoutMain({0, 0, 880, 610}, 96, 2);
  const ui::Color disabled = ui::Mix(ColAccent, ColGround, 0.66);
  Pixels px = paint();
  EXPECT_EQ(px.At(l.FieldID.X, l.FieldID.Y + 20), ColAccent);      // focus ring
  // This pixel comes from the inset second outline, which only a focused field gets.
  EXPECT_EQ(px.At(l.FieldID.X + 1, l.FieldID.Y + 20), ColAccent);  // two pixels wide
  EXPECT_EQ(px.At(l.FieldName.X, l.FieldName.Y + 20), ColLine);
  EXPECT_EQ(px.At(l.Connect.X + 4, l.Connect.Y + l.Connect.H / 2), disabled);
  model->OnChar('9');
  // Steps the caret's blink by hand, so the test needs no timer.
  model->FlipCaret();
  px = paint();
  KeepPicture(px, "main-typing");
  EXPECT_NE(px.At(l.Connect.X + 4, l.Connect.Y + l.Connect.H / 2), disabled);
  // The exact colour also shows that the button is not hovered: hover would lighten the top colour
  // before the highlight is derived from it.
  EXPECT_EQ(px.At(l.Connect.X + l.Connect.W / 2, l.Connect.Y + 1), ui::Lighten(ColAccentTop, 0.5));
  // The caret follows the text; the placeholder of the name field has none.
  EXPECT_TRUE(AnyPixel(px, {l.FieldID.X + 60, l.FieldID.Y + 12, 120, 1}, ColInk));
  // This is the column where an empty field draws its caret when focused. The placeholder is a
  // paler colour, so ink here could only be a caret.
  EXPECT_FALSE(AnyPixel(px, {l.FieldName.X + 14, l.FieldName.Y + 12, 1, 18}, ColInk));
}

TEST_F(MainPainterTest, Consent) {
  // The deadline hangs on the manual clock, so the countdown is the same on every run.
  setState({.Phase = agent::PhaseConsent,
            .SessionID = "482913706",
            .ViewerName = "Wenna from Brenvo Support",
            .ConsentDeadline = clock.Now() + 42s});
  Pixels px = paint();
  KeepPicture(px, "main-consent");
  const MainLayout l = LayoutMain({0, 0, 880, 610}, 96, 2);
  // Without the scrim this header pixel would be ColCard. The exact match shows that the scrim is
  // opaque.
  EXPECT_EQ(px.At(5, 5), ColScrim);
  EXPECT_EQ(px.At(l.Footer.X + 2, l.Footer.Y + 10), ColScrim);  // the scrim covers everything
  EXPECT_EQ(px.At(l.ConsentCard.X + 20, l.ConsentCard.Y + l.ConsentCard.H / 2), ColCard);
  EXPECT_TRUE(AnyPixel(px, l.ConsentEyebrow, ColLive));
  EXPECT_TRUE(AnyPixel(px, l.ConsentCount, ColFaint));
  // The highlight line belongs to the enabled style, so this checks that Allow is drawn as
  // available and not hovered.
  EXPECT_EQ(px.At(l.ConsentAllow.X + l.ConsentAllow.W / 2, l.ConsentAllow.Y + 1),
            ui::Lighten(ColAccentTop, 0.5));
  // ColCard is the resting fill; a hovered button would be ColGround.
  EXPECT_EQ(px.At(l.ConsentDecline.X + 4, l.ConsentDecline.Y + l.ConsentDecline.H / 2), ColCard);
}

TEST_F(MainPainterTest, LiveWithFeedAndArrivals) {
  setState({.Phase = agent::PhaseLive, .SessionID = "482913706", .ViewerName = "Wenna"});
  using K = agent::FileActivityKind;
  model->OnFileActivity({.Kind = K::FolderBrowsed, .Name = "/home/al/Documents/Invoices"});
  model->OnFileActivity({.Kind = K::FileTaken, .Name = "report.pdf", .Bytes = 1536000});
  model->OnFileActivity({.Kind = K::FileArrived, .Name = "fix.sh", .Bytes = 812});
  // One received file makes the count positive, which brings up the arrival bar checked below.
  model->FilesArrived({"/x/fix.sh"});
  Pixels px = paint();
  KeepPicture(px, "main-live");
  const MainLayout l = LayoutMain({0, 0, 880, 610}, 96, 2);
  EXPECT_EQ(px.At(l.Stop.X + 4, l.Stop.Y + l.Stop.H / 2), ColLive);
  // The pill ends 12 pixels left of Stop, so the search covers the stretch from 250 to 10 pixels
  // left of the button.
  EXPECT_TRUE(AnyPixel(px, {l.Stop.X - 250, l.Stop.Y, 240, l.Stop.H}, ColLiveBg));  // the pill
  // Samples the left border of the ghost button, which is drawn only while live.
  EXPECT_EQ(px.At(l.ShareClip.X, l.ShareClip.Y + 12), ColLine);  // "Send clipboard"
  EXPECT_TRUE(AnyPixel(px, l.FilesSummary, ColLive));            // a file was taken
  // The taken file is the middle one of three entries, so it is row 1 whichever end of the list
  // comes first.
  EXPECT_TRUE(AnyPixel(px, l.FilesRows[1], ColLive));            // the download's row
  EXPECT_EQ(px.At(4, l.ArrivalBar.Y + 20), ColGround);
  EXPECT_EQ(px.At(l.ArrivalSave.X + 4, l.ArrivalSave.Y + l.ArrivalSave.H / 2), ColAccent);
}

// The live card carries the check code on its last line, when there is one.
TEST_F(MainPainterTest, LiveCardShowsTheCheckCode) {
  // The same checks run with and without a code, and the expected result flips with code.empty().
  for (const std::string code : {"052859", ""}) {
    SCOPED_TRACE(code);
    // The name has 26 characters: too long for the pill's limit of 22 but within the hint's 32, so
    // the hint shows it whole and its text runs long.
    setState({.Phase = agent::PhaseLive,
              .SessionID = "482913706",
              .ViewerName = "Wenna Oyelaran-Castellanos",
              .CheckCode = code});
    Pixels px = paint();
    if (!code.empty()) KeepPicture(px, "main-live-check-code");
    const MainLayout l = LayoutMain({0, 0, 880, 610}, 96, 2);
    // Repeats the rectangle from checkCode at 96 DPI, the last 20 pixels of the hint's box, and
    // must change along with it.
    const ui::Rect line{l.Hint.X, l.Hint.Y + l.Hint.H - 20, l.Hint.W, 20};
    EXPECT_EQ(AnyPixel(px, line, ColInk), !code.empty());    // the digits
    EXPECT_EQ(AnyPixel(px, line, ColMuted), !code.empty());  // "Check code"
    // The card's own text stays above it.
    EXPECT_TRUE(AnyPixel(px, {l.Hint.X, l.Hint.Y, l.Hint.W, 40}, ColLive));
    // The hint's sentence is in ColLive, so this fails if it wraps down into the code's line.
    EXPECT_FALSE(AnyPixel(px, line, ColLive));
  }
}

// A refused registration says why in the hint's place, in the error colour;
// a plain loss of the connection keeps the usual hint.
TEST_F(MainPainterTest, RefusalIsExplained) {
  const MainLayout l = LayoutMain({0, 0, 880, 610}, 96, 2);
  // Refused is left at false, so the error phase alone must not bring up the error text.
  setState({.Phase = agent::PhaseError,
            .SessionID = "482913706",
            .Detail = std::string(agent::DetailError)});
  Pixels px = paint();
  EXPECT_FALSE(AnyPixel(px, l.Hint, ColError));
  EXPECT_TRUE(AnyPixel(px, l.Hint, ColMuted));
  for (std::string_view detail : {agent::DetailNumberTaken, agent::DetailInsecureServer}) {
    setState({.Phase = agent::PhaseError,
              .SessionID = "482913706",
              .Detail = std::string(detail),
              .Refused = true});
    px = paint();
    if (detail == agent::DetailNumberTaken) KeepPicture(px, "main-refused");
    EXPECT_TRUE(AnyPixel(px, l.Hint, ColError)) << detail;
    // No muted pixels means that the reason replaced the instructions and was not added to them.
    EXPECT_FALSE(AnyPixel(px, l.Hint, ColMuted)) << detail;
    // All of it fits: nothing is painted below the hint's box, above the files.
    EXPECT_FALSE(AnyPixel(
        px, {l.Hint.X, l.Hint.Y + l.Hint.H, l.Hint.W, l.FilesEyebrow.Y - l.Hint.Y - l.Hint.H},
        ColError))
        << detail;
  }
}

// The card's answers name the request the card was painted for.
TEST_F(MainPainterTest, TheCardRemembersItsRequest) {
  setState({.Phase = agent::PhaseConsent,
            .SessionID = "482913706",
            .ViewerName = "Ann",
            .RequestID = 7});
  paint();
  EXPECT_EQ(model->CardRequest(), 7u);
  setState({.Phase = agent::PhaseConsent,
            .SessionID = "482913706",
            .ViewerName = "Bob",
            .RequestID = 8});
  // The model already holds request 8, but the user still sees the card for 7. Only a paint moves
  // the number on, so an answer given now belongs to 7.
  EXPECT_EQ(model->CardRequest(), 7u);  // not painted yet
  paint();
  EXPECT_EQ(model->CardRequest(), 8u);
  setState({.Phase = agent::PhaseReady, .SessionID = "482913706"});
  paint();
  // A frame without a card resets the number to zero, so a later answer cannot name an old
  // request.
  EXPECT_EQ(model->CardRequest(), 0u);
}

// Repeats the consent card at one and a half times the size, to catch measures that were not
// scaled.
TEST_F(MainPainterTest, At144DPI) {
  setState({.Phase = agent::PhaseConsent, .SessionID = "482913706", .ViewerName = "Wenna"});
  Pixels px = paint(144);
  KeepPicture(px, "main-consent-144");
  ASSERT_EQ(px.W, 1320);
  ASSERT_EQ(px.H, 915);
  const MainLayout l = LayoutMain({0, 0, 1320, 915}, 144, 2);
  EXPECT_EQ(px.At(l.ConsentCard.X - 2, l.ConsentCard.Y + 100), ColScrim);
  // Thirty pixels here equal the 20 used at 96 DPI, clear of the card's edge.
  EXPECT_EQ(px.At(l.ConsentCard.X + 30, l.ConsentCard.Y + 100), ColCard);
}

// Feeds in control characters, bytes that are not valid UTF-8, an embedded zero byte and a name of
// 5000 letters. Painting must finish, and the sampled parts of the window must come out as usual.
TEST_F(MainPainterTest, OutsideTextIsPaintedSafely) {
  // Names from the other machine and a name field typed with odd characters.
  for (std::string name : {std::string("Eve\n\x01\x1b[31m<b>&amp;</b>"), std::string("bad\xff\xfe"),
                           std::string("nul\0inside", 10), std::string(5000, 'W')}) {
    // The session number carries a bad byte as well, so groupedDigits also meets malformed text.
    setState({.Phase = agent::PhaseConsent, .SessionID = "1\xff", .ViewerName = name});
    Pixels px = paint();
    EXPECT_EQ(px.At(5, 5), ColScrim);
    setState({.Phase = agent::PhaseLive, .SessionID = "123456789", .ViewerName = name});
    px = paint();
    // l() can be used here because paint() has just set the client area.
    EXPECT_EQ(px.At(l().Stop.X + 4, l().Stop.Y + l().Stop.H / 2), ColLive);
  }
}

TEST(MainTextsTest, StatusLabel) {
  struct Case {
    agent::State st;
    std::string label;
    ui::Color dot;
  };
  // These sit on either side of the limit of 22: the first fits unchanged, the second keeps 21
  // letters and gives the last place to the ellipsis.
  const std::string name22(22, 'n'), name23 = std::string(22, 'n') + "x";
  const Case cases[] = {
      {{.Phase = agent::PhaseReady}, "Ready to connect", ColReady},
      {{.Phase = agent::PhaseConnecting}, "Connecting", ColWaiting},
      {{.Phase = agent::PhaseConsent, .ViewerName = "W"}, "Connecting", ColWaiting},
      {{.Phase = agent::PhaseError}, "Reconnecting", ColError},
      {{.Phase = agent::PhaseError, .Refused = true}, "Not connected", ColError},
      {{.Phase = agent::PhaseLive}, "Screen is being viewed", ColLive},
      {{.Phase = agent::PhaseLive, .ViewerName = name22}, "Viewed by " + name22, ColLive},
      {{.Phase = agent::PhaseLive, .ViewerName = name23},
       "Viewed by " + std::string(21, 'n') + "\u2026",
       ColLive},
  };
  for (const auto& c : cases) {
    auto [label, dot] = StatusLabel(c.st);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(dot, c.dot) << c.label;
  }
}

TEST(MainTextsTest, ArrivalText) {
  EXPECT_EQ(ArrivalText(1), "1 file received \u2014 copied, ready to paste anywhere");
  EXPECT_EQ(ArrivalText(2), "2 files received \u2014 copied, ready to paste anywhere");
  // Zero takes the plural. The window does not show this text, since Paint skips the bar when
  // nothing has been received.
  EXPECT_EQ(ArrivalText(0), "0 files received \u2014 copied, ready to paste anywhere");
}

TEST(MainTextsTest, ServiceStatusAndTruncate) {
  EXPECT_EQ(ServiceStatus(agent::PhaseConnecting), "Connecting\u2026");
  EXPECT_EQ(ServiceStatus(agent::PhaseError), "Offline");
  // These three phases have no case of their own and share the default text.
  for (auto p : {agent::PhaseReady, agent::PhaseConsent, agent::PhaseLive})
    EXPECT_EQ(ServiceStatus(p), "Connected");
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // An accented letter here is two bytes, so four of them start at bytes 0, 2, 4 and 6. With max 3
  // the cut falls at byte 4 and keeps two whole letters. The empty string returns unchanged before
  // the test for a zero max is reached.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},  // code points, not bytes
      {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
      {"", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Truncate(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace app
