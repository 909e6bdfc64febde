// A small URL parser with the rules the network settings and the
// PostgreSQL URL need: scheme, user information, host and port, path,
// query and fragment, with percent-escapes checked. Stateless and
// thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quorlant::config {

struct URL {
  std::string Scheme;    // lower-cased
  std::string Opaque;    // "scheme:opaque" forms such as "host.example:8080"
  bool HasUser = false;  // an "@" was present, even with empty user information
  std::string UserInfo;  // as written (escaped)
  std::string Host;      // host or host:port, IPv6 literals in brackets
  std::string Path;      // unescaped
  std::string RawQuery;  // without "?"
  bool ForceQuery = false;  // a lone trailing "?"
  std::string Fragment;  // unescaped

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // Port digits after the host, or "".
  std::string Port() const;
};

// Parses an absolute or relative URL. Errors read `parse "<text>": <reason>`.
util::Result<URL> ParseURL(std::string_view raw);

// Query strings: "a=1&b=x+y". Pairs that do not decode (or hold ";") are
// dropped, as are empty pairs. Keys keep their values in order.
std::vector<std::pair<std::string, std::vector<std::string>>> ParseQuery(std::string_view query);
// Encodes pairs sorted by key: "a=1&b=x+y".
std::string EncodeQuery(std::vector<std::pair<std::string, std::vector<std::string>>> query);
// Form escaping: letters, digits and "-_.~" kept, space as "+", else %XX.
std::string QueryEscape(std::string_view s);

}  // namespace quorlant::config
