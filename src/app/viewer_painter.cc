/*
 * Draws one frame of the remote-screen window onto a canvas. PaintViewer builds a short-lived
 * Painter, whose Paint works out the layout once and passes it on, so the bar, the status text and
 * the file panel share the same rectangles. The picture goes first, because the bar quotes the
 * width it was really shown at. Painting also hands the session's counters to the model, so the
 * rates in the bar advance only with paints. StatusFor and BarFigures just build texts and draw
 * nothing.
 */
#include "app/viewer_painter.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "app/feed.h"
#include "app/main_painter.h"
#include "protocol/check_code.h"

namespace app {

namespace {

// Paints one frame; holds what every piece of it needs.
class Painter {
 public:
  Painter(ui::Canvas& c, ViewerModel& m) : c(c), m(m) {}

  void Paint(ui::Rect b);

 private:
  // Lengths passed through here follow the canvas's DPI; the bare 1s and 2s in the drawing code
  // stay that many device pixels at any density.
  int s(int n) const { return c.Scale(n); }
  void status(const ViewerLayout& l);
  void bar(const ViewerLayout& l, int screenW);
  void panel(const ViewerLayout& l);
  void row(ui::Rect r, const std::string& id, const FileRow& f);
  void transfers(const ViewerLayout& l);
  void button(ui::Rect r, std::string_view id, ui::Color face, std::string_view label,
              ui::Color hot);

