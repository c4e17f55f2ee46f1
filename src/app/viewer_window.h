// The remote-screen windows of a technician: each a top-level window of its
// own with one viewer session, opened from the main window (or the command
// line) and gone when the technician closes it. Closing one never ends the
// program; closing it always closes its session.
//
// UI thread only. Each window is the executor of its session's callbacks, so
// they reach the window's model on the UI thread, in order, and none arrives
// once the window has closed its session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sequence.h"

namespace ui {
class Window;
}

namespace app {

class ViewerWindow;
class ViewerModel;

class ViewerWindows {
 public:
  // clock: the sessions' and the bar's time. Needs ui::SetDPIAware first.
  explicit ViewerWindows(base::Clock& clock);
  // Closes every window still open and waits for their sessions to end.
  ~ViewerWindows();
  ViewerWindows(const ViewerWindows&) = delete;
  ViewerWindows& operator=(const ViewerWindows&) = delete;

  // Opens a window for the machine with number id and starts dialling it;
  // returns at once. A window that cannot be created is returned as the
  // error, and no session is started.
  base::Status Open(const std::string& server, const std::string& id, const std::string& password,
                    const std::string& name);
  // Windows still open.
  size_t Count() const;
  // The toolkit window and the model of the i-th window still open, in the
  // order they were opened (i < Count()): for tests.
  ui::Window& WindowAt(size_t i) const;
  ViewerModel& ModelAt(size_t i) const;

 private:
  friend class ViewerWindow;
  // A window's end: its session has been closed; the rest is let go later.
  void closed(ViewerWindow* w);
  // Lets go of the closed windows and hands their sessions to the reaper.
  void reap();
  void reapLater();

  base::Clock& clock;
  std::vector<std::unique_ptr<ViewerWindow>> open;
  // Closed, waiting for the loop to let them go.
  std::vector<std::unique_ptr<ViewerWindow>> gone;
  // False once the registry is gone, for the loop's pending reaps.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Ends the closed windows' sessions off the UI thread: a session's end
  // waits for its peer connection and transfers.
  base::Sequence reaper{"viewer-reaper"};
};

}  // namespace app
