#include "quorlant/completions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "quorlant/test_support.h"

namespace quorlant::cmd {
namespace {

using testing::World;

// Stands in for the outside `usage` tool: logs how it was called and offers
// the top-level commands of the description file that begin with the last
// word given.
constexpr const char* kUsageStub = R"~(#!/bin/sh
[ "$1" = complete-word ] || exit 2
shift
shell= file= cword=
while [ $# -gt 0 ]; do
  case "$1" in
    --shell) shell=$2; shift 2 ;;
    -f) file=$2; shift 2 ;;
    --cword=*) cword=${1#--cword=}; shift ;;
    --) shift; break ;;
    *) exit 2 ;;
  esac
done
echo "shell=$shell cword=$cword file=$file words=$*" >> "$USAGE_STUB_LOG"
eval "cur=\${$#}"
sed -n 's/^cmd "\([^"]*\)".*/\1/p' "$file" | while read -r w; do
  case "$w" in "$cur"*) echo "$w" ;; esac
done
)~";

using config::testing::readFile;

// Wrong argument counts and unknown shell names must end with status 1, one line on standard error
// and nothing on standard output; names are compared exactly, so "Bash" is refused like
// "powershell".
TEST(Completions, CommandLine) {
  World w;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"completions"}, 1, "Usage: quorlant completions <bash|zsh|fish>\n"},
      {{"completions", "bash", "zsh"}, 1, "Usage: quorlant completions <bash|zsh|fish>\n"},
      {{"completions", "powershell"}, 1, "unknown shell \"powershell\"; use bash, zsh, or fish\n"},
      {{"completions", "Bash"}, 1, "unknown shell \"Bash\"; use bash, zsh, or fish\n"},
  };
  for (const Case& c : cases) {
    auto child = w.Run(c.args);
    auto status = child->Wait(testing::kStartLimit);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status) << c.args.back();
    EXPECT_EQ(child->Stderr(), c.err);
    EXPECT_EQ(child->Stdout(), "");
  }
  // For each accepted shell the program's printed output must equal, byte for byte, the script
  // built in-process by completionScript.
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    auto child = w.Run({"completions", shell});
    ASSERT_EQ(child->Wait(testing::kStartLimit), 0);
    EXPECT_EQ(child->Stdout(), *completionScript(shell)) << shell;
  }
}

// The description must list serve only as hidden, never mention import, and carry the help text's
// long description word for word at its start and end.
TEST(Completions, DescriptionNamesServeOnlyAsHiddenAndLeavesImportOut) {
  const std::string description = usageDescription();
  EXPECT_NE(description.find("cmd \"serve\" hide=#true"), std::string::npos);
  EXPECT_EQ(description.find("\"import\""), std::string::npos);
  EXPECT_NE(description.find("long_about \"Syncs Claude Code"), std::string::npos);
  EXPECT_NE(description.find("Data is stored in ~/.quorlant/ by default.\""), std::string::npos);
  // pg serve takes the serve flags and its own.
  EXPECT_NE(description.find("        flag \"--no-browser\" help=\"Don't open browser on startup\"\n"
                      "        flag \"--base-path <path>\""),
            std::string::npos);
}

