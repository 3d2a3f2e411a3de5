// Writes the manual page ru-dedezorude(8) from the daemon's option table.
// Usage: rdz_gen_manpage OUTPUT DATE
#include <cstdio>
#include <fstream>

#include "main/manpage.h"
#include "main/options.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT YYYY-MM-DD\n", argv[0]);
    return 2;
  }
  rdz::config::Config cfg;
  rdz::main::AggregatorOptions options;
  rdz::main::DeclareOptions(cfg, options);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << rdz::main::ManPage(cfg, argv[2]);
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
