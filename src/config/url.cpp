/*
 * Splits URL text into scheme, opaque part, user information, host, path, query and fragment. It
 * checks each percent-escape against the rules of the component it is in. ParseURL cuts off the
 * fragment first, and parseNoFragment then takes the scheme, the query, the authority and the path
 * in that order. shouldEscape holds the per-component character rules. unescape uses them to
 * decode and validate, and QueryEscape uses them to encode. ParseQuery and EncodeQuery convert
 * between query text and ordered key/value lists.
 */
#include "config/url.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "util/strings.h"

namespace quorlant::config {

using util::Error;

namespace {

// Each URL component has its own escaping rules, and this value picks which rules shouldEscape and
// unescape apply.
enum class Mode { Path, Host, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns true when byte c must be written as %XX in the given component. Letters, digits and
// "-_.~" never need escaping. Reserved characters depend on the mode: a path escapes only '?',
// user information escapes "@/?:", a query component escapes all of them, and a fragment escapes
// none. In a host, the sub-delimiters and "[]<>\"" stay. Every other byte, including bytes from
// 0x80 up, is escaped; for example, '/' in Host mode returns true.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        case Mode::Host: break;
      }
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

// Decodes each %XX into one byte and, in query components only, turns '+' into a space. For
// example, "a%2Fb" becomes "a/b". Text without '%' is copied unchanged, apart from the host check.
util::Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both hex digits must lie inside the text. A trailing "%4" therefore fails, and the error
      // quotes whatever is left.
      int hi = i + 2 < s.size() ? unhex(static_cast<unsigned char>(s[i + 1])) : -1;
      int lo = i + 2 < s.size() ? unhex(static_cast<unsigned char>(s[i + 2])) : -1;
      if (hi < 0 || lo < 0) return Error::New("invalid URL escape " + util::Quote(s.substr(i, 3)));
      // In a host only escaped non-ASCII bytes and "%25" (a zone's "%") are allowed.
      if (mode == Mode::Host && hi < 8 && s.substr(i, 3) != "%25") {
        return Error::New("invalid URL escape " + util::Quote(s.substr(i, 3)));
      }
      out.push_back(char(hi * 16 + lo));
      i += 3;
      continue;
    }
    if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else {
      // Raw ASCII bytes in a host must be characters that need no escaping. Raw non-ASCII bytes
      // pass through unchecked.
      if (mode == Mode::Host && c < 0x80 && shouldEscape(c, mode)) {
        return Error::New("invalid character " + util::Quote(s.substr(i, 1)) + " in host name");
      }
      out.push_back(char(c));
    }
    ++i;
  }
  return out;
}

// Accepts "" or ':' followed only by digits. A bare ":" also counts, so ":8080" and ":" pass while
// ":80a" fails.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// '%' and '@' are accepted here. The escapes themselves are checked afterwards by unescape in
// parseNoFragment.
bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// For a bracketed literal, only the text after the last ']' is checked as a port; for example,
// "[::1]:443" gives ":443". Otherwise the text from the last colon is checked, so "a.b:80" gives
// ":80". The result still includes the port, decoded in Host mode.
util::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error::New("invalid port " + util::Quote(colonPort) + " after host");
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error::New("invalid port " + util::Quote(colonPort) + " after host");
    }
  }
  return unescape(host, Mode::Host);
}

// Splits only at the last colon whose suffix is a valid port. "[::1]:443" gives "::1" and "443".
// "[::1]" gives "::1" and "", because ":1]" is not a port.
void splitHostPort(std::string_view hostPort, std::string* host, std::string* port) {
  std::string_view h = hostPort;
  std::string_view p;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(p);
}

// A '#' is never present here because ParseURL has already removed the fragment.
util::Result<URL> parseNoFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::New("net/url: invalid control character in URL");
    }
  }
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  // Scheme.
  std::string_view rest = raw;
  // Letters continue the scheme, and digits and "+-." continue it only after the first character.
  // A ':' ends the scheme. Any other byte, or a digit in first place, means there is no scheme and
  // the whole text stays in rest.
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      u.Scheme = std::string(raw.substr(0, i));
      std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                     [](unsigned char ch) { return char(std::tolower(ch)); });
      rest = raw.substr(i + 1);
    }
    break;
  }
  // Query.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme and no leading '/', the remainder becomes Opaque; "mailto:a@b" gives Opaque
  // "a@b". Without a scheme, "1a:b" is rejected because its first segment holds a colon.
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The split is at the last '@', so any earlier '@' stays part of the user information.
    size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host.ok()) return host.error();
    u.Host = std::move(*host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
      // The decoded result is used only to validate the escapes, and UserInfo keeps the escaped
      // form.
      auto decoded = unescape(userinfo, Mode::UserPassword);
      if (!decoded.ok()) return decoded.error();
      u.HasUser = true;
      u.UserInfo = std::string(userinfo);
    }
  }
  auto path = unescape(rest, Mode::Path);
  if (!path.ok()) return path.error();
  u.Path = std::move(*path);
  return u;
}

}  // namespace

// Hostname and Port re-split Host on each call, and neither stores anything.
std::string URL::Hostname() const {
  std::string h, p;
  splitHostPort(Host, &h, &p);
  return h;
}

std::string URL::Port() const {
  std::string h, p;
  splitHostPort(Host, &h, &p);
  return p;
}

// The fragment starts at the first '#'. Errors from the main part quote the text without the
// fragment, while fragment errors quote the whole input.
util::Result<URL> ParseURL(std::string_view raw) {
  std::string_view noFrag = raw;
  std::string_view frag;
  bool hasFrag = false;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    noFrag = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    hasFrag = true;
  }
  auto u = parseNoFragment(noFrag);
  if (!u.ok()) return Error::New("parse " + util::Quote(noFrag) + ": " + u.error().message());
  if (hasFrag) {
    auto f = unescape(frag, Mode::Fragment);
    if (!f.ok()) return Error::New("parse " + util::Quote(raw) + ": " + f.error().message());
    u->Fragment = std::move(*f);
  }
  return u;
}

// The map collects the values of each key, and order records keys in first-seen order. For
// example, "a=1&b=x+y&a=2" gives a with 1 and 2, then b with "x y". A pair without '=' gets an
// empty value.
std::vector<std::pair<std::string, std::vector<std::string>>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> m;
  std::vector<std::string> order;
  while (!query.empty()) {
    std::string_view pair = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = std::string_view();
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto key = unescape(k, Mode::QueryComponent);
    auto value = unescape(v, Mode::QueryComponent);
    if (!key.ok() || !value.ok()) continue;
    if (!m.count(*key)) order.push_back(*key);
    m[*key].push_back(std::move(*value));
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (auto& k : order) out.emplace_back(k, std::move(m[k]));
  return out;
}

// Digits are upper-case hex: "a b/c" becomes "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out.push_back('+');
    } else if (shouldEscape(c, Mode::QueryComponent)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The stable sort keeps entries with equal keys in their given order. Each value produces its own
// "k=v" pair, so a key with no values writes nothing. For example, b with 1 and a with "x y"
// encode as "a=x+y&b=1".
std::string EncodeQuery(std::vector<std::pair<std::string, std::vector<std::string>>> query) {
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, values] : query) {
    std::string key = QueryEscape(k);
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += key + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace quorlant::config
