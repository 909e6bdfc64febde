// Entry of the quorlant command-line program.
#include <cstdio>
#include <string>
#include <vector>

#include "quorlant/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = quorlant::cmd::Main(args);
  std::fflush(stdout);
  return status;
}
