// The answer of one API request as callers see it.
#pragma once

#include <optional>
#include <string>

#include "api/transport.h"
#include "base/error.h"

namespace rdz::api {

// The answer to one request; its body has been read and closed.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  HeaderList Headers;
  std::string Method;  // of the request it answers
  std::string URL;
};

// What a request returns: the answer when one came back, and the error,
// either of which may be present alone or together (a 500 carries both).
struct ApiResult {
  std::optional<ApiResponse> resp;
  Status err;
  bool ok() const { return !err; }
};

}  // namespace rdz::api
