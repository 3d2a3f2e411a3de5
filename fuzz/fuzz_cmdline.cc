// The command-line option parser, over argument lists cut from the input at
// NUL bytes. Whatever the arguments: parsing ends with one of the parser's
// errors or with every option it set holding a value whose text reads back
// to itself, and the leftover arguments are a tail of the list.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/flags.h"

namespace {

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// For `invalid value "TEXT" for flag -NAME: REASON`: false when NAME is the
// sensitive option and TEXT or REASON could show its value.
bool hidesSensitive(const std::string& m) {
  const std::string_view head = "invalid value \"";
  if (!startsWith(m, head)) return true;
  size_t i = head.size();
  while (i < m.size() && m[i] != '"') i += m[i] == '\\' ? 2 : 1;
  const std::string rest = m.substr(std::min(i + 1, m.size()));
  if (!startsWith(rest, " for flag -dur: ")) return true;
  return m == "invalid value \"<sensitive>\" for flag -dur: parse error";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rdz::config;
  std::vector<std::string> args;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= in.size()) {
    size_t end = in.find('\0', start);
    if (end == std::string_view::npos) end = in.size();
    args.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }

  std::string s;
  bool b = false;
  int i = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double d = 0;
  rdz::base::Duration dur{};
  FlagSet fs("fuzz");
  fs.StringVar(&s, "s", "", "");
  fs.BoolVar(&b, "b", false, "");
  fs.IntVar(&i, "i", 0, "");
  fs.Int64Var(&i64, "i64", 0, "");
  fs.Uint64Var(&u64, "u64", 0, "");
  fs.DoubleVar(&d, "d", 0, "");
  fs.DurationVar(&dur, "dur", {}, "");
  fs.Var(std::make_unique<Bundle>(BundleTable{{"x", {"i=1"}}, {"y", {}}}), "bundle", "");
  fs.MarkSensitive("dur");

  rdz::Status err = fs.Parse(args);
  if (!err.ok()) {
    const std::string& m = err->message();
    if (!startsWith(m, "flag provided but not defined: -") && !startsWith(m, "invalid value \"") &&
        !startsWith(m, "invalid boolean flag ") && !startsWith(m, "flag needs an argument: -") &&
        !startsWith(m, "bad flag syntax: ")) {
      std::abort();
    }
    if (!hidesSensitive(m)) std::abort();
    return 0;
  }
  const auto& left = fs.Args();
  if (left.size() > args.size() || !std::equal(left.begin(), left.end(), args.end() - left.size())) std::abort();
  fs.Visit([](Flag& f) {
    const std::string text = f.value->String();
    if (!f.value->Set(text).ok() || f.value->String() != text) std::abort();
  });
  return 0;
}
