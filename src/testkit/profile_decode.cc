/*
 * Turns a gzip-compressed pprof profile into a DecodedProfile: it decompresses the data, has
 * protoc print it as text and parses that text line by line. While parsing, names stay indexes
 * into the string table and stack frames stay ids, because the text shows samples before the
 * tables they refer to; both are resolved once the whole text has been read. The DecodedProfile
 * methods then pick samples by function and add up their values by type.
 */
#include <cstdio>
#include <sstream>

#include "base/gzip.h"
#include "testkit/profile_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::testkit {
namespace {

// Undoes protoc's C-style string escapes.
std::string unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    if (c >= '0' && c <= '7') {
      int v = 0;
      // For "\101" v goes 1, 8, 65, the letter A. The loop stops one past the last digit, so i
      // steps back for the outer loop's increment.
      for (int k = 0; k < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k, ++i) v = v * 8 + (s[i] - '0');
      --i;
      out.push_back(static_cast<char>(v));
    } else if (c == 'n') {
      out.push_back('\n');
    } else if (c == 't') {
      out.push_back('\t');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

int DecodedProfile::TypeIndex(std::string_view type) const {
  for (size_t i = 0; i < sampleTypes.size(); ++i) {
    if (sampleTypes[i].first == type) return static_cast<int>(i);
  }
  return -1;
}

// The pointers refer to this profile's samples, so they hold as long as it lives and samples is
// not changed. A sample is added once, even when several of its functions match.
std::vector<const DecodedProfile::Sample*> DecodedProfile::WithFunction(std::string_view part) const {
  std::vector<const Sample*> out;
  for (const Sample& s : samples) {
    for (const std::string& f : s.functions) {
      if (f.find(part) != std::string::npos) {
        out.push_back(&s);
        break;
      }
    }
  }
  return out;
}

// An unknown type gives 0, and a sample with too few values adds nothing.
int64_t DecodedProfile::Sum(const std::vector<const Sample*>& ss, std::string_view type) const {
  int i = TypeIndex(type);
  int64_t sum = 0;
  for (const Sample* s : ss) {
    if (i >= 0 && static_cast<size_t>(i) < s->values.size()) sum += s->values[static_cast<size_t>(i)];
  }
  return sum;
}

Result<DecodedProfile> DecodeProfile(const std::string& protoc, const std::string& protoDir, std::string_view gz) {
  auto raw = base::GzipDecompress(gz, size_t{1} << 30);
  if (!raw) return Err(raw.error());
  TempDir dir;
  std::string in = dir.Write("profile.pb", *raw);
  // The shell splits this command, so the paths must not hold spaces or shell characters. Error
  // output joins the text, which puts protoc's message into the returned error.
  std::string cmd = protoc + " --decode=perftools.profiles.Profile -I" + protoDir + " " + protoDir +
                    "/profile.proto < " + in + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return Err("cannot run protoc");
  std::string text;
  char buf[65536];
  while (size_t n = fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  if (pclose(f) != 0) return Err("protoc failed: " + text);

  // Raw records with string indexes, resolved at the end.
  struct Fn {
    int64_t name = 0, file = 0;
  };
  std::map<uint64_t, Fn> functions;
  struct Loc {
    std::vector<std::pair<uint64_t, int64_t>> lines;  // function id, line
  };
  std::map<uint64_t, Loc> locations;
  std::vector<std::pair<int64_t, int64_t>> sampleTypes;
  std::pair<int64_t, int64_t> periodType{0, 0};
  struct RawMapping {
    uint64_t start = 0, limit = 0;
    int64_t file = 0, buildId = 0;
  };
  std::vector<RawMapping> mappings;
  DecodedProfile p;
  std::vector<std::vector<std::pair<int64_t, int64_t>>> labels;

  std::vector<std::string> path;
  // The id last read in a location or function block, used by the lines after it. This relies on
  // protoc printing fields in the order of their numbers, id first.
  uint64_t id = 0;
  std::istringstream lines(text);
  std::string line;
  std::pair<int64_t, int64_t> label{0, 0};
  std::pair<uint64_t, int64_t> lineRec{0, 0};
  while (std::getline(lines, line)) {
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    std::string_view l = std::string_view(line).substr(b);
    if (l == "}") {
      std::string done = path.back();
      path.pop_back();
      // Stored at the closing brace, when both halves of the record have been read.
      if (done == "label") labels.back().push_back(label);
      if (done == "line") locations[id].lines.push_back(lineRec);
      continue;
    }
    // A string value ends with its quote, so a brace inside one is not taken for the start of a
    // block.
    if (l.back() == '{') {
      std::string name(l.substr(0, l.find(' ')));
      path.push_back(name);
      if (name == "sample" && path.size() == 1) {
        p.samples.emplace_back();
        // labels grows together with p.samples, so labels[i] belongs to p.samples[i] below.
        labels.emplace_back();
      } else if (name == "sample_type") {
        sampleTypes.emplace_back(0, 0);
      } else if (name == "mapping") {
        mappings.emplace_back();
      } else if (name == "label") {
        // Reset for each block, because a field that is zero is left out of the text and must not
        // keep the previous label's value.
        label = {0, 0};
      } else if (name == "line") {
        lineRec = {0, 0};
      }
      continue;
    }
    size_t colon = l.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string key(l.substr(0, colon));
    std::string_view val = l.substr(colon + 2);
    // stoull takes the full unsigned range, such as high addresses, and also a minus sign: -5
    // wraps to 2^64 - 5, which the cast turns back into -5.
    auto num = [&] { return static_cast<int64_t>(std::stoull(std::string(val))); };
    std::string where = path.empty() ? "" : path.back();
    if (where.empty()) {
      if (key == "string_table") p.strings.push_back(unquote(val));
      if (key == "period") p.period = num();
      if (key == "time_nanos") p.timeNanos = num();
      if (key == "duration_nanos") p.durationNanos = num();
    } else if (where == "sample_type") {
      (key == "type" ? sampleTypes.back().first : sampleTypes.back().second) = num();
    } else if (where == "period_type") {
      (key == "type" ? periodType.first : periodType.second) = num();
    } else if (where == "sample") {
      if (key == "location_id") p.samples.back().locations.push_back(static_cast<uint64_t>(num()));
      if (key == "value") p.samples.back().values.push_back(num());
    } else if (where == "label") {
      if (key == "key") label.first = num();
      if (key == "str") label.second = num();
    } else if (where == "mapping") {
      if (key == "memory_start") mappings.back().start = static_cast<uint64_t>(num());
      if (key == "memory_limit") mappings.back().limit = static_cast<uint64_t>(num());
      if (key == "filename") mappings.back().file = num();
      if (key == "build_id") mappings.back().buildId = num();
    } else if (where == "location") {
      if (key == "id") id = static_cast<uint64_t>(num());
    } else if (where == "line") {
      if (key == "function_id") lineRec.first = static_cast<uint64_t>(num());
      if (key == "line") lineRec.second = num();
    } else if (where == "function") {
      if (key == "id") id = static_cast<uint64_t>(num());
      if (key == "name") functions[id].name = num();
      if (key == "filename") functions[id].file = num();
    }
  }

  // An index outside the string table gives "?" instead of reading out of range.
  auto str = [&](int64_t i) {
    return i >= 0 && static_cast<size_t>(i) < p.strings.size() ? p.strings[static_cast<size_t>(i)] : std::string("?");
  };
  for (auto& [t, u] : sampleTypes) p.sampleTypes.emplace_back(str(t), str(u));
  p.periodType = {str(periodType.first), str(periodType.second)};
  for (auto& m : mappings) p.mappings.push_back({m.start, m.limit, str(m.file), str(m.buildId)});
  for (auto& [lid, loc] : locations) {
    for (auto& [fid, ln] : loc.lines)
      p.locations[lid].push_back({str(functions[fid].name), str(functions[fid].file), ln});
  }
  for (size_t i = 0; i < p.samples.size(); ++i) {
    for (auto& [k, v] : labels[i]) p.samples[i].labels[str(k)] = str(v);
    // If location 7 has the lines f and g and location 9 has h, a sample with the locations 7 and
    // 9 gets the functions f, g, h.
    for (uint64_t lid : p.samples[i].locations) {
      for (auto& ln : p.locations[lid]) p.samples[i].functions.push_back(ln.function);
    }
  }
  return p;
}

}  // namespace rdz::testkit
