// The programs the whole-process tests run, as the build placed them.
#pragma once

#include "testkit/daemon_testing.h"

namespace rdz::it {

inline testkit::DaemonPrograms Programs() {
  return {RDZ_DAEMON, RDZ_API_STANDIN, RDZ_S3_STANDIN, RDZ_SSM_STANDIN, RDZ_TRAFFIC};
}

// `args` without the flag `name` and its value.
inline std::vector<std::string> Without(std::vector<std::string> args, const std::string& name) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(std::min(i + 2, args.size())));
      break;
    }
  }
  return args;
}

// `args` with the flag `name` set to `value` (replaced, or added).
inline std::vector<std::string> With(std::vector<std::string> args, const std::string& name, const std::string& value) {
  args = Without(std::move(args), name);
  args.push_back(name);
  args.push_back(value);
  return args;
}

}  // namespace rdz::it
