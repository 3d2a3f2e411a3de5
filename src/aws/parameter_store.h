// The Parameter Store as a client offers it.
//
// A client asks for the parameters directly under a path (one level, not
// recursive, secure strings decrypted), one page at a time. The real client
// (ssm.h) signs its requests and finds credentials and region the platform's
// usual way; tests of its users hand in a fake. A client is used by one
// thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace rdz::aws {

struct Parameter {
  std::string Name;   // the full path of the parameter, for example "/app/api-token"
  std::string Value;  // decrypted; never logged or put in an error text
};

struct ParameterPage {
  std::vector<Parameter> Parameters;
  std::string NextToken;  // empty on the last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;

  // One page of the parameters directly under path. nextToken is empty for the
  // first page and the previous page's NextToken after that.
  virtual Result<ParameterPage> GetParametersByPath(const std::string& path, const std::string& nextToken) = 0;
};

// Creates the client with the platform's default credentials and region. An
// error when neither can be found (the caller reports it as it needs).
Result<std::unique_ptr<ParameterStore>> NewParameterStore();

}  // namespace rdz::aws
