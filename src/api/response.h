// The answer of one API request as callers see it.
#pragma once

#include <optional>

#include "base/error.h"
#include "net/http_message.h"

namespace rdz::api {

// The answer to one request: the HTTP response as the transport returned
// it, its body read to the end.
using ApiResponse = net::Response;

// What a request returns: the answer when one came back, and the error,
// either of which may be present alone or together (a 500 carries both).
struct ApiResult {
  std::optional<ApiResponse> resp;
  Status err;
  bool ok() const { return err.ok(); }
};

}  // namespace rdz::api
