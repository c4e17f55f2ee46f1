// The technician's web page served beside the WebSocket endpoint, and the
// check of where a browser's WebSocket connection comes from.
//
// Pure: no sockets. The listener asks Site what to answer a GET or HEAD with
// and asks OriginAllowed before it upgrades a connection.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/web_files.h"

namespace signal_server::web {

struct Reply {
  int Status = 404;       // 200, 304 or 404
  std::string_view Body;  // empty for 304 and 404
  // Every header of the reply except Content-Length, Server and Connection.
  std::vector<std::pair<std::string, std::string>> Headers;
};

class Site {
 public:
  // files: the page's files by path. wsPath: the WebSocket endpoint's path,
  // written into index.html's <meta name="brenvo-ws"> so the page dials it.
  // tls: the connection is TLS here (adds Strict-Transport-Security).
  Site(std::span<const EmbeddedFile> files, std::string_view wsPath, bool tls);

  // The reply to a GET or HEAD of target (the query is ignored; "/" is
  // "/index.html"). ifNoneMatch: the request's If-None-Match, for a 304.
  // nullopt when the path is not one of the page's.
  std::optional<Reply> Get(std::string_view target, std::string_view ifNoneMatch) const;

 private:
  struct File {
    std::string Path;
    std::string Body;
    std::string ContentType;
    std::string ETag;  // quoted, from the content: a new version never matches an old one
  };
  std::vector<File> files_;
  bool tls_ = false;
};

// "https://Help.Example.com:443" as "https://help.example.com": scheme and
// host lower-cased, the scheme's usual port left out. An error for anything
// that is not an http or https origin (a path, user information, "null").
base::Result<std::string> NormalizeOrigin(std::string_view origin);

// Whether a WebSocket upgrade whose Origin header is origin (nullopt: none
// sent, as by the program, which is not a browser) may proceed. A browser
// page may connect from the service's own origin, named by the request's
// Host header (https only when tls; either scheme behind a proxy that ends
// TLS), or from one of allowed (normalised origins).
bool OriginAllowed(std::optional<std::string_view> origin, std::string_view host, bool tls,
                   std::span<const std::string> allowed);

}  // namespace signal_server::web
