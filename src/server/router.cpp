/*
 * Registers route patterns and finds the most specific one for a request's method and escaped
 * path. Handle parses each pattern once into an optional method, a list of literal, wildcard and
 * rest segments, and a prefix flag, and throws on malformed patterns. Find splits and unescapes
 * the request path, scores every route that matches and keeps the best score, then fills in the
 * wildcard values. Match and ServeHTTP both go through Find, which only reads routes_.
 */
#include "server/router.h"

#include <stdexcept>

namespace quorlant::server {

namespace {

// Drops one leading "/" and splits the rest at every "/", keeping empty pieces. So "/a//b/" gives
// ["a", "", "b", ""], and both "" and "/" give one empty segment.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A segment whose escapes cannot be decoded is matched as written rather than rejected.
std::string Decode(std::string_view raw) {
  auto d = PathUnescape(raw);
  return d ? *d : std::string(raw);
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler) {
  Route route;
  route.pattern = std::string(pattern);
  route.handler = std::move(handler);
  std::string_view path = pattern;
  // Text before the first space is the method. A pattern with no space answers every method.
  const size_t space = pattern.find(' ');
  if (space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
  }
  if (path.empty() || path.front() != '/') {
    throw std::invalid_argument("route pattern must begin with a path: " + route.pattern);
  }
  // A trailing "/" marks a prefix pattern. For "/" this leaves an empty path with no segments,
  // which matches every request.
  if (path.back() == '/') {
    route.prefix = true;
    path.remove_suffix(1);
  }
  if (!path.empty()) {
    const auto parts = SplitPath(path);
    for (size_t i = 0; i < parts.size(); i++) {
      std::string_view p = parts[i];
      if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
        std::string_view name = p.substr(1, p.size() - 2);
        // At least one character must come before "...". So "{...}" is a plain wildcard named
        // "...".
        if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
          // A rest wildcard must be the last segment and cannot be followed by the prefix "/", as
          // in "/a/{rest...}/".
          if (i + 1 != parts.size() || route.prefix) {
            throw std::invalid_argument("{name...} must end the pattern: " + route.pattern);
          }
          route.segments.push_back({Segment::kRest, std::string(name.substr(0, name.size() - 3))});
        } else {
          route.segments.push_back({Segment::kWildcard, std::string(name)});
        }
      } else if (p.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("a wildcard must be a whole segment: " + route.pattern);
      } else {
        route.segments.push_back({Segment::kLiteral, std::string(p)});
      }
    }
  }
  routes_.push_back(std::move(route));
}

const Router::Route* Router::Find(
    std::string_view method, std::string_view raw_path,
    std::vector<std::pair<std::string, std::string>>* values) const {
  // Splitting happens before unescaping, so "%2F" turns into "/" inside its segment without
  // creating a new one.
  const auto segs = SplitPath(raw_path);
  std::vector<std::string> decoded;
  decoded.reserve(segs.size());
  for (auto s : segs) decoded.push_back(Decode(s));

  const Route* best = nullptr;
  std::vector<int> best_rank, rank;
  for (const Route& route : routes_) {
    // A route without a method serves any method, and a GET route also serves HEAD.
    if (!route.method.empty() && route.method != method &&
        !(route.method == "GET" && method == "HEAD")) {
      continue;
    }
    // rank[i]: how the route matched segment i: 3 literal, 2 wildcard,
    // 1 rest wildcard, 0 below a prefix pattern. Then exactness and method.
    rank.assign(decoded.size() + 2, 0);
    bool ok = true;
    size_t i = 0;
    for (; i < route.segments.size() && ok; i++) {
      const Segment& seg = route.segments[i];
      if (seg.kind == Segment::kRest) {
        // A rest wildcard takes every remaining segment, zero included, and ends the walk.
        for (size_t j = i; j < decoded.size(); j++) rank[j] = 1;
        i = decoded.size();
        break;
      }
      // The request path ran out before the pattern's segments did.
      if (i >= decoded.size()) {
        ok = false;
        break;
      }
      if (seg.kind == Segment::kLiteral) {
        ok = seg.text == decoded[i];
        rank[i] = 3;
      } else {
        ok = !decoded[i].empty();  // a wildcard needs a segment ("/x/" is not "/x/{id}")
        rank[i] = 2;
      }
    }
    if (!ok) continue;
    const bool rest = !route.segments.empty() && route.segments.back().kind == Segment::kRest;
    // A prefix route needs more segments than it has. "/static/" has one segment, so "/static" is
    // refused, while "/static/" (["static", ""]) and "/static/app.js" match.
    if (route.prefix) {
      // "/x/" matches "/x/..." (at least one more segment, possibly empty).
      if (decoded.size() <= route.segments.size() && !route.segments.empty()) continue;
    } else if (!rest && decoded.size() != route.segments.size()) {
      continue;
    } else if (rest && decoded.size() < route.segments.size()) {
      continue;
    }
    // Rank vectors are compared lexicographically. For POST "/api/v1/sessions/upload", the literal
    // "upload" scores 3 at index 3 against the wildcard's 2 and wins. The last two entries break
    // ties by exactness, then by method.
    rank[decoded.size()] = route.prefix ? 0 : 1;
    rank[decoded.size() + 1] = route.method.empty() ? 0 : 1;
    // Strict ">" keeps the route registered first when two routes score the same.
    if (best == nullptr || rank > best_rank) {
      best = &route;
      best_rank = rank;
    }
  }
  if (best != nullptr && values != nullptr) {
    values->clear();
    for (size_t k = 0; k < best->segments.size(); k++) {
      const Segment& seg = best->segments[k];
      if (seg.kind == Segment::kWildcard) {
        values->emplace_back(seg.text, decoded[k]);
      } else if (seg.kind == Segment::kRest) {
        // The rest value rejoins the unescaped segments with "/", so "/files/a/b%20c" gives "a/b
        // c".
        std::string joined;
        for (size_t j = k; j < decoded.size(); j++) {
          if (j > k) joined += '/';
          joined += decoded[j];
        }
        values->emplace_back(seg.text, joined);
      }
    }
  }
  return best;
}

std::string Router::Match(std::string_view method, std::string_view raw_path,
                          std::vector<std::pair<std::string, std::string>>* values) const {
  const Route* r = Find(method, raw_path, values);
  return r == nullptr ? "" : r->pattern;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  // Wildcard values are stored on the request before its handler runs.
  const Route* route = Find(r.method, r.raw_path, &r.path_values);
  if (route == nullptr) {
    // No matching route answers 404, including a path that some route matches under a different
    // method.
    HttpError(w, "404 page not found", 404);
    return;
  }
  route->handler(w, r);
}

}  // namespace quorlant::server
