// File and folder choosers on GtkFileChooserNative (the desktop portal's
// dialog where there is one, GTK's own otherwise).

#include "base/strings.h"
#include "ui/pickers.h"
#include "ui/ui_gtk.h"

namespace ui {
namespace {

// Runs a modal native chooser and returns what the user picked as path strings. Both pickers check
// the title and the thread first, build the dialog through one helper, run it in a nested main
// loop and drop it once the result is copied. Other event handlers can therefore run before a
// picker returns.
base::Status checkTitle(std::string_view title) {
  // GTK takes the title as a zero-terminated UTF-8 string, so a zero inside would cut it short.
  if (title.find('\0') != std::string_view::npos || !base::IsValidUtf8(title)) {
    return base::Fail(base::Errorf("file chooser title {}: not valid text", base::Quote(title)));
  }
  if (!internal::OnUIThread()) return base::Fail("file chooser: called off the UI thread");
  return {};
}

GtkFileChooserNative* makeChooser(Window& owner, const std::string& title,
                                  GtkFileChooserAction action) {
  // Without a native window for the owner, the dialog is made with no parent.
  GtkWidget* top = internal::NativeWindow::Of(owner).window;
  GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
      title.c_str(), top ? GTK_WINDOW(top) : nullptr, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dlg), TRUE);
  return dlg;
}

}  // namespace

base::Result<std::vector<std::string>> PickFiles(Window& owner, std::string_view title) {
  if (auto st = checkTitle(title); !st) return base::Fail(st.error());
  GtkFileChooserNative* dlg = makeChooser(owner, std::string(title), GTK_FILE_CHOOSER_ACTION_OPEN);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), TRUE);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), all);  // takes the filter
  std::vector<std::string> paths;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
    // The list and its strings both belong to the caller, so the paths are copied before
    // everything is freed.
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
    for (GSList* it = names; it; it = it->next) {
      paths.emplace_back(static_cast<const char*>(it->data));
    }
    g_slist_free_full(names, g_free);
  }
  g_object_unref(dlg);
  return paths;
}

base::Result<std::string> PickFolder(Window& owner, std::string_view title) {
  if (auto st = checkTitle(title); !st) return base::Fail(st.error());
  GtkFileChooserNative* dlg =
      makeChooser(owner, std::string(title), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg));
  // Stays an empty string, and a success, on any response but accept.
  base::Result<std::string> out = std::string();
  if (response == GTK_RESPONSE_ACCEPT) {
    // Null means the accepted choice has no local path.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
      out = std::string(name);
      g_free(name);
    } else {
      out = base::Fail("that item is not a folder on this computer");
    }
  }
  // A native dialog is not a widget that its parent destroys; this reference is the caller's to
  // drop.
  g_object_unref(dlg);
  return out;
}

}  // namespace ui
