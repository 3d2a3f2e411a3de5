/*
 * Builds the two kinds of lookup, one asking the process at each call and one over a map it owns;
 * both answer an unset name with "".
 */
#include "aws/environment.h"

#include <cstdlib>

namespace rdz::aws {

Environment Environment::Process() {
  return Environment{[](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v != nullptr ? std::string(v) : std::string();
  }};
}

Environment Environment::Of(std::map<std::string, std::string> vars) {
  return Environment{[vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it != vars.end() ? it->second : std::string();
  }};
}

}  // namespace rdz::aws
