/*
 * Turns a connection state into a fixed lower-case word; the view points at a string literal, so
 * it stays valid for the whole run.
 */
#include "rtc/peer.h"

namespace peer {

std::string_view StateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::New:
      return "new";
    case ConnectionState::Connecting:
      return "connecting";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::Disconnected:
      return "disconnected";
    case ConnectionState::Failed:
      return "failed";
    case ConnectionState::Closed:
      return "closed";
  }
  // A value that matches no case still gets a printable name.
  return "unknown";
}

}  // namespace peer
