/*
 * Hands out the version, commit and build date fixed when the program is built, each kept in a
 * function-local static made on first call, and joins all three into the one-line version text.
 */
#include "quorlant/build_stamps.h"

#include "build_info.h"
#include "util/strings.h"

namespace quorlant::cmd {

const std::string& Version() {
  static const std::string v = QUORLANT_VERSION;
  return v;
}

const std::string& Commit() {
  static const std::string v = QUORLANT_COMMIT;
  return v;
}

const std::string& BuildDate() {
  static const std::string v = QUORLANT_BUILD_DATE;
  return v;
}

std::string versionLine() {
  return util::Sprintf("quorlant %s (commit %s, built %s)\n", Version().c_str(), Commit().c_str(),
                       BuildDate().c_str());
}

}  // namespace quorlant::cmd
