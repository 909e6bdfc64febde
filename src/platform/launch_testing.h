// Test helpers for launching: a fake program that records how it was
// started, and waiting for that record. Header-only; for *_test.cpp files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_testing.h"

namespace quorlant::platform::testing {

// Writes the executable <dir>/<name>, which records its working directory
// and each argument, one per line, into <dir>/<name>.out (written whole,
// then renamed, so a reader never sees half of it). It uses only shell
// builtins and absolute paths, so it runs under any PATH. Returns the
// record's path.
inline std::string WriteRecorder(const std::string& dir, const std::string& name) {
  const std::string program = dir + "/" + name;
  const std::string out = program + ".out";
  WriteFile(program, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                         out + ".tmp' && /bin/mv '" + out + ".tmp' '" + out + "'\n");
  ::chmod(program.c_str(), 0755);
  return out;
}

// The lines of `path` once it exists; fails the test after 10 s.
inline std::vector<std::string> WaitForLines(const std::string& path) {
  for (int i = 0; i < 1000; i++) {
    std::ifstream in(path);
    if (in) {
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << path << " never appeared";
  return {};
}

}  // namespace quorlant::platform::testing
