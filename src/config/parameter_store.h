// The Parameter Store as the configuration framework sees it.
//
// The framework asks for the parameters directly under a path (one level, not
// recursive, secure strings decrypted), one page at a time. The real client
// signs its requests and finds credentials and region the platform's usual
// way; tests hand the framework a fake. A client is used by one thread at a
// time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace rdz::config {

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
  virtual Result<ParameterPage> GetParametersByPath(const std::string& path,
                                                    const std::string& nextToken) = 0;
};

// Creates the client with the platform's default credentials and region. An
// error when neither can be found (the caller reports it as it needs).
Result<std::unique_ptr<ParameterStore>> NewParameterStore();

// Bounds on reading the parameters under one prefix: a store that hands out
// continuation tokens for ever, or ever more values, must not hold start-up
// or fill the memory.
inline constexpr int kMaxParameterPages = 10000;
inline constexpr size_t kMaxParameterBytesPerPrefix = size_t{4} << 20;  // of values
inline constexpr base::Duration kMaxParameterFetchTime = std::chrono::seconds(60);

// Reads the pages of the parameters directly under `prefix` and hands each
// parameter to `each`, in order, until a page comes without a continuation
// token or with the one just sent. Time is measured on `clock`. Errors: a
// page's own error, or a bound passed:
//   "parameter store: more than 10000 pages under PREFIX"
//   "parameter store: the values under PREFIX are larger than 4194304 bytes"
//   "parameter store: reading the parameters under PREFIX took longer than 1m0s"
Status ForEachParameterByPath(ParameterStore& store, const std::string& prefix, base::Clock& clock,
                              const std::function<void(const Parameter&)>& each);

}  // namespace rdz::config
