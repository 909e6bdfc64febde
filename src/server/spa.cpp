// The web UI's files on every path that is not an API route.
#include <string>

#include "server/server.h"
#include "server/web_assets.h"
#include "util/strings.h"

namespace quorlant::server {

namespace {

// The next search starts after the inserted text, so a replacement that itself contains `from` is
// not matched again. Turning `href="/` into `href="/ui/` would otherwise loop forever.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The base path goes into attribute values of the page.
std::string HTMLEscape(std::string_view s) {
  // Escapes the five characters that could end or break a quoted attribute value; for example, a
  // base path `/a"b` becomes `/a&#34;b`.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void ServeFile(ResponseWriter& w, const WebAsset& file) {
  w.Header().Set("Content-Type", std::string(file.content_type));
  w.WriteHeader(200);
  w.Write(file.data);
}

}  // namespace

void Server::handleSPA(ResponseWriter& w, Request& r) {
  std::string path = r.path;
  // Removes one leading slash so the path matches the table's relative keys. The root "/" then
  // becomes "index.html".
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  if (auto file = spaFS->Find(path)) {
    // With a base path the index page must be rewritten, so it is never served unchanged.
    if (!basePath.empty() && path == "index.html") {
      serveIndexWithBase(w, r);
      return;
    }
    // The static file convention: the index page is served at its folder.
    if (util::EndsWith(r.path, "/index.html")) {
      // "./" resolves to the requested folder, so "/docs/index.html" is redirected to "/docs/".
      w.Header().Set("Location", "./");
      w.WriteHeader(301);
      return;
    }
    ServeFile(w, *file);
    return;
  }
  // A path with no file gets the index page. With a base path, that page is rewritten as well.
  if (!basePath.empty()) {
    serveIndexWithBase(w, r);
    return;
  }
  ServeFile(w, *spaFS->Find("index.html"));
}

void Server::serveIndexWithBase(ResponseWriter& w, Request& r) {
  auto index = spaFS->Find("index.html");
  if (!index) {
    HttpError(w, "index.html not found", 500);
    return;
  }
  const std::string base = HTMLEscape(basePath);
  std::string page(index->data);
  // Prefixes every root-relative href and src with the base; for example, base "/ui" turns
  // `src="/assets/app.js"` into `src="/ui/assets/app.js"`.
  ReplaceAll(page, "href=\"/", "href=\"" + base + "/");
  ReplaceAll(page, "src=\"/", "src=\"" + base + "/");
  // 6 is the length of "<head>", so the base element goes right after the opening tag. A page
  // without a literal "<head>" gets no base element.
  if (size_t head = page.find("<head>"); head != std::string::npos) {
    page.insert(head + 6, "\n    <base href=\"" + base + "/\">");
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(page);
}

}  // namespace quorlant::server
