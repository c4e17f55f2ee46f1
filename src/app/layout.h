// The main window's geometry: every rectangle of the window, in device
// pixels, from the client size and the DPI. Recomputed for every paint and
// every hit test, so nothing goes stale across resizes and DPI changes.
#pragma once

#include <vector>

#include "ui/canvas.h"

namespace app {

// The main window's logical size, which is also its minimum.
inline constexpr int MainWidth = 880;
inline constexpr int MainHeight = 610;

struct MainLayout {
  ui::Rect Header, Stop, Divider, LeftCol, RightCol;
  // THIS DESK
  ui::Rect LeftEyebrow, IDLabel, IDText, IDRule, CopyID, LeftSep, Hint;
  ui::Rect FilesEyebrow, ShareClip, FilesSummary, FilesIdle;
  std::vector<ui::Rect> FilesRows;  // FeedRows of them
  ui::Rect FilesPath;
  // HELP SOMEONE ELSE
  ui::Rect RightEyebrow, NameLabel, FieldName, FieldIDLabel, FieldID, Connect, RecentEyebrow;
  std::vector<ui::Rect> RecentRows;  // one per remembered connection
  // The consent card, centred over the whole window.
  ui::Rect ConsentCard, ConsentEyebrow, ConsentHeadline, ConsentBody, ConsentCount, ConsentAllow,
      ConsentDecline;
  ui::Rect Footer;
  // The bar of received files, above the footer.
  ui::Rect ArrivalBar, ArrivalSave, ArrivalHide;
};

// b: the client area; dpi: the window's; recents: rows of the RECENT list.
MainLayout LayoutMain(ui::Rect b, int dpi, int recents);

}  // namespace app
