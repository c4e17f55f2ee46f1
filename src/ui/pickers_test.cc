// The choosers on a private Xvfb, answered with xdotool from a helper thread
// while the dialog runs the loop.

#include "ui/pickers.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "ui/test_display.h"
#include "ui/ui_gtk.h"

namespace ui {
namespace {

namespace fs = std::filesystem;
using testing::RunCommand;

// The toplevel whose title starts with title, or nullptr. UI thread.
GtkWindow* findDialog(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* it = tops; it; it = it->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
    if (t && std::string_view(t).starts_with(title)) found = GTK_WINDOW(it->data);
  }
  g_list_free(tops);
  return found;
}

// The dialog is on screen and GTK has handled its gaining the keyboard focus.
bool dialogHasFocus(GtkWindow* w) {
  return gtk_widget_get_mapped(GTK_WIDGET(w)) && gtk_window_is_active(w);
}

// The chooser's location entry is up and takes the keys.
bool entryHasFocus(GtkWindow* w) {
  GtkWidget* f = gtk_window_get_focus(w);
  return dialogHasFocus(w) && f && GTK_IS_ENTRY(f) && gtk_widget_get_realized(f) &&
         gtk_widget_has_focus(f);
}

class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = testing::StartDisplay();
    ASSERT_TRUE(display) << display.error().Message();
    ASSERT_TRUE(SetDPIAware());
    auto w = NewWindow("picker owner", "BrenvoTest", 200, 150);
    ASSERT_TRUE(w);
    win = std::move(*w);
    win->QuitOnDestroy = false;
    win->OnPaint = [](Canvas& c, Rect r) { c.Fill(r, 0xFFFFFF); };
    win->Show();
    char tmpl[] = "/tmp/brenvo-pick-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // What the helper thread and the dialog's loop share; the loop may still
  // hold it after the test.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;     // the awaited state was seen
    bool answered = false;  // the dialog has returned
  };

  struct Step {
    std::vector<std::string> Xdotool;  // arguments
    // When set, the state of the dialog these keys lead to, awaited before
    // the next step.
    std::function<bool(GtkWindow*)> Until = nullptr;
  };

  // Tells the helper thread that the dialog has returned.
  void Answered() {
    std::lock_guard lock(shared->mu);
    shared->answered = true;
    shared->cv.notify_all();
  }

  // Waits until until(dialog) holds for the dialog titled title. It is
  // checked on the UI thread whenever the loop has nothing more urgent to do,
  // so input, layout and drawing before it have all been handled. False when
  // the dialog returned first.
  bool awaitDialog(const std::string& title, std::function<bool(GtkWindow*)> until) {
    // GLib's lock orders the hand-over of the check to the UI thread; the
    // flag makes that order visible to the race checker too.
    struct Check {
      std::shared_ptr<Shared> shared;
      std::string title;
      std::function<bool(GtkWindow*)> until;
      std::atomic<bool> published{false};
    };
    {
      std::lock_guard lock(shared->mu);
      shared->ready = false;
    }
    auto* check = new Check{shared, title, std::move(until)};
    check->published.store(true, std::memory_order_release);
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Check*>(p);
          if (!c->published.load(std::memory_order_acquire)) return G_SOURCE_CONTINUE;
          std::lock_guard lock(c->shared->mu);
          if (c->shared->answered) return G_SOURCE_REMOVE;
          GtkWindow* dlg = findDialog(c->title);
          if (!dlg || !c->until(dlg)) return G_SOURCE_CONTINUE;
          c->shared->ready = true;
          c->shared->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        check, [](gpointer p) { delete static_cast<Check*>(p); });
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->ready || shared->answered; });
    return shared->ready;
  }

  bool isAnswered() {
    std::lock_guard lock(shared->mu);
    return shared->answered;
  }

  // Answers the dialog titled title, from another thread: waits for it to
  // show, gives it the focus and waits until GTK has taken that in, sends
  // the steps, then presses finalKey until the dialog has returned. Should
  // that never happen, Escape closes it, so a failing test ends instead of
  // hanging.
  std::thread answer(const std::string& title, std::vector<Step> steps, std::string finalKey) {
    shared = std::make_shared<Shared>();
    return std::thread([this, title, steps, finalKey] {
      auto xdotool = [](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return RunCommand(args, {}, std::chrono::seconds(20), false);
      };
      auto found = xdotool({"search", "--sync", "--onlyvisible", "--name", title});
      const std::string id = found.Out.substr(0, found.Out.find('\n'));
      if (!id.empty()) {
        xdotool({"windowfocus", "--sync", id});
        // Keys sent before GTK has realised the dialog and taken in the
        // focus are lost or land on a widget that cannot take them.
        bool ready = awaitDialog(title, dialogHasFocus);
        for (size_t i = 0; ready && i < steps.size(); ++i) {
          xdotool(steps[i].Xdotool);
          if (steps[i].Until) ready = awaitDialog(title, steps[i].Until);
        }
      }
      // The chooser ignores Enter while it still looks the typed path up.
      for (int i = 0; i < 50 && !isAnswered(); i++) {
        xdotool({"key", finalKey});
        xdotool({"sleep", "0.2"});
      }
      for (int i = 0; i < 50 && !isAnswered(); i++) {
        xdotool({"key", "Escape"});
        xdotool({"sleep", "0.2"});
      }
    });
  }

  std::unique_ptr<Window> win;
  std::string dir;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

TEST_F(PickerTest, CancelGivesAnEmptyResult) {
  auto t = answer("Cancel me files", {}, "Escape");
  auto files = PickFiles(*win, "Cancel me files");
  Answered();
  t.join();
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_TRUE(files->empty());

  auto t2 = answer("Cancel me folder", {}, "Escape");
  auto folder = PickFolder(*win, "Cancel me folder");
  Answered();
  t2.join();
  ASSERT_TRUE(folder) << folder.error().Message();
  EXPECT_EQ(*folder, "");
}

TEST_F(PickerTest, ATypedFileIsChosen) {
  const std::string name = "report.txt";
  const std::string file = dir + "/" + name;
  std::ofstream(file) << "x";
  // The chooser opens in the working folder and the name alone is typed. A
  // whole path has the entry list every folder on its way, /tmp among them,
  // and GTK leaks completions of a listing still arriving as the dialog ends.
  GSettings* chooser = g_settings_new("org.gtk.Settings.FileChooser");
  g_settings_set_string(chooser, "startup-mode", "cwd");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  auto entryHolds = [name](GtkWindow* w) {
    GtkWidget* f = gtk_window_get_focus(w);
    return entryHasFocus(w) && std::string_view(gtk_entry_get_text(GTK_ENTRY(f))) == name;
  };
  auto t =
      answer("Choose files to send",
             {{{"key", "ctrl+l"}, entryHasFocus}, {{"type", "--delay", "10", name}, entryHolds}},
             "Return");
  auto files = PickFiles(*win, "Choose files to send to the remote machine");
  Answered();
  t.join();
  fs::current_path(cwd);
  g_settings_reset(chooser, "startup-mode");
  g_object_unref(chooser);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(*files, std::vector<std::string>{file});
}

TEST_F(PickerTest, TitlesMustBeText) {
  auto files = PickFiles(*win, std::string("a\0b", 3));
  EXPECT_FALSE(files);
  auto folder = PickFolder(*win, std::string("a\0b", 3));
  EXPECT_FALSE(folder);
}

}  // namespace
}  // namespace ui
