// How the configuration framework reads the Parameter Store: every page of
// the parameters under one prefix, within bounds on pages, bytes and time.
// The client itself (aws/parameter_store.h) is handed in; tests hand in a
// fake. Thread-safety: on the thread that uses the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "aws/parameter_store.h"
#include "base/clock.h"
#include "base/error.h"

namespace rdz::config {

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
Status ForEachParameterByPath(aws::ParameterStore& store, const std::string& prefix, base::Clock& clock,
                              const std::function<void(const aws::Parameter&)>& each);

}  // namespace rdz::config
