/*
 * Builds the shell command that resumes an agent's stored session and chooses the program that
 * runs it in a terminal. buildResumeCommand looks up the agent's format and strips the "<agent>:"
 * prefix from the id with resumeID. It then quotes the id with shellQuote. detectTerminal either
 * launches the configured custom program or passes the command to platform::TerminalLaunch for a
 * terminal taken from the detected openers. For the custom program, splitShellWords splits the
 * argument string and each "{cmd}" is replaced by the command. No function keeps state between
 * calls.
 */
#include "server/resume.h"

#include <map>

#include "platform/terminals.h"

namespace quorlant::server {

std::optional<std::string> resumeCommandFormat(const std::string& agent) {
  // Built once, on the first call. std::map lookup is exact and case-sensitive, so "Claude" or ""
  // finds nothing.
  static const std::map<std::string, std::string> formats = {
      {"claude", "claude --resume %s"},      {"codex", "codex resume %s"},
      {"copilot", "copilot --resume=%s"},    {"gemini", "gemini --resume %s"},
      {"opencode", "opencode --session %s"}, {"amp", "amp --resume %s"},
  };
  auto it = formats.find(agent);
  if (it == formats.end()) return std::nullopt;
  return it->second;
}

std::string resumeID(const std::string& session_id, const std::string& agent) {
  const std::string prefix = agent + ":";
  // rfind at position 0 only tests for the prefix at the start. For agent "codex", "codex:abc"
  // gives "abc", while "gemini:x" is returned whole.
  if (session_id.rfind(prefix, 0) == 0) return session_id.substr(prefix.size());
  return session_id;
}

std::string buildResumeCommand(const std::string& agent, const std::string& session_id,
                               bool skip_permissions, bool fork_session, const std::string& dir) {
  // An agent without a format falls back to "%s", so its command is just the quoted id. Either way
  // the find below always finds "%s".
  std::string format = resumeCommandFormat(agent).value_or("%s");
  // Only the first "%s" is replaced, by the quoted id. For example, "gemini --resume %s" with id
  // "gemini:a b" becomes "gemini --resume 'a b'".
  std::string cmd = format.replace(format.find("%s"), 2, shellQuote(resumeID(session_id, agent)));
  // The flags and the directory change apply to claude only. Every other agent ignores
  // skip_permissions, fork_session and dir.
  if (agent == "claude") {
    if (skip_permissions) cmd += " --dangerously-skip-permissions";
    if (fork_session) cmd += " --fork-session";
    // Prepended after the flags so they stay on the agent's command: "cd '/w/my proj' && claude
    // --resume abc --fork-session".
    if (!dir.empty()) cmd = "cd " + shellQuote(dir) + " && " + cmd;
  }
  return cmd;
}

util::Result<std::vector<std::string>> splitShellWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // Set by any non-blank character, quotes included. So '' still yields one empty word, while runs
  // of blanks yield none.
  bool in_word = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      // A lone backslash as the last character has nothing to keep, so it is an error rather than
      // a literal.
      if (i + 1 >= text.size()) return util::Error::New("trailing backslash");
      // A backslash before a line break joins the lines.
      if (text[++i] != '\n') word += text[i];
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) return util::Error::New("unterminated single quote");
      // Copies the text between the quotes with no escape handling. i then jumps to the closing
      // quote, which the loop's i++ steps past.
      word.append(text, i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      for (i++;; i++) {
        if (i >= text.size()) return util::Error::New("unterminated double quote");
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() &&
            std::string_view("$`\"\\\n").find(text[i + 1]) != std::string_view::npos) {
          i++;
          // An escaped line break inside double quotes is dropped, joining the two lines.
          if (text[i] == '\n') continue;
        }
        word += text[i];
      }
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

util::Result<platform::LaunchSpec> detectTerminal(const std::string& command,
                                                  const std::string& dir, const std::string& mode,
                                                  const std::string& custom_bin,
                                                  const std::string& custom_args,
                                                  const std::vector<Opener>& openers,
                                                  std::string* display) {
  // The custom program is used only when the mode is "custom" and a program is named. "custom"
  // with an empty program falls through to the openers below.
  if (mode == "custom" && !custom_bin.empty()) {
    auto program = platform::LookPath(custom_bin);
    if (!program.ok()) {
      return util::Error::Wrap("custom terminal \"" + custom_bin + "\" not found", program.error());
    }
    *display = custom_bin.substr(custom_bin.rfind('/') + 1);
    platform::LaunchSpec spec{.program = *program, .args = {}, .dir = dir};
    if (custom_args.empty()) {
      // Without custom arguments the command runs through bash -c. The trailing "exec bash" leaves
      // a shell open in the terminal once the command ends.
      spec.args = {"-e", "bash", "-c", command + "; exec bash"};
      return spec;
    }
    auto words = splitShellWords(custom_args);
    if (!words.ok()) return util::Error::Wrap("parsing custom_args", words.error());
    for (std::string& w : *words) {
      for (size_t at = w.find("{cmd}"); at != std::string::npos;
           at = w.find("{cmd}", at + command.size())) {
        w.replace(at, 5, command);
      }
    }
    spec.args = std::move(*words);
    return spec;
  }
  // The desktop's own default terminal when it names one, else the first
  // terminal installed.
  const Opener* chosen = nullptr;
  for (const Opener& o : openers) {
    if (o.Kind != "terminal") continue;
    // An opener whose ID is "terminal" wins at once, even when other terminals come before it in
    // the list.
    if (o.ID == "terminal") {
      chosen = &o;
      break;
    }
    // Otherwise the first opener of kind "terminal" is kept, and later ones do not replace it.
    if (chosen == nullptr) chosen = &o;
  }
  if (chosen == nullptr) return util::Error::New("no terminal found");
  *display = chosen->Name;
  return platform::TerminalLaunch(chosen->ID, chosen->Bin, dir, command);
}

}  // namespace quorlant::server
