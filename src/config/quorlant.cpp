#include "config/quorlant.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "config/toml_io.h"

namespace quorlant::config {

using util::Error;

namespace {

const char kFileName[] = "quorlant.toml";

std::string filePath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / kFileName).string();
}

// A TOML basic string: quotes, backslashes and control characters escaped,
// everything else (UTF-8 included) written as it is.
void appendQuoted(std::string* out, const std::string& s) {
  *out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          *out += buf;
        } else {
          *out += char(c);
        }
    }
  }
  *out += '"';
}

void appendKey(std::string* out, const char* indent, const char* key, const std::string& v) {
  *out += indent;
  *out += key;
  *out += " = ";
  appendQuoted(out, v);
  *out += '\n';
}

std::string textOf(const toml::node_view<const toml::node>& n) {
  if (auto s = n.value<std::string>()) return *s;
  return "";
}

Error errnoError(int err) {
  return Error::New(std::error_code(err, std::generic_category()).message());
}

}  // namespace

const SkillDef* QuorlantConfig::FindSkillDef(const std::string& slug) const {
  for (const SkillDef& d : Skills) {
    if (d.Slug == slug) return &d;
  }
  return nullptr;
}

void QuorlantConfig::UpsertSkillDef(const SkillDef& def) {
  for (SkillDef& d : Skills) {
    if (d.Slug == def.Slug) {
      d = def;
      return;
    }
  }
  Skills.push_back(def);
}

bool QuorlantConfig::RemoveSkillDef(const std::string& slug) {
  for (auto it = Skills.begin(); it != Skills.end(); ++it) {
    if (it->Slug == slug) {
      Skills.erase(it);
      return true;
    }
  }
  return false;
}

std::string EncodeQuorlant(const QuorlantConfig& q) {
  std::string out;
  appendKey(&out, "", "agent", q.Agent);
  appendKey(&out, "", "model", q.Model);
  for (const SkillDef& d : q.Skills) {
    out += "\n[[skills]]\n";
    appendKey(&out, "  ", "slug", d.Slug);
    appendKey(&out, "  ", "name", d.Name);
    appendKey(&out, "  ", "description", d.Description);
    out += "  builtin = ";
    out += d.Builtin ? "true\n" : "false\n";
    appendKey(&out, "  ", "category", d.Category);
    appendKey(&out, "  ", "instruction", d.Instruction);
  }
  return out;
}

util::Result<QuorlantConfig> LoadQuorlant(const std::string& dataDir) {
  const std::string path = filePath(dataDir);
  std::string text;
  if (int err = readWholeFile(path, &text)) {
    if (err == ENOENT) return QuorlantConfig{};
    return Error::Wrap("reading " + path, errnoError(err));
  }
  auto parsed = parseTOML(text, path);
  if (!parsed.ok()) return Error::Wrap("parsing " + path, parsed.error());
  const toml::table& t = *parsed;
  QuorlantConfig q;
  q.Agent = textOf(t["agent"]);
  q.Model = textOf(t["model"]);
  if (const toml::node* skills = t.get("skills")) {
    const toml::array* arr = skills->as_array();
    if (arr == nullptr)
      return Error::Wrap("parsing " + path, Error::New("skills must be an array of tables"));
    for (const toml::node& n : *arr) {
      const toml::table* e = n.as_table();
      if (e == nullptr)
        return Error::Wrap("parsing " + path, Error::New("skills must be an array of tables"));
      const toml::table& et = *e;
      SkillDef d;
      d.Slug = textOf(et["slug"]);
      d.Name = textOf(et["name"]);
      d.Description = textOf(et["description"]);
      d.Builtin = et["builtin"].value<bool>().value_or(false);
      d.Category = textOf(et["category"]);
      d.Instruction = textOf(et["instruction"]);
      q.Skills.push_back(std::move(d));
    }
  }
  return q;
}

Error SaveQuorlant(const std::string& dataDir, const QuorlantConfig& q) {
  if (Error e = makeDataDir(dataDir)) return Error::Wrap("creating data dir", e);
  const std::string path = filePath(dataDir);
  const std::string tmp = path + ".tmp";
  // Private like every other file of the data directory, whatever the umask.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Wrap("creating temp file", errnoError(errno));
  ::fchmod(fd, 0600);
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    std::remove(tmp.c_str());
    return Error::Wrap("creating temp file", errnoError(err));
  }
  const std::string text = EncodeQuorlant(q);
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
    const int err = errno;
    std::fclose(f);
    std::remove(tmp.c_str());
    return Error::Wrap("encoding quorlant.toml", errnoError(err));
  }
  if (std::fclose(f) != 0) {
    const int err = errno;
    std::remove(tmp.c_str());
    return Error::Wrap("closing temp file", errnoError(err));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    std::remove(tmp.c_str());
    return Error::Wrap("renaming temp file", errnoError(err));
  }
  return Error();
}

}  // namespace quorlant::config
