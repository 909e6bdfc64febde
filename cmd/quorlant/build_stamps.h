// Build stamps: the version ("v" and a semantic version), the abbreviated
// commit and the UTC build date, fixed when the program is built. The version
// line, the help text, the server's version record, the readiness line and
// the instance state file all read them from here.
#pragma once

#include <string>

namespace quorlant::cmd {

const std::string& Version();    // "v0.1.0"
const std::string& Commit();     // "37a956e1b2c3"
const std::string& BuildDate();  // "2026-04-07T05:03:07Z"

// "quorlant <version> (commit <commit>, built <date>)\n"
std::string versionLine();

}  // namespace quorlant::cmd
