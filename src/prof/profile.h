// Profiles in their exchange form: a protocol-buffer message of the
// published profile.proto schema (perftools.profiles.Profile), gzipped.
//
// A profiler fills a ProfileData with raw stacks (program addresses) and
// values; Encode symbolises the addresses in this process (function names
// demangled, file and line where debug information exists), describes the
// executable and the shared libraries as mappings (with their build ids)
// and writes the message. The encoder is our own: varints and
// length-delimited fields, nothing else is needed.
//
// Threading: Encode may be called from any thread; symbolisation state is
// shared and guarded inside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace rdz::prof {

struct ValueType {
  std::string type;
  std::string unit;
};

struct Label {
  std::string key;
  std::string str;
};

struct Sample {
  // Innermost first. Every address but the first is a return address; the
  // first is one too unless ProfileData::exactLeaf is set.
  std::vector<uintptr_t> stack;
  std::vector<int64_t> values;  // one per sample type
  std::vector<Label> labels;
};

struct ProfileData {
  std::vector<ValueType> sampleTypes;
  std::vector<Sample> samples;
  ValueType periodType;
  int64_t period = 0;
  int64_t timeNanos = 0;
  int64_t durationNanos = 0;
  // The first address of each stack is the interrupted instruction itself
  // (CPU samples), not a return address.
  bool exactLeaf = false;
};

// The serialised Profile message, uncompressed.
std::string Encode(const ProfileData& p);

// Encode, gzip-compressed.
Result<std::string> EncodeGzip(const ProfileData& p);

// The name of the function containing `pc` (demangled), or empty.
std::string FunctionName(uintptr_t pc);

}  // namespace rdz::prof
