// The environment variables as the AWS client sees them.
//
// Every piece of the client (the credential and region chain, the instance
// metadata service, the Parameter Store client) reads the environment
// through an Environment, so that tests hand in their own variables instead
// of changing the process's.
//
// Thread-safety: an Environment's lookup must be safe to call from the
// thread that uses it.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace rdz::aws {

struct Environment {
  // The value of a variable; "" when it is unset.
  std::function<std::string(const std::string&)> lookup;

  std::string Get(const std::string& name) const { return lookup ? lookup(name) : std::string(); }

  // The process's own environment.
  static Environment Process();
  // A fixed set of variables (tests).
  static Environment Of(std::map<std::string, std::string> vars);
};

}  // namespace rdz::aws
