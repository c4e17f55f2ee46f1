/*
 * Turns a message into a line on standard error first and a GTK dialog second, so the text is out
 * even when no display can be opened.
 */
#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>

#include "app/fatal.h"
#include "base/strings.h"

namespace app {

std::string OneLine(std::string_view message) {
  std::string out;
  bool feed = false;
  for (char ch : message) {
    if (ch == '\n' || ch == '\r') {
      feed = true;
      continue;
    }
    // The blank waits for a further character, so feeds at either end vanish: "\nplain" gives
    // "plain".
    if (feed && !out.empty()) out += ' ';
    feed = false;
    out += ch;
  }
  return out;
}

bool ShowErrorDialog(std::string_view message) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  std::string text(message);
  // GTK takes text as UTF-8, so a message with other bytes goes through base::Quote first.
  if (!base::IsValidUtf8(text)) text = base::Quote(text);
  // Passed as an argument of "%s", so a percent sign in the message is shown as it stands.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "BrenvoConnect");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return true;
}

void Fatal(std::string_view message) {
  std::string line = "brenvo: " + OneLine(message) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  ShowErrorDialog(message);
  std::exit(1);
}

}  // namespace app
