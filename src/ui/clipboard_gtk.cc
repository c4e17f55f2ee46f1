// The CLIPBOARD selection: text both ways, a probe for file lists, and file
// lists offered for pasting in file managers. GTK allows all of it only on
// the UI thread, so calls from other threads are carried there.

#include <memory>

#include "base/strings.h"
#include "ui/ui_gtk.h"

namespace ui {
namespace {

constexpr const char* uriListTarget = "text/uri-list";
constexpr const char* gnomeFilesTarget = "x-special/gnome-copied-files";

GtkClipboard* clipboard() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// A file list on offer; owned by GTK's clipboard until someone else takes it.
struct FileOffer {
  std::string uriList;      // text/uri-list: one URI per line, CRLF endings
  std::string gnomeCopied;  // "copy", then one URI per line
};

enum TargetInfo : guint { InfoGnome = 0, InfoUriList = 1 };

void serveFiles(GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
  const auto* offer = static_cast<const FileOffer*>(data);
  const std::string& s = info == InfoGnome ? offer->gnomeCopied : offer->uriList;
  gtk_selection_data_set(sel, gtk_selection_data_get_target(sel), 8,
                         reinterpret_cast<const guchar*>(s.data()), static_cast<gint>(s.size()));
}

void dropFiles(GtkClipboard*, gpointer data) {
  delete static_cast<FileOffer*>(data);
}

}  // namespace

base::Status SetClipboard(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return base::Fail("set clipboard: the text holds a zero character");
  }
  const std::string t = internal::ValidText(text);
  auto st = internal::CallOnUI(
      [&] { gtk_clipboard_set_text(clipboard(), t.data(), static_cast<gint>(t.size())); });
  if (!st) return base::Fail(base::Wrap(st.error(), "set clipboard"));
  return {};
}

base::Result<std::string> ClipboardText() {
  std::string out;
  auto st = internal::CallOnUI([&] {
    GdkAtom* targets = nullptr;
    gint n = 0;
    if (!gtk_clipboard_wait_for_targets(clipboard(), &targets, &n)) return;  // empty clipboard
    const GdkAtom utf8 = gdk_atom_intern_static_string("UTF8_STRING");
    bool hasUtf8 = false;
    for (gint i = 0; i < n; i++)
      hasUtf8 = hasUtf8 || targets[i] == utf8;
    const bool hasText = gtk_targets_include_text(targets, n);
    g_free(targets);
    if (hasUtf8) {
      // UTF-8 text is taken as it stands: GTK's own text reading would turn
      // CRLF line ends into LF.
      if (GtkSelectionData* sel = gtk_clipboard_wait_for_contents(clipboard(), utf8)) {
        const auto* data = reinterpret_cast<const char*>(gtk_selection_data_get_data(sel));
        const gint len = gtk_selection_data_get_length(sel);
        if (data && len > 0) {
          std::string_view raw(data, static_cast<size_t>(len));
          out = internal::ValidText(raw.substr(0, raw.find('\0')));
        }
        gtk_selection_data_free(sel);
        return;
      }
    }
    if (!hasText) return;
    // Other text forms (STRING, COMPOUND_TEXT, text/plain), converted by GTK.
    if (gchar* s = gtk_clipboard_wait_for_text(clipboard())) {
      out = s;
      g_free(s);
    }
  });
  if (!st) return base::Fail(base::Wrap(st.error(), "read clipboard"));
  return out;
}

bool ClipboardHasFiles() {
  bool has = false;
  auto st = internal::CallOnUI([&] {
    GdkAtom* targets = nullptr;
    gint n = 0;
    if (!gtk_clipboard_wait_for_targets(clipboard(), &targets, &n)) return;
    const GdkAtom uriList = gdk_atom_intern_static_string(uriListTarget);
    const GdkAtom gnome = gdk_atom_intern_static_string(gnomeFilesTarget);
    for (gint i = 0; i < n; i++) {
      if (targets[i] == uriList || targets[i] == gnome) has = true;
    }
    g_free(targets);
  });
  return st && has;
}

base::Status SetClipboardFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  auto offer = std::make_unique<FileOffer>();
  offer->gnomeCopied = "copy";
  for (const std::string& p : paths) {
    if (p.find('\0') != std::string::npos) {
      return base::Fail(
          base::Wrapf(base::Error("the path holds a zero character"), "encode {}", base::Quote(p)));
    }
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, &err);
    if (!uri) {
      base::Error e(err ? err->message : "not an absolute path");
      if (err) g_error_free(err);
      return base::Fail(base::Wrapf(std::move(e), "encode {}", base::Quote(p)));
    }
    offer->uriList += uri;
    offer->uriList += "\r\n";
    offer->gnomeCopied += '\n';
    offer->gnomeCopied += uri;
    g_free(uri);
  }
  bool taken = false;
  auto st = internal::CallOnUI([&] {
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>(gnomeFilesTarget), 0, InfoGnome},
        {const_cast<gchar*>(uriListTarget), 0, InfoUriList},
    };
    FileOffer* o = offer.get();
    // GTK serves requests from the loop until another owner takes over, and
    // then frees the offer through dropFiles.
    taken = gtk_clipboard_set_with_data(clipboard(), targets, G_N_ELEMENTS(targets), serveFiles,
                                        dropFiles, o);
    if (taken) (void)offer.release();
  });
  if (!st) return base::Fail(base::Wrap(st.error(), "SetClipboardData"));
  if (!taken) return base::Fail("SetClipboardData: could not take the clipboard");
  return {};
}

}  // namespace ui
