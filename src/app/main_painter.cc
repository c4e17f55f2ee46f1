/*
 * Draws the whole main window onto a ui::Canvas from the model's current state. PaintMain builds a
 * short-lived Painter, and its Paint takes one state snapshot and one layout, then passes them to
 * the section methods, which get their positions from that layout. Painting order is stacking
 * order: the arrival bar goes over the finished base window, and the consent scrim goes over
 * everything. Data also flows back once per frame, when Paint tells the model which consent
 * request the card shows. The free functions at the end choose texts and colours without a canvas,
 * so they can be tested without painting.
 */
#include "app/main_painter.h"

#include <fmt/format.h>

#include "app/buildinfo.h"
#include "app/times.h"
#include "base/strings.h"
#include "protocol/check_code.h"

namespace app {

namespace {

// Tells field() how to turn the stored text into what is shown. ModeText also switches to
// FontName; the other two keep FontField.
enum FieldMode { ModeDigits = 0, ModeMasked = 1, ModeText = 2 };

// Paints one frame; holds what every painter needs.
class Painter {
 public:
  Painter(ui::Canvas& c, MainModel& m) : c(c), m(m) {}

  void Paint(ui::Rect b);

 private:
  // Layout measures are written as 96 DPI pixels and pass through here. The literal 1 given to
  // HLine does not, so those rules stay the same at any DPI.
  int s(int n) const { return c.Scale(n); }
  void eyebrow(ui::Rect r, std::string_view text);
  void header(const MainLayout& l, const agent::State& st);
  void thisDesk(const MainLayout& l, const agent::State& st);
  void files(const MainLayout& l, const agent::State& st);
  void checkCode(ui::Rect hint, const std::string& code);
  void feedRow(ui::Rect r, const FeedItem& item);
  void groupedDigits(std::string_view digits, ui::Rect r, const ui::Font& f, ui::Color col,
                     int gap);
  void remoteDesk(const MainLayout& l);
  void field(ui::Rect r, const std::string& text, Field which, std::string_view placeholder,
             FieldMode mode);
  void primary(ui::Rect r, std::string_view label, bool enabled, bool hover);
  void ghostButton(ui::Rect r, std::string_view label, std::string_view id);
  void solidButton(ui::Rect r, std::string_view label, ui::Color fill, std::string_view id);
  void outlineButton(ui::Rect r, std::string_view label, std::string_view id);
  void footer(const MainLayout& l);
  void arrivals(const MainLayout& l, size_t n);
  void consent(ui::Rect b, const MainLayout& l, const agent::State& st);

