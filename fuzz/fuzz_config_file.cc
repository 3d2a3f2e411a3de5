// The configuration file reader. Whatever the file: no crash, and either a
// decoder or option error, or every option it set holding a value whose text
// reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rdz::config;
  std::string s;
  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  rdz::base::Duration dur{};
  Config c;
  c.Init();
  c.StringVar(&s, "s", "", "");
  c.BoolVar(&b, "b", false, "");
  c.IntVar(&i, "i", 0, "");
  c.Int64Var(&i64, "i64", 0, "");
  c.Uint64Var(&u64, "u64", 0, "");
  c.DoubleVar(&d, "d", 0, "");
  c.DurationVar(&dur, "dur", {}, "");
  c.BundleVar("bundle", {{"x", {"i=1"}}}, "");

  if (!c.readJsonBuffer(std::string_view(reinterpret_cast<const char*>(data), size)).ok()) return 0;
  c.Options().Visit([](Flag& f) {
    const std::string text = f.value->String();
    if (!f.value->Set(text).ok() || f.value->String() != text) std::abort();
  });
  return 0;
}
