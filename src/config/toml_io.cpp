#include "config/toml_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "config/config.h"
#include "util/strings.h"

namespace quorlant::config {

using util::Error;

Error osError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::error_code(err, std::generic_category()).message();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = char(msg[0] - 'A' + 'a');
  }
  if (path.empty()) return Error::New(std::string(op) + ": " + msg);
  return Error::New(std::string(op) + " " + std::string(path) + ": " + msg);
}

util::Result<toml::table> parseTOML(std::string_view text, const std::string& sourcePath) {
  try {
    return toml::parse(text, sourcePath);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Error::Format("line %u, column %u: %s", unsigned(begin.line), unsigned(begin.column),
                         std::string(e.description()).c_str());
  }
}

// ---- encoding ----

namespace {

bool validUTF8(std::string_view s) {
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = b(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

Error quoteString(std::string_view s, std::string* out) {
  if (!validUTF8(s)) return Error::New("text " + util::Quote(s) + " is not valid UTF-8");
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('"');
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\t': *out += "\\t"; break;
      case '\n': *out += "\\n"; break;
      case '\f': *out += "\\f"; break;
      case '\r': *out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          *out += "\\u00";
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
  return Error();
}

Error encodeKey(std::string_view k, std::string* out) {
  bool bare = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (bare) {
    out->append(k);
    return Error();
  }
  return quoteString(k, out);
}

void encodeFloat(double v, std::string* out) {
  if (std::isnan(v)) { *out += "nan"; return; }
  if (std::isinf(v)) { *out += v < 0 ? "-inf" : "inf"; return; }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  // Shortest text that reads back as the same double; TOML needs a
  // fraction or an exponent to tell a float from an integer.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  *out += s;
}

template <typename T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Sorted member keys of a table.
std::vector<std::string_view> sortedKeys(const toml::table& t) {
  std::vector<std::string_view> keys;
  for (auto&& [k, v] : t) keys.push_back(k.str());
  std::sort(keys.begin(), keys.end());
  return keys;
}

Error encodeInlineValue(const toml::node& n, std::string* out);

Error encodeInlineTable(const toml::table& t, std::string* out) {
  if (t.empty()) {
    *out += "{}";
    return Error();
  }
  *out += "{ ";
  bool first = true;
  for (std::string_view k : sortedKeys(t)) {
    if (!first) *out += ", ";
    first = false;
    if (Error e = encodeKey(k, out)) return e;
    *out += " = ";
    if (Error e = encodeInlineValue(*t.get(k), out)) return e;
  }
  *out += " }";
  return Error();
}

Error encodeInlineValue(const toml::node& n, std::string* out) {
  switch (n.type()) {
    case toml::node_type::string:
      return quoteString(n.as_string()->get(), out);
    case toml::node_type::integer:
      *out += std::to_string(n.as_integer()->get());
      return Error();
    case toml::node_type::floating_point:
      encodeFloat(n.as_floating_point()->get(), out);
      return Error();
    case toml::node_type::boolean:
      *out += n.as_boolean()->get() ? "true" : "false";
      return Error();
    case toml::node_type::date:
      *out += streamed(n.as_date()->get());
      return Error();
    case toml::node_type::time:
      *out += streamed(n.as_time()->get());
      return Error();
    case toml::node_type::date_time:
      *out += streamed(n.as_date_time()->get());
      return Error();
    case toml::node_type::array: {
      *out += "[";
      bool first = true;
      for (const toml::node& e : *n.as_array()) {
        if (!first) *out += ", ";
        first = false;
        if (Error err = encodeInlineValue(e, out)) return err;
      }
      *out += "]";
      return Error();
    }
    case toml::node_type::table:
      return encodeInlineTable(*n.as_table(), out);
    default:
      return Error::New("unsupported value");
  }
}

Error encodeTable(const toml::table& t, const std::string& headerPath, int depth, std::string* out) {
  const std::string indent(size_t(depth) * 2, ' ');
  std::vector<std::string_view> keys = sortedKeys(t);
  for (std::string_view k : keys) {
    const toml::node& n = *t.get(k);
    if (n.is_table()) continue;
    *out += indent;
    if (Error e = encodeKey(k, out)) return e;
    *out += " = ";
    if (Error e = encodeInlineValue(n, out)) return e;
    *out += "\n";
  }
  for (std::string_view k : keys) {
    const toml::node& n = *t.get(k);
    if (!n.is_table()) continue;
    std::string path = headerPath;
    if (!path.empty()) path += ".";
    if (Error e = encodeKey(k, &path)) return e;
    if (!out->empty()) *out += "\n";
    *out += indent + "[" + path + "]\n";
    if (Error e = encodeTable(*n.as_table(), path, depth + 1, out)) return e;
  }
  return Error();
}

}  // namespace

util::Result<std::string> encodeTOML(const toml::table& table) {
  std::string out;
  if (Error e = encodeTable(table, "", 0, &out)) return e;
  return out;
}

// ---- files ----

int readWholeFile(const std::string& path, std::string* out) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[16384];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return err;
    }
    if (n == 0) break;
    out->append(buf, size_t(n));
  }
  close(fd);
  return 0;
}

util::Result<toml::table> readConfigMap(const std::string& path) {
  std::string text;
  if (int err = readWholeFile(path, &text)) {
    if (err == ENOENT) return toml::table{};
    return Error::Wrap("reading config", osError("read", path, err));
  }
  auto parsed = parseTOML(text, path);
  if (!parsed.ok()) return Error::Wrap("existing config invalid", parsed.error());
  return std::move(*parsed);
}

Error writeConfigMap(const std::string& path, const toml::table& table) {
  auto text = encodeTOML(table);
  if (!text.ok()) return Error::Wrap("marshaling config", text.error());
  if (Error e = writeFileAtomic(path, *text)) return Error::Wrap("writing config", e);
  return Error();
}

Error writeFileAtomic(const std::string& path, std::string_view data) {
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return osError("open", tmpl.substr(0, tmpl.size() - 6) + "*", errno);
  auto fail = [&](const char* op, int err) {
    close(fd);
    unlink(tmpl.c_str());
    return osError(op, tmpl, err);
  };
  if (fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += size_t(n);
  }
  if (fsync(fd) != 0) return fail("sync", errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return osError("close", tmpl, err);
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return osError("rename", tmpl + " " + path, err);
  }
  // Make the rename itself durable; the data is already in place.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Error();
}

Error makeDataDir(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return osError("mkdir", dir, ENOTDIR);
  }
  std::error_code ec;
  // Parents get the same 0700; an existing parent keeps its mode.
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path cur = p; !cur.empty(); cur = cur.parent_path()) {
    if (std::filesystem::exists(cur, ec)) break;
    missing.push_back(cur);
    if (cur == cur.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return osError("mkdir", it->string(), errno);
  }
  return Error();
}

util::Result<ConfigLock> ConfigLock::Acquire(const std::string& dataDir) {
  std::string path = joinPath(dataDir, "config.lock");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Wrap("locking config", osError("open", path, errno));
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    return Error::Wrap("locking config", osError("flock", path, err));
  }
  return ConfigLock(fd);
}

ConfigLock::~ConfigLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace quorlant::config