// Each script loaded in its real shell completes a command word through the
// stand-in tool; bash runs with Debian's bash-completion.
TEST(Completions, ScriptsCompleteInTheirShells) {
  World w;
  const std::string bin = w.root() + "/bin";
  World::mkdirs(bin);
  World::writeFile(bin + "/usage", kUsageStub);
  ::chmod((bin + "/usage").c_str(), 0755);
  // TMPDIR is pointed inside the world so the test can see exactly where the scripts put the
  // description file.
  const std::string tmp = w.root() + "/tmp";
  World::mkdirs(tmp);
  const std::string log = w.root() + "/usage.log";

  struct Case {
    std::string shell;
    std::vector<std::string> argv;
    std::string wantOut;  // in standard output
    std::string wantLog;
  };
  // Each case sources the script into its shell and completes "quorlant to"; the expected
  // candidate is token-use. The zsh case replaces compdef and _arguments with functions that print
  // their arguments, so the output shows what the script registers and the candidates it hands
  // over.
  const std::string q = testing::programPath();
  const std::vector<Case> cases = {
      {"bash",
       {"bash", "--norc", "--noprofile", "-c",
        "source /usr/share/bash-completion/bash_completion\n"
        "source <(\"$Q\" completions bash)\n"
        "complete -p quorlant\n"
        "COMP_WORDS=(quorlant to); COMP_CWORD=1; COMP_LINE='quorlant to'; COMP_POINT=11\n"
        "_quorlant quorlant to quorlant\n"
        "printf 'reply=%s\\n' \"${COMPREPLY[@]}\""},
       "complete -o bashdefault -o nosort -o nospace -F _quorlant quorlant\nreply=token-use\n",
       "shell=bash cword=1 file="},
      {"zsh",
       {"zsh", "-f", "-c",
        "compdef() { print -r -- \"compdef $*\"; }\n"
        "_arguments() { print -r -- \"arguments $*\"; }\n"
        "source <(\"$Q\" completions zsh)\n"
        "words=(quorlant to); CURRENT=2\n"
        "_quorlant"},
       "compdef _quorlant quorlant\narguments *: :((token-use))\n",
       "shell=zsh cword= file="},
      {"fish",
       {"fish", "--no-config", "-c", "$Q completions fish | source\ncomplete -C 'quorlant to'"},
       "token-use\n",
       "shell=fish cword= file="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    // The log is removed before each run so only this shell's calls are read, and so the later
    // check that the tool was never reached means something.
    std::remove(log.c_str());
    std::map<std::string, std::string> env = {{"HOME", w.home()},
                                              {"PATH", bin + ":/usr/bin:/bin"},
                                              {"TMPDIR", tmp},
                                              {"USAGE_STUB_LOG", log},
                                              {"Q", q}};
    std::unique_ptr<testing::Child> sh = testing::Child::StartProgram(c.argv, env);
    ASSERT_EQ(sh->Wait(testing::kStartLimit), 0) << sh->Stderr();
    EXPECT_EQ(sh->Stdout(), c.wantOut) << sh->Stderr();

    // The description went to a private folder, not to a fixed name in the
    // shared temporary folder.
    const std::string called = readFile(log);
    // rfind(prefix, 0) == 0 is a prefix test: the log line must start with the shell and cword
    // fields, then a file inside TMPDIR in a folder whose name begins with usage_quorlant.
    EXPECT_EQ(called.rfind(c.wantLog + tmp + "/usage_quorlant.", 0), 0u) << called;
    // The description path is the text after "file=" up to the next space; for
    // "file=/r/tmp/usage_quorlant.x/a.spec words=quorlant to" it is
    // "/r/tmp/usage_quorlant.x/a.spec".
    const size_t file = called.find("file=") + 5;
    const std::string descriptionFile = called.substr(file, called.find(' ', file) - file);
    EXPECT_EQ(descriptionFile.substr(descriptionFile.rfind('/')), "/usage__usage_spec_quorlant.spec");
    // The folder holding the description must be mode 0700, so only its owner can read it, and the
    // file must hold the full description.
    EXPECT_EQ(testing::fileMode(descriptionFile.substr(0, descriptionFile.rfind('/'))), 0700u);
    EXPECT_EQ(readFile(descriptionFile), usageDescription());
    EXPECT_NE(called.find("words=quorlant to"), std::string::npos) << called;

    // Without the tool: the three error lines and no candidates.
    env["PATH"] = "/usr/bin:/bin";
    std::remove(log.c_str());
    sh = testing::Child::StartProgram(c.argv, env);
    // Only that the shell finished in time is required here; its exit status is not checked.
    ASSERT_TRUE(sh->Wait(testing::kStartLimit));
    EXPECT_NE(sh->Stderr().find("\nError: usage CLI not found. This is required for completions "
                                "to work in quorlant.\nSee "),
              std::string::npos)
        << sh->Stderr();
    EXPECT_EQ(sh->Stdout().find("token-use"), std::string::npos) << sh->Stdout();
    EXPECT_FALSE(testing::exists(log));
  }
}

}  // namespace
}  // namespace quorlant::cmd