  // Both are references, so the canvas and the model must outlive the Painter. PaintMain meets
  // this by using a temporary within one call.
  ui::Canvas& c;
  MainModel& m;
};

void Painter::Paint(ui::Rect b) {
  // One copy serves the header, the left column and the consent card, so they cannot disagree
  // about the phase if the agent's state changes during a paint.
  const agent::State st = m.StateSnapshot();
  // The number of recents feeds the layout, so rectangles from an earlier frame may not fit this
  // one.
  const MainLayout l = LayoutMain(b, c.DPI(), static_cast<int>(m.Recents().size()));
  c.Fill(b, ColCard);
  header(l, st);
  c.Fill(l.Divider, ColLine);
  thisDesk(l, st);
  remoteDesk(l);
  footer(l);
  if (size_t n = m.ReceivedCount(); n > 0) arrivals(l, n);
  // Must stay last: the scrim fills all of b, and anything painted after it would show on top of
  // the card.
  if (st.Phase == agent::PhaseConsent) {
    consent(b, l, st);
    // Records the request the user can now see, so that an answer is tied to that request and not
    // to a newer one that has not been painted yet.
    m.CardPainted(st.RequestID);
  } else {
    // Zero stands for no card on screen and clears the number left by an earlier one.
    m.CardPainted(0);
  }
}

// Draws the title, then a rule through the vertical middle of the space that is left. At 96 DPI, a
// 70 pixel title in a 300 pixel box puts the rule at r.X + 82 with a width of 218, ending at the
// box's right edge.
void Painter::eyebrow(ui::Rect r, std::string_view text) {
  c.Text(text, r, FontEyebrow, ColFaint, ui::AlignLeft);
  int w = c.Measure(text, FontEyebrow).first;
  int x = r.X + w + s(12);
  // A title that fills the box leaves no room, and the rule's width would be zero or negative.
  if (x < r.X + r.W) c.HLine(x, r.Y + r.H / 2, r.W - s(12) - w, 1, ColLine);
}

// Takes the header to start at the window's top left corner: the heights are centred on h.H alone
// and the right edge is h.W.
void Painter::header(const MainLayout& l, const agent::State& st) {
  const ui::Rect& h = l.Header;
  c.Fill(h, ColCard);
  c.HLine(0, h.H - 1, h.W, 1, ColLine);
  const int mk = s(18), mx = s(22), my = (h.H - mk) / 2;
  c.RoundRect({mx, my, mk, mk}, s(4), ColAccent, ColAccent);
  const int half = mk / 2;
  // The inner square sits low and right in the mark. At 96 DPI the mark is 18 and half is 9, so
  // the square starts 8 pixels in and is 7 wide, leaving 3 at the right and bottom.
  c.RoundRect({mx + half - s(1), my + half - s(1), half - s(2), half - s(2)}, s(2), ColCard,
              ColCard);
  c.Text("BrenvoConnect", {mx + mk + s(12), 0, s(240), h.H}, FontWordmark, ColInk, ui::AlignLeft);

  auto [label, dot] = StatusLabel(st);
  // The 46 covers the dot and the padding. The label starts 28 in, which leaves 18 to its right at
  // 96 DPI.
  const int pillW = c.Measure(label, FontLabel).first + s(46);
  const bool live = st.Phase == agent::PhaseLive;
  int pillX;
  // Stop exists only in the live phase. The pill is placed from its right edge, so a longer label
  // grows to the left and does not run into the button.
  if (live) {
    solidButton(l.Stop, "Stop", ColLive, "stop");
    pillX = l.Stop.X - s(12) - pillW;
  } else {
    pillX = h.W - s(20) - pillW;
  }
  const int ph = s(28), pillY = (h.H - s(28)) / 2;
  const ui::Color bg = live ? ColLiveBg : ColGround;
  c.RoundRect({pillX, pillY, pillW, ph}, s(14), bg, bg);
  c.Circle(pillX + s(16), pillY + ph / 2, s(4), dot);
  c.Text(label, {pillX + s(28), pillY, pillW - s(34), ph}, FontLabel, ColInk, ui::AlignLeft);
}

void Painter::thisDesk(const MainLayout& l, const agent::State& st) {
  eyebrow(l.LeftEyebrow, "THIS DESK");
  c.Text("Your number \u2014 read this to your technician", l.IDLabel, FontLabel, ColMuted,
         ui::AlignLeft);
  groupedDigits(st.SessionID, l.IDText, FontID, ColInk, s(24));
  c.Fill(l.IDRule, ColLine);
  ghostButton(l.CopyID, "Copy", "copyID");
  c.Fill(l.LeftSep, ColLine);
  // The phase alone is not enough. An error without Refused, which the pill calls "Reconnecting",
  // falls through to the ordinary instructions.
  if (st.Phase == agent::PhaseError && st.Refused) {
    // Why this computer cannot be reached, in place of the instructions.
    c.TextWrapped(st.Detail, l.Hint, FontButton, ColError);
  } else if (st.Phase == agent::PhaseLive) {
    // The name may be missing, hence the neutral fallback. The cut to 32 code points limits how
    // far a long name can stretch the sentence in the hint's box.
    std::string name = st.ViewerName.empty() ? "Your technician" : st.ViewerName;
    c.TextWrapped(fmt::format("{} can see this screen right now, and can open files on this PC. "
                              "Select Stop at the top to end the session immediately.",
                              Truncate(name, 32)),
                  l.Hint, FontBody, ColLive);
    if (!st.CheckCode.empty()) checkCode(l.Hint, st.CheckCode);
  } else {
    c.TextWrapped(
        "Read this number to your technician when they ask for it. Nobody can see this screen "
        "until you allow it, every time \u2014 so if a request appears that you were not "
        "expecting, choose Decline.",
        l.Hint, FontBody, ColMuted);
  }
  files(l, st);
}

// Lays out label, digits and explanation from left to right, each starting after the measured
// width of the one before. With a label of 60 and digits of 50 at 96 DPI, the digits start at 70
// and the explanation at 134, taking the rest of the line.
void Painter::checkCode(ui::Rect hint, const std::string& code) {
  // The last line of the hint's area, under its two or three lines of text.
  const ui::Rect r{hint.X, hint.Y + hint.H - s(20), hint.W, s(20)};
  const std::string_view label = "Check code";
  // The grouped form is both measured and drawn; measuring the raw code would misplace the
  // explanation.
  const std::string digits = protocol::GroupCheckCode(code);
  const int lw = c.Measure(label, FontLabel).first;
  const int dw = c.Measure(digits, FontRecentID).first;
  c.Text(label, {r.X, r.Y, lw + s(4), r.H}, FontLabel, ColMuted, ui::AlignLeft);
  c.Text(digits, {r.X + lw + s(10), r.Y, dw + s(4), r.H}, FontRecentID, ColInk, ui::AlignLeft);
  const int tx = r.X + lw + s(10) + dw + s(14);
  c.Text(CheckCodeHint, {tx, r.Y, r.X + r.W - tx, r.H}, FontDetail, ColFaint, ui::AlignLeft);
}

void Painter::files(const MainLayout& l, const agent::State& st) {
  eyebrow(l.FilesEyebrow, "ACTIVITY ON THIS PC");
  if (st.Phase == agent::PhaseLive) ghostButton(l.ShareClip, "Send clipboard", "shareClip");
  // One snapshot supplies the totals and the rows, so the summary matches the list under it.
  const FeedSnapshot feed = m.Feed();
  if (!feed.Items.empty()) {
    // A single file taken from this PC is enough to turn the summary to ColLive; arrivals alone
    // leave it muted.
    c.Text(SummaryLine(feed.Taken, feed.Arrived), l.FilesSummary, FontBody,
           feed.Taken > 0 ? ColLive : ColMuted, ui::AlignLeft);
    // Stops at whichever is shorter, so items beyond the rows the layout provides are not drawn.
    for (size_t i = 0; i < feed.Items.size() && i < l.FilesRows.size(); ++i)
      feedRow(l.FilesRows[i], feed.Items[i]);
  } else {
    c.TextWrapped(
        "Nothing yet. Anything your technician opens or copies from this PC, and anything they "
        "send to it, is listed here.",
        l.FilesIdle, FontBody, ColMuted);
  }
  c.Text("Files sent to you:  " + m.UploadLabel(), l.FilesPath, FontBody,
         m.Hover() == "openFiles" ? ColAccent : ColMuted, ui::AlignLeft);
}

// The starting values describe an arrived file, and the default case keeps them. The other kinds
// override the mark, the wording and the colour.
void Painter::feedRow(ui::Rect r, const FeedItem& item) {
  std::string_view mark = "\u2193", detail = "arrived";
  ui::Color col = ColInk;
  std::string name = item.Name;
  switch (item.Kind) {
    case agent::FileTaken:
      mark = "\u2191", detail = "copied", col = ColLive;
      break;
    case agent::FolderBrowsed:
      mark = "\u2022", detail = "opened", col = ColFaint;
      name = ShortPath(item.Name);
      break;
    case agent::ClipboardReplaced:
      mark = "\u29c9", detail = "pasted to your clipboard", col = ColLive;
      break;
    case agent::ClipboardShared:
      mark = "\u29c9", detail = "you shared this", col = ColInk;
      break;
    default:
      break;
  }
  std::string det(detail);
  // A size of zero is left out, and a folder shows none whatever Bytes holds.
  if (item.Bytes > 0 && item.Kind != agent::FolderBrowsed)
    det += "  \u00b7  " + HumanSize(item.Bytes);
  c.Text(mark, {r.X, r.Y, s(14), r.H}, FontBody, col, ui::AlignLeft);
  const int dw = c.Measure(det, FontDetail).first;
  // The name gets what the detail leaves. In a 300 pixel row with a 90 pixel detail, that is 300 -
  // 18 - 90 - 10 = 182 at 96 DPI.
  c.Text(name, {r.X + s(18), r.Y, r.W - s(18) - dw - s(10), r.H}, FontBody, col, ui::AlignLeft);
  c.Text(det, r, FontDetail, ColFaint, ui::AlignRight);
}

// Draws groups of three with a pixel gap instead of a space character, so the spacing does not
// depend on the font. "482913706" becomes 482, 913 and 706; a last group may be shorter, and empty
// input draws nothing.
void Painter::groupedDigits(std::string_view digits, ui::Rect r, const ui::Font& f, ui::Color col,
                            int gap) {
  int x = r.X;
  for (size_t i = 0; i < digits.size(); i += 3) {
    std::string_view group = digits.substr(i, 3);
    const int w = c.Measure(group, f).first;
    // The extra 4 only widens the text box. The next group's position uses the measured width.
    c.Text(group, {x, r.Y, w + 4, r.H}, f, col, ui::AlignLeft);
    x += w + gap;
  }
}

void Painter::remoteDesk(const MainLayout& l) {
  eyebrow(l.RightEyebrow, "HELP SOMEONE ELSE");
  c.Text("Your name (shown to the person you are helping)", l.NameLabel, FontLabel, ColMuted,
         ui::AlignLeft);
  field(l.FieldName, m.TechName(), FieldTechName, "e.g. Wenna from Brenvo Support", ModeText);
  c.Text("Their number", l.FieldIDLabel, FontLabel, ColMuted, ui::AlignLeft);
  field(l.FieldID, m.Partner(), FieldPartnerID, "Enter 9 digits", ModeDigits);
  primary(l.Connect, "Connect", m.CanConnect(), m.Hover() == "connect");
  const auto& recents = m.Recents();
  // Leaves before the RECENT heading, so anything added below this line is skipped when the list
  // is empty.
  if (recents.empty()) return;
  eyebrow(l.RecentEyebrow, "RECENT");
  // Read once so that all the ages are counted from the same moment.
  const base::Time now = m.Now();
  for (size_t i = 0; i < recents.size() && i < l.RecentRows.size(); ++i) {
    const ui::Rect r = l.RecentRows[i];
    // The hover id is built from the row's index, so drawing order and list order must stay the
    // same.
    if (m.Hover() == "recent" + std::to_string(i)) c.RoundRect(r, s(5), ColGround, ColGround);
    c.Text(agent::GroupDigits(recents[i].ID, 3, " "), {r.X + s(8), r.Y, r.W - s(110), r.H},
           FontRecentID, ColInk, ui::AlignLeft);
    c.Text(HumanSince(recents[i].LastUsed, now), {r.X, r.Y, r.W - s(10), r.H}, FontBody, ColFaint,
           ui::AlignRight);
  }
}

void Painter::field(ui::Rect r, const std::string& text, Field which, std::string_view placeholder,
                    FieldMode mode) {
  // Focus is tested before hover, so a focused field keeps its full accent border under the mouse.
  const bool focused = which == m.Focus();
  ui::Color border = ColLine;
  if (focused) {
    border = ColAccent;
  } else if (m.Hover() == FieldID(which)) {
    border = ui::Mix(ColLine, ColAccent, 0.45);
  }
  c.RoundRect(r, s(6), ColCard, border);
  // A second outline one pixel further in makes the focus ring two pixels thick.
  if (focused) c.RoundRect(r.Inset(1), s(6), ColCard, border);
  const int tx = r.X + s(14), tw = r.W - s(28);
  const bool caret = focused && m.CaretOn();
  if (text.empty()) {
    c.Text(placeholder, {tx, r.Y, tw, r.H}, FontBody, ui::Mix(ColMuted, ColCard, 0.45),
           ui::AlignLeft);
    // With nothing typed, the caret stands at the start of the text area, over the placeholder.
    if (caret) c.Fill({tx, r.Y + s(12), s(1), r.H - s(24)}, ColInk);
    return;
  }
  ui::Font font = FontField;
  std::string display;
  switch (mode) {
    case ModeMasked:
      display.assign(text.size(), '*');
      break;
    case ModeDigits:
      display = agent::GroupDigits(text, 3, " ");
      break;
    case ModeText:
      display = text;
      font = FontName;
      break;
  }
  c.Text(display, {tx, r.Y, tw, r.H}, font, ColInk, ui::AlignLeft);
  if (caret) {
    // Measures the displayed string, since grouping adds spaces that the stored text lacks. The
    // clamp holds the caret inside the box: with tw at 300, cw stops at 296 and the caret lands at
    // tx + 299.
    const int cw = std::min(c.Measure(display, font).first, tw - s(4));
    c.Fill({tx + cw + s(3), r.Y + s(12), s(1), r.H - s(24)}, ColInk);
  }
}

// The caller passes hover in, unlike the other buttons, which compare an id themselves. A disabled
// button ignores it.
void Painter::primary(ui::Rect r, std::string_view label, bool enabled, bool hover) {
  const int radius = s(6);
  if (enabled) {
    ui::Color top = ColAccentTop, bottom = ColAccent;
    if (hover) {
      top = ui::Lighten(ColAccentTop, 0.14);
      bottom = ColAccentH;
    }
    c.RoundRectGradientV(r, radius, top, bottom);
    // The highlight lies one pixel below the top edge and is shortened by the radius at both ends
    // to stay off the rounded corners. It is derived from top, so it brightens on hover too.
    c.HLine(r.X + radius, r.Y + 1, r.W - 2 * radius, 1, ui::Lighten(top, 0.5));
  } else {
    const ui::Color fill = ui::Mix(ColAccent, ColGround, 0.66);
    c.RoundRect(r, radius, fill, fill);
  }
  c.Text(label, r, FontButton, ColCard, ui::AlignCenter);
}

void Painter::ghostButton(ui::Rect r, std::string_view label, std::string_view id) {
  // The model has the last word on the text, so the wording passed in may not be what is drawn.
  const std::string text = m.GhostLabel(label, id);
  ui::Color border = ColLine, ink = ColMuted, fill = ColCard;
  if (m.Hover() == id) {
    border = ui::Mix(ColLine, ColAccent, 0.4);
    fill = ColGround;
    ink = ColAccent;
  }
  // Comes after the hover test so that the pressed fill replaces the hover fill, while the border
  // and ink keep their hover colours.
  if (m.Pressed() == id) fill = ui::Mix(ColGround, ColAccent, 0.12);
  c.RoundRect(r, s(5), fill, border);
  c.Text(text, r, FontMicro, ink, ui::AlignCenter);
}

void Painter::solidButton(ui::Rect r, std::string_view label, ui::Color fill, std::string_view id) {
  // Mixing ink into the given fill lets one rule serve both Stop and the arrival bar's save
  // button.
  if (m.Hover() == id) fill = ui::Mix(fill, ColInk, 0.18);
  c.RoundRect(r, s(5), fill, fill);
  c.Text(label, r, FontButton, ColCard, ui::AlignCenter);
}

void Painter::outlineButton(ui::Rect r, std::string_view label, std::string_view id) {
  ui::Color border = ColLine, fill = ColCard;
  if (m.Hover() == id) {
    border = ui::Mix(ColLine, ColInk, 0.3);
    fill = ColGround;
  }
  c.RoundRect(r, s(6), fill, border);
  c.Text(label, r, FontButton, ColInk, ui::AlignCenter);
}

void Painter::footer(const MainLayout& l) {
  const ui::Rect& f = l.Footer;
  c.Fill(f, ColGround);
  c.HLine(0, f.Y, f.W, 1, ColLine);
  // The two texts keep to separate halves. In an 880 pixel window at 96 DPI, this one spans 22 to
  // 342 and the status 540 to 860.
  c.Text(fmt::format("{}  \u00b7  {}", Organisation, Version), {s(22), f.Y, s(320), f.H},
         FontFooter, ColFaint, ui::AlignLeft);
  c.Text(ServiceStatus(m.AgentPhase()), {f.W - s(340), f.Y, s(320), f.H}, FontFooter, ColFaint,
         ui::AlignRight);
}

void Painter::arrivals(const MainLayout& l, size_t n) {
  const ui::Rect& a = l.ArrivalBar;
  c.Fill(a, ColGround);
  c.HLine(0, a.Y, a.W, 1, ColLine);
  // The 280 held back keeps the text off the two buttons: a bar 880 wide gives a box of 600 that
  // ends at 622.
  c.Text(ArrivalText(n), {s(22), a.Y, a.W - s(280), a.H}, FontBody, ColInk, ui::AlignLeft);
  ghostButton(l.ArrivalHide, "Dismiss", "arrivalHide");
  solidButton(l.ArrivalSave, "Save to\u2026", ColAccent, "arrivalSave");
}

// Covers the finished window and puts the card on top. The sections below are still painted first,
// although the scrim hides them.
void Painter::consent(ui::Rect b, const MainLayout& l, const agent::State& st) {
  c.Fill(b, ColScrim);
  c.RoundRect(l.ConsentCard, s(10), ColCard, ColCard);
  c.Text("CONNECTION REQUEST", l.ConsentEyebrow, FontEyebrow, ColLive, ui::AlignLeft);
  std::string name = Truncate(st.ViewerName.empty() ? "Your technician" : st.ViewerName, 48);
  c.TextWrapped(name + " wants to view this screen", l.ConsentHeadline, FontHeadline, ColInk);
  c.TextWrapped(
      "They will be able to see everything on this screen, move the mouse and type, and open or "
      "copy files on this PC. You can stop the session at any time.",
      l.ConsentBody, FontBody, ColMuted);
  // The seconds are worked out at paint time from the model's clock, so the number moves only when
  // the window is repainted.
  c.Text(fmt::format("Declines automatically in {} seconds", st.ConsentSecondsLeft(m.Now())),
         l.ConsentCount, FontBody, ColFaint, ui::AlignLeft);
  outlineButton(l.ConsentDecline, "Not now", "decline");
  primary(l.ConsentAllow, "Allow", true, m.Hover() == "allow");
}

}  // namespace

void PaintMain(ui::Canvas& c, ui::Rect b, MainModel& m) {
  Painter(c, m).Paint(b);
}

// PhaseConsent has no case of its own and shares "Connecting" with the default, so the pill does
// not announce a request; the card does that.
std::pair<std::string, ui::Color> StatusLabel(const agent::State& st) {
  switch (st.Phase) {
    case agent::PhaseReady:
      return {"Ready to connect", ColReady};
    case agent::PhaseLive:
      return {st.ViewerName.empty() ? "Screen is being viewed"
                                    : "Viewed by " + Truncate(st.ViewerName, 22),
              ColLive};
    case agent::PhaseError:
      return {st.Refused ? "Not connected" : "Reconnecting", ColError};
    default:
      return {"Connecting", ColWaiting};
  }
}

// Unlike the pill, this makes no difference between a refusal and a lost connection: both read
// "Offline".
std::string_view ServiceStatus(agent::Phase p) {
  switch (p) {
    case agent::PhaseConnecting:
      return "Connecting\u2026";
    case agent::PhaseError:
      return "Offline";
    default:
      return "Connected";
  }
}

std::string ArrivalText(size_t n) {
  return fmt::format("{} {} received \u2014 copied, ready to paste anywhere", n,
                     n == 1 ? "file" : "files");
}

// Cuts between code points so that a multi-byte character is not split. For "abcd" with max 3 the
// starts are 0, 1, 2, 3; the text is cut at starts[2], giving "ab" plus the ellipsis, three code
// points in all.
std::string Truncate(std::string_view s, size_t max) {
  std::vector<size_t> starts;  // byte offset of each code point
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    // The minimum of 1 guarantees that the loop moves on whatever length is reported for a
    // malformed byte.
    i += std::max<size_t>(1, base::Utf8SequenceLength(s.substr(i)));
  }
  if (starts.size() <= max) return std::string(s);
  // Needed before the next line, where max - 1 would wrap around for zero.
  if (max == 0) return "";
  return std::string(s.substr(0, starts[max - 1])) + "\u2026";
}

}  // namespace app
