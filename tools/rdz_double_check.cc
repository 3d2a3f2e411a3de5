// Checks the series body's number writer against the standard library's
// shortest form on many doubles (default 100 million) and the edge values:
//   rdz_double_check [count] [seed]
// Prints the number checked and every mismatch (at most 20); exits 1 when
// any value differs.
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "args.h"
#include "base/json_writer.h"
#include "testkit/double_sample_testing.h"

namespace {

int mismatches = 0;

[[noreturn]] void usage(const std::string& msg) {
  std::fprintf(stderr, "rdz_double_check: %s\nusage: rdz_double_check [count] [seed]\n", msg.c_str());
  std::exit(2);
}

void check(double v) {
  static std::string want, got;
  want.clear();
  got.clear();
  const bool a = rdz::base::AppendJsonDoubleStd(want, v);
  const bool b = rdz::base::AppendJsonDouble(got, v);
  if (a == b && want == got) return;
  if (++mismatches <= 20) {
    std::printf("mismatch: bits %016" PRIx64 " standard \"%s\" fast \"%s\"\n", std::bit_cast<uint64_t>(v), want.c_str(),
                got.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t count = 100'000'000ull, seed = 0x9e3779b97f4a7c15ull;
  rdz::tools::Args args(argc, argv, usage);
  for (int k = 0; args.Next(); ++k) {
    if (k > 1) usage("unexpected argument " + args.Flag());
    (k == 0 ? count : seed) = args.NumberOf(args.Flag());
  }
  uint64_t n = 0;
  for (double v : rdz::testkit::EdgeDoubles()) {
    check(v);
    ++n;
  }
  rdz::testkit::DoubleStream stream(seed);
  for (uint64_t i = 0; i < count; ++i) check(stream.Next());
  n += count;
  std::printf("%" PRIu64 " doubles checked, %d mismatches\n", n, mismatches);
  return mismatches == 0 ? 0 : 1;
}