  // Both are borrowed, so a Painter must not outlive the call that made it.
  ui::Canvas& c;
  ViewerModel& m;
};

void Painter::Paint(ui::Rect b) {
  viewer::Frame& frame = m.Session().FrameBuffer();
  auto [fw, fh] = frame.Size();
  const ViewerLayout l = LayoutViewer(b, c.DPI(), m.FilesOpen(), fw, fh, m.Mode());
  c.Fill(l.Area, VColGround);
  c.Fill(l.Bar, VColBar);
  c.HLine(0, l.Bar.H - 1, l.Bar.W, 1, VColLine);
  // Holds unless the callback below runs and replaces it with the width really drawn.
  int screenW = l.Screen.W;
  if (m.IsLive()) {
    frame.WithPixels([&](int w, int h, const uint8_t* bgra) {
      // The size under the lock, which a resize may have changed since Size().
      auto [src, screen] = Viewport(l.Area, w, h, m.Mode());
      screenW = screen.W;
      // Four bytes a pixel; the cast comes first so that the whole product is computed in size_t
      // and not in int.
      c.DrawImage(screen, w, h, std::span(bgra, static_cast<size_t>(w) * h * 4), src);
    });
  } else {
    status(l);
  }
  if (m.FilesOpen()) panel(l);
  bar(l, screenW);
}

void Painter::status(const ViewerLayout& l) {
  const StatusText t = StatusFor(m.Phase(), m.Detail(), m.ID());
  // A phase without a headline leaves the bare ground.
  if (t.Headline.empty()) return;
  const ui::Rect& a = l.Area;
  // At most 460 units wide, with at least 24 free on each side. In an area 1100 wide at 96 DPI the
  // box is 460 wide and starts at (1100 - 460) / 2 = 320.
  const int boxW = std::min(a.W - s(48), s(460));
  const int x = a.X + (a.W - boxW) / 2;
  const int y = a.Y + a.H / 2 - s(48);
  c.Text(t.Headline, {x, y, boxW, s(32)}, FontHeadline, t.Color, ui::AlignCenter);
  c.TextWrapped(t.Body, {x, y + s(40), boxW, s(72)}, FontBody, VColMuted);
}

// Places the texts from left to right, moving x past each one, and then sets the figures against
// the right edge in what is left.
void Painter::bar(const ViewerLayout& l, int screenW) {
  const viewer::Stats st = m.Session().GetStats();
  const bool live = m.IsLive();
  const ui::Rect& r = l.Status;
  const int right = r.X + r.W;
  const std::string label = (live ? "Connected to " : "Session ") + GroupedID(m.ID());
  // Empty whenever the session is not live, which also selects the plain label below.
  const std::string code = live ? m.Session().CheckCode() : "";
  int x = r.X;  // where the next piece starts
  if (code.empty()) {
    c.Text(label, r, FontMicro, VColInk, ui::AlignLeft);
    x += c.Measure(label, FontMicro).first;
  } else {
    // The code is what the two people compare: when the bar is short of
    // room it takes the place of the label.
    const std::string digits = protocol::GroupCheckCode(code);
    const std::string_view prefix = "Check code";
    const int lw = c.Measure(label, FontMicro).first, pw = c.Measure(prefix, FontFooter).first,
              dw = c.Measure(digits, FontMicro).first;
    const int codeW = pw + s(6) + dw;
    // With a label of 150, a gap of 18 and a code of 130, a width of 298 shows both. At 297 the
    // label is dropped and x stays at the left edge for the code.
    if (lw + s(18) + codeW <= r.W) {
      c.Text(label, {x, r.Y, lw + 2, r.H}, FontMicro, VColInk, ui::AlignLeft);
      x += lw + s(18);
    }
    // Certain to hold if the label was drawn, since the room for both was checked above; the
    // stacked form is therefore only reached without the label.
    if (codeW <= right - x) {
      c.Text(prefix, {x, r.Y, pw + 2, r.H}, FontFooter, VColMuted, ui::AlignLeft);
      c.Text(digits, {x + pw + s(6), r.Y, dw + 2, r.H}, FontMicro, VColCode, ui::AlignLeft);
      x += codeW;
    } else {
      // Too narrow for one line: a caption over the digits, in the words
      // that fit.
      const int mid = r.Y + r.H / 2;
      // Longest first, stopping at the first that fits. If neither does, the digits stand alone.
      for (std::string_view caption : {"CHECK CODE", "CHECK"}) {
        if (c.Measure(caption, FontEyebrow).first <= right - x) {
          c.Text(caption, {x, mid - s(15), right - x, s(12)}, FontEyebrow, VColMuted,
                 ui::AlignLeft);
          break;
        }
      }
      c.Text(digits, {x, mid - s(2), std::max(0, right - x), s(16)}, FontMicro, VColCode,
             ui::AlignLeft);
      x += dw;
    }
  }
  // Has to come before BarFigures, which is given the rates that this brings up to date. It runs
  // in every phase, not just while live.
  m.Sample(st);
  if (live) {
    const std::string figures =
        BarFigures(st, m.RateKB(), m.RateFPS(), screenW, !m.Mode().ActualSize);
    // Against the right edge, when it fits beside what is on the left.
    const int w = c.Measure(figures, FontFooter).first + 2;
    // Beside a code the figures need 18 units of clear space, or they are left out whole.
    if (code.empty() || w + s(18) <= right - x)
      c.Text(figures, {right - w, r.Y, w, r.H}, FontFooter, VColMuted, ui::AlignRight);
  }
  const bool actual = m.Mode().ActualSize;
  button(l.Zoom, "zoom", VColBtn, actual ? "Fit" : "100%", VColBtnH);
  button(l.Quality, "quality", VColBtn, m.CurrentPreset().Name, VColBtnH);
  button(l.Files, "files", m.FilesOpen() ? VColOn : VColBtn, "Files", VColOnH);
  button(l.Kbd, "kbd", m.Keyboard() ? VColOn : VColBtn,
         m.Keyboard() ? "Keyboard on" : "Keyboard off", VColOnH);
  button(l.Stop, "stop", VColStop, "Disconnect", VColStopH);
}

// A press wins over a hover. The id must be the one the model reports from Pressed and Hover, or
// the button never changes its face.
void Painter::button(ui::Rect r, std::string_view id, ui::Color face, std::string_view label,
                     ui::Color hot) {
  if (id == m.Pressed()) {
    face = ui::Mix(face, 0, 0.2);
  } else if (id == m.Hover()) {
    // An ordinary face turns to VColBtnH whatever hot says. So Files hovers to VColBtnH while off,
    // and to its hot colour VColOnH only while on.
    face = face == VColBtn ? VColBtnH : hot;
  }
  c.RoundRect(r, s(4), face, face);
  c.Text(label, r, FontMicro, VColInk, ui::AlignCenter);
}

void Painter::panel(const ViewerLayout& l) {
  const ui::Rect& p = l.Panel;
  c.Fill(p, VColBar);
  c.Fill({p.X, p.Y, 1, p.H}, VColLine);
  button(l.PanelUp, "up", VColBtn, "Up", VColBtnH);
  RemoteSession& sess = m.Session();
  std::string path = sess.Path();
  c.Text(path.empty() ? "This PC" : path, l.PanelPath, FontDetail, VColMuted, ui::AlignLeft);

  const ui::Rect& list = l.PanelList;
  if (sess.Files()) {
    const std::vector<FileRow> rows = m.Rows();
    const int scroll = m.Scroll(l);
    const int n = static_cast<int>(rows.size());
    const int slots = static_cast<int>(l.PanelRows.size());
    if (rows.empty())
      c.Text("This folder is empty", {list.X, list.Y, list.W, s(RowHeight)}, FontDetail, VColMuted,
             ui::AlignLeft);
    // Stops at the last slot or the last row, whichever comes first. The id carries the index in
    // the whole list, not the slot: scrolled by 5, slot 0 is "row5".
    for (int i = 0; i < slots && i + scroll < n; ++i)
      row(l.PanelRows[static_cast<size_t>(i)], "row" + std::to_string(i + scroll),
          rows[static_cast<size_t>(i + scroll)]);
    if (n > slots && slots > 0) {
      // The minimum keeps the thumb visible in long lists: 17 slots of 1000 rows in a list 444
      // high would give only 7 pixels.
      const int thumb = std::max(s(24), slots * list.H / n);
      // n > slots keeps the divisor above zero. With 40 rows, 17 slots and a height of 444 the
      // thumb is 188 high; it moves 256 pixels down as scroll goes from 0 to 23, ending flush with
      // the list's foot.
      const int top = list.Y + (list.H - thumb) * scroll / (n - slots);
      c.Fill({list.X + list.W - s(3), top, s(3), thumb}, VColLine);
    }
  } else {
    c.TextWrapped(m.IsLive() ? "The remote machine has not offered file access."
                             : "Waiting for the connection\u2026",
                  {list.X, list.Y, list.W, s(48)}, FontDetail, VColMuted);
  }
  transfers(l);
  button(l.PanelSend, "send", VColBtn, "Send files\u2026", VColBtnH);
  button(l.PanelSendDir, "sendDir", VColBtn, "Send folder\u2026", VColBtnH);
}

void Painter::row(ui::Rect r, const std::string& id, const FileRow& f) {
  if (id == m.Hover()) c.RoundRect(r, s(4), VColBtn, VColBtn);
  const ui::Color col = f.Dir ? VColInk : VColMuted;
  c.Text(f.Dir ? "\u25b8" : "\u00b7", {r.X + s(6), r.Y, s(12), r.H}, FontDetail, col,
         ui::AlignLeft);
  // Width kept clear for the size at the right; a folder has none and gives that room to its name.
  int sw = 0;
  if (!f.Dir) {
    const std::string size = HumanSize(f.Size);
    c.Text(size, {r.X, r.Y, r.W - s(6), r.H}, FontDetail, VColMuted, ui::AlignRight);
    // The 10 units are the right margin of 6 and a gap of 4 after the name.
    sw = c.Measure(size, FontDetail).first + s(10);
  }
  c.Text(f.Name, {r.X + s(22), r.Y, r.W - s(22) - sw, r.H}, FontDetail, col, ui::AlignLeft);
}

void Painter::transfers(const ViewerLayout& l) {
  const ui::Rect& x = l.PanelXfer;
  c.HLine(x.X, x.Y, x.W, 1, VColLine);
  c.Text("TRANSFERS", {x.X, x.Y + s(2), x.W, s(16)}, FontEyebrow, VColMuted, ui::AlignLeft);
  const std::vector<viewer::Transfer> list = m.Session().Transfers();
  if (list.empty()) {
    // Needs a layout with at least one transfer row.
    c.Text("Nothing sent or received yet", l.XferRows[0], FontDetail, VColMuted, ui::AlignLeft);
    return;
  }
  // Transfers beyond the last row are not drawn.
  for (size_t i = 0; i < list.size() && i < l.XferRows.size(); ++i) {
    const viewer::Transfer& t = list[i];
    const ui::Rect& r = l.XferRows[i];
    const bool failed = t.State == viewer::TransferStateFailed;
    c.Text((t.Dir == viewer::DirectionOutgoing ? "\u2191  " : "\u2193  ") + t.Name,
           {r.X, r.Y, r.W, s(16)}, FontDetail, failed ? VColBad : VColInk, ui::AlignLeft);
    const ui::Rect below{r.X, r.Y + s(15), r.W, s(15)};
    switch (t.State) {
      case viewer::TransferStateRunning: {
        c.Text(HumanSize(t.Moved) + " of " + HumanSize(t.Size), {r.X, r.Y, r.W, s(16)}, FontDetail,
               VColMuted, ui::AlignRight);
        c.Fill({r.X, r.Y + s(20), r.W, s(3)}, VColLine);
        // An unknown or zero size leaves the empty track and avoids a division by zero.
        if (t.Size > 0) {
          const int64_t done = std::max<int64_t>(0, t.Moved);
          // Computed in double, so a huge byte count cannot overflow the product, and capped at
          // the row's width if more was moved than announced. 1024 of 4096 in a row 300 wide fills
          // 75.
          const int w = static_cast<int>(std::min<int64_t>(
              r.W, static_cast<int64_t>(static_cast<double>(r.W) * done / t.Size)));
          c.Fill({r.X, r.Y + s(20), w, s(3)}, VColOn);
        }
        break;
      }
      case viewer::TransferStateComplete:
        c.Text(HumanSize(t.Size) + "  \u00b7  " + t.Detail, below, FontDetail, VColMuted,
               ui::AlignLeft);
        break;
      case viewer::TransferStateFailed:
        c.Text(t.Detail, below, FontDetail, VColMuted, ui::AlignLeft);
        break;
    }
  }
}

}  // namespace

void PaintViewer(ui::Canvas& c, ui::Rect b, ViewerModel& m) {
  Painter(c, m).Paint(b);
}

// Only the dialling text uses id and only the failed one uses detail; other phases ignore them.
StatusText StatusFor(viewer::Phase p, const std::string& detail, std::string_view id) {
  switch (p) {
    case viewer::PhaseDialling:
      return {"Connecting\u2026", VColInk, "Reaching the machine with ID " + GroupedID(id) + "."};
    case viewer::PhaseAwaitingConsent:
      return {"Waiting for permission", VColWarn,
              "The person at that machine has been asked to approve this session. Nothing is "
              "captured until they do."};
    case viewer::PhaseNegotiating:
      return {"Permission granted", VColInk, "Setting up the screen connection\u2026"};
    case viewer::PhaseDeclined:
      return {"Session declined", VColBad,
              "The person at that machine did not approve the session, or the request timed "
              "out."};
    case viewer::PhaseFailed:
      // A session that was up and then lost its connection did connect.
      if (detail == viewer::TextPeerLost) return {"Connection lost", VColBad, detail};
      return {"Could not connect", VColBad, detail};
    case viewer::PhaseClosed:
      return {"Session ended", VColInk, "The connection to that machine has closed."};
    default:
      return {};
  }
}

std::string BarFigures(const viewer::Stats& s, double rateKB, double rateFPS, int screenW,
                       bool fit) {
  std::string out = fmt::format("{} \u00d7 {}  \u00b7  {:.0f} KB/s  \u00b7  {:.0f} fps", s.RemoteW,
                                s.RemoteH, rateKB, rateFPS);
  if (fit && s.RemoteW > 0) {
    // Widened before multiplying, and the division rounds down: 1100 * 100 / 1920 gives 57.
    const int pct = static_cast<int>(static_cast<int64_t>(screenW) * 100 / s.RemoteW);
    // Nothing is added below 1% or from full size upwards.
    if (pct >= 1 && pct <= 99) out += fmt::format("  \u00b7  shown at {}%", pct);
  }
  // Relayed counts only once the path is known.
  if (s.PathKnown && s.Relayed) out += "  \u00b7  relayed";
  return out;
}

}  // namespace app
