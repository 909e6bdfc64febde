// Ad-hoc code signing of a program file. macOS wants a copied executable
// signed again before it runs it from its new place; other systems have no
// such step, and there the call does nothing and says so in its answer.
#pragma once

#include <string>

namespace quorlant::platform {

enum class CodeSignOutcome {
  kSigned,       // the signing tool ran and succeeded
  kFailed,       // the tool could not start or ended with another status
  kUnsupported,  // this system has no code signing; the file is untouched
};

// macOS: runs codesign -s - <path> with its standard streams on the null
// device and waits for it. Elsewhere: kUnsupported at once.
CodeSignOutcome AdHocCodeSign(const std::string& path);

}  // namespace quorlant::platform
