/*
 * Works out the window from the outside in: header and footer, the two columns between them, then
 * the consent card and the arrival bar. Lengths are written for 96 DPI and scaled by s, while the
 * rest comes from the client size. Several rectangles are placed from ones set earlier, such as
 * Footer, LeftCol and ConsentAllow, so the order of the assignments matters.
 */
#include "app/layout.h"

#include "app/feed.h"

namespace app {

MainLayout LayoutMain(ui::Rect b, int dpi, int recents) {
  // Whole-number division drops the fraction: at 144 DPI, s(30) is 45 and s(1) is 1.
  auto s = [dpi](int n) { return n * dpi / 96; };
  // Only the size of b is read; the result is relative to a client area starting at 0, 0.
  const int W = b.W, H = b.H;
  const int hH = s(58), fH = s(30), aH = s(46);
  // The divider stands at 58 percent of the width: 880 * 58 / 100 is 510.
  const int half = W * 58 / 100, bodyH = H - hH - fH, top = hH + s(30);
  MainLayout l;
  l.Header = {0, 0, W, hH};
  l.Footer = {0, H - fH, W, fH};
  l.Stop = {W - s(20) - s(92), (hH - s(30)) / 2, s(92), s(30)};
  // Rules are a plain 1 pixel thick, not scaled, so they stay hairlines at higher DPI.
  l.Divider = {half, hH + s(26), 1, bodyH - s(52)};
  l.LeftCol = {s(32), top, half - s(32) - s(26), bodyH - s(60)};
  l.RightCol = {half + s(32), top, W - half - s(32) - s(32), bodyH - s(60)};

  const int lx = l.LeftCol.X, lw = l.LeftCol.W;
  l.LeftEyebrow = {lx, top, lw, s(16)};
  l.IDLabel = {lx, top + s(38), lw, s(16)};
  l.IDText = {lx, top + s(56), lw, s(64)};
  l.IDRule = {lx, top + s(126), s(330), 1};
  l.CopyID = {lx + lw - s(62), top + s(74), s(62), s(26)};
  l.LeftSep = {lx, top + s(158), lw, 1};
  l.Hint = {lx, top + s(176), lw, s(76)};
  l.FilesEyebrow = {lx, top + s(272), lw - s(112) - s(10), s(16)};
  l.ShareClip = {lx + lw - s(112), top + s(268), s(112), s(24)};
  l.FilesSummary = {lx, top + s(294), lw, s(18)};
  l.FilesIdle = {lx, top + s(294), lw, s(56)};
  // The step is scaled before it is multiplied, so the rows are evenly spaced at any DPI.
  for (int i = 0; i < static_cast<int>(FeedRows); ++i)
    l.FilesRows.push_back({lx, top + s(320) + i * s(26), lw, s(22)});
  // Measured up from the footer and clear of the arrival bar: 580 - 46 - 24 is 510, and its 18
  // pixels end 6 above the bar.
  l.FilesPath = {lx, l.Footer.Y - aH - s(24), lw, s(18)};

  const int rx = l.RightCol.X, rw = l.RightCol.W;
  l.RightEyebrow = {rx, top, rw, s(16)};
  l.NameLabel = {rx, top + s(34), rw, s(16)};
  l.FieldName = {rx, top + s(52), rw, s(42)};
  l.FieldIDLabel = {rx, top + s(106), rw, s(16)};
  l.FieldID = {rx, top + s(124), rw, s(42)};
  l.Connect = {rx, top + s(182), rw, s(44)};
  l.RecentEyebrow = {rx, top + s(246), rw, s(16)};
  for (int i = 0; i < recents; ++i)
    l.RecentRows.push_back({rx, top + s(268) + i * s(32), rw, s(28)});

  const int cw = s(520), ch = s(312), cx = (W - cw) / 2, cy = (H - ch) / 2, pad = s(34);
  // The buttons hang from the card's bottom edge: 149 + 312 - 34 - 42 is 385.
  const int iw = cw - 2 * pad, by = cy + ch - pad - s(42);
  l.ConsentCard = {cx, cy, cw, ch};
  l.ConsentEyebrow = {cx + pad, cy + pad, iw, s(16)};
  l.ConsentHeadline = {cx + pad, cy + pad + s(30), iw, s(64)};
  l.ConsentBody = {cx + pad, cy + pad + s(100), iw, s(68)};
  l.ConsentCount = {cx + pad, cy + pad + s(174), iw, s(18)};
  l.ConsentAllow = {cx + cw - pad - s(132), by, s(132), s(42)};
  // Placed leftwards from Allow, 12 units apart: 534 - 12 - 112 is 410.
  l.ConsentDecline = {l.ConsentAllow.X - s(12) - s(112), by, s(112), s(42)};

  l.ArrivalBar = {0, l.Footer.Y - aH, W, aH};
  // Centres the 30-unit buttons in the bar: 534 + (46 - 30) / 2 is 542.
  const int ay = l.ArrivalBar.Y + (aH - s(30)) / 2;
  l.ArrivalHide = {W - s(22) - s(92), ay, s(92), s(30)};
  l.ArrivalSave = {l.ArrivalHide.X - s(10) - s(112), ay, s(112), s(30)};
  return l;
}

}  // namespace app
