// Entry of the quorlant command-line program.
#include <cstdio>
#include <cstring>
#include <string>

#include "build_info.h"

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "serve";
  if (cmd == "version" || cmd == "--version" || cmd == "-version") {
    std::printf("quorlant %s (commit %s, built %s)\n", QUORLANT_VERSION, QUORLANT_COMMIT,
                QUORLANT_BUILD_DATE);
    return 0;
  }
  std::fprintf(stderr, "fatal: unknown command %s\n", cmd.c_str());
  return 1;
}
