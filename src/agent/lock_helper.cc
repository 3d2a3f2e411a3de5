// Takes the process lock given on the command line, as a second instance of
// the program would: exits 0 when it got the lock, 5 (with start-up's lines on
// standard error) when it did not.
#include <cstdio>

#include "agent/process.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR NAME\n", argv[0]);
    return 2;
  }
  rdz::agent::LockProcessOrExit(argv[1], argv[2]);
  return 0;
}
