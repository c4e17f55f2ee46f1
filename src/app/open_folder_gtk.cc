/*
 * Turns a local path into a file URI and asks GIO to open it with the default handler, reporting a
 * failure of either step as an error Status.
 */
#include <gio/gio.h>

#include "app/open_folder.h"

namespace app {

base::Status OpenFolderInFileManager(const std::string& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (uri == nullptr) {
    base::Error e(err != nullptr ? err->message : "not an absolute path");
    g_clear_error(&err);
    return base::Fail(std::move(e));
  }
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  // Freed before the result is checked, so both outcomes release it.
  g_free(uri);
  if (!ok) {
    base::Error e(err != nullptr ? err->message : "no application opens folders");
    g_clear_error(&err);
    return base::Fail(std::move(e));
  }
  return {};
}

}  // namespace app
