// Decoding a JSON answer from a remote service within fixed bounds.
//
// Every answer these services send is small and shallow, while a parsed
// value costs many times its text and the parser's nesting is unbounded: an
// answer larger than kMaxJsonAnswerBytes, or with arrays and objects nested
// deeper than kMaxJsonAnswerDepth, is refused before a value is built.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace rdz::base {

inline constexpr size_t kMaxJsonAnswerBytes = size_t{1} << 20;
inline constexpr size_t kMaxJsonAnswerDepth = 64;

// Whether a syntax error's text may show the parser's message, which quotes
// the input near the fault; kPositionOnly says "not JSON (at byte N)" for
// answers that may hold secrets.
enum class JsonFaultText { kParserMessage, kPositionOnly };

// The first JSON value of `body`. Errors: "JSON answer of %d bytes is larger
// than the limit of %d bytes", "JSON answer nested deeper than %d levels",
// or the syntax error as `faultText` asks.
Result<nlohmann::json> DecodeJsonAnswer(std::string_view body, JsonFaultText faultText = JsonFaultText::kParserMessage);

}  // namespace rdz::base
