// Router: method-qualified route patterns with path wildcards.
//
// A pattern is "[METHOD ]PATH". PATH is split at "/" into segments; each is
// a literal, a wildcard "{name}" matching exactly one non-empty segment, or, as the
// last segment, "{name...}" matching the rest of the path. A PATH that ends
// in "/" matches every path that begins with it ("/" matches every path).
// A pattern without a method answers every method; a GET pattern also
// answers HEAD.
//
// Of the patterns that match a request, the most specific wins: compared
// segment by segment, a literal beats a wildcard, a wildcard beats the rest
// of a prefix pattern; then an exact pattern beats a prefix pattern, and a
// pattern with a method beats one without. Matching happens on the escaped
// path, segment by segment, each segment unescaped, so an escaped "/"
// (%2F) stays inside its segment. Wildcard values are set on the request
// (Request::PathValue).
//
// A request that no pattern matches gets 404 "404 page not found"; the
// router never answers 405.
//
// Thread safety: register every route before serving; ServeHTTP may then be
// called from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace quorlant::server {

class Router {
 public:
  // Throws std::invalid_argument for a malformed pattern.
  void Handle(std::string_view pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The pattern text that would serve the request ("" when none), with the
  // wildcard values it would set.
  std::string Match(std::string_view method, std::string_view raw_path,
                    std::vector<std::pair<std::string, std::string>>* values = nullptr) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kWildcard, kRest } kind;
    std::string text;  // the literal, or the wildcard's name
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    bool prefix = false;  // PATH ended in "/"
    Handler handler;
  };

  const Route* Find(std::string_view method, std::string_view raw_path,
                    std::vector<std::pair<std::string, std::string>>* values) const;

  std::vector<Route> routes_;
};

}  // namespace quorlant::server
