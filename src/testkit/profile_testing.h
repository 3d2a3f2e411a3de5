// Profiles read back for tests: a gzip-compressed profile.proto message
// decoded by protoc (--decode, text output) and parsed into the parts tests
// look at, with the string-table indexes resolved.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rdz::testkit {

struct DecodedProfile {
  struct Sample {
    std::vector<uint64_t> locations;
    std::vector<int64_t> values;
    std::map<std::string, std::string> labels;
    std::vector<std::string> functions;  // innermost first, one per line record
  };
  struct Mapping {
    uint64_t start = 0, limit = 0;
    std::string file, buildId;
  };
  std::vector<std::pair<std::string, std::string>> sampleTypes;  // type, unit
  std::pair<std::string, std::string> periodType;
  int64_t period = 0;
  int64_t timeNanos = 0;
  int64_t durationNanos = 0;
  std::vector<Sample> samples;
  std::vector<Mapping> mappings;
  std::vector<std::string> strings;
  // Location id -> (function name, file, line) of each of its lines.
  struct Line {
    std::string function, file;
    int64_t line = 0;
  };
  std::map<uint64_t, std::vector<Line>> locations;

  // The index of the sample type `type`, or -1.
  int TypeIndex(std::string_view type) const;
  // The samples whose stack has a function whose name contains `part`.
  std::vector<const Sample*> WithFunction(std::string_view part) const;
  // The sum of value `type` over `samples`.
  int64_t Sum(const std::vector<const Sample*>& samples, std::string_view type) const;
};

// Decompresses `gz`, runs `protoc --decode=perftools.profiles.Profile` with
// the profile.proto of `protoDir` over it and parses the text.
Result<DecodedProfile> DecodeProfile(const std::string& protoc, const std::string& protoDir, std::string_view gz);

}  // namespace rdz::testkit
