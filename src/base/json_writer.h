// A compact streaming JSON writer.
//
// JsonWriter appends JSON text to a caller's std::string as the caller walks
// its records: no document tree, no allocation per value (the output string
// grows geometrically). Keys are written in the order the caller writes
// them; commas and colons are placed automatically.
//
// Text form:
//  - strings: `"` and `\` are escaped, control characters as \b \f \n \r \t
//    or \u00XX; `<`, `>` and `&` as \u003c, \u003e, \u0026 and U+2028/U+2029
//    as \u2028/\u2029, so the text is safe to embed in HTML and script;
//    bytes that are not valid UTF-8 become \ufffd, so the output is always
//    valid UTF-8 that any JSON reader accepts. Valid UTF-8 text therefore
//    reads back unchanged.
//  - integers: decimal.
//  - doubles: the shortest text that reads back to the same value, in plain
//    decimal form (an integral value prints without a fraction, 5.0 as "5"),
//    and in exponent form ("1e+21", "1e-7") when the magnitude is at least
//    1e21 or below 1e-6.
//  - NaN and infinities cannot be written: Double records the error
//    "json: unsupported value: NaN" (or "+Inf", "-Inf"), writes nothing, and
//    the caller reads it from status() when done. Only the first error is
//    kept; the text written after an error is not valid JSON.
//
// Calls must form a valid document (a Key before every value inside an
// object, matched Begin/End); the writer does not check nesting.
//
// Threading: a JsonWriter is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rdz::base {

// Appends `s` as a JSON string literal (quotes included).
void AppendJsonString(std::string& out, std::string_view s);

// Appends a finite double in the writer's number form. Returns false (and
// appends nothing) for NaN and infinities.
bool AppendJsonDouble(std::string& out, double v);

// The most bytes WriteJsonDouble writes.
inline constexpr size_t kJsonDoubleMax = 40;
// Writes a finite double (the caller checks) in the writer's number form at
// p, which has room for kJsonDoubleMax bytes, and returns the end. Integers
// below 2^53 are written directly and other values from their shortest
// digits (Dragonbox); the text is exactly AppendJsonDoubleStd's.
char* WriteJsonDouble(char* p, double v);

// The same number form through std::to_chars alone: the reference that
// WriteJsonDouble is checked against.
bool AppendJsonDoubleStd(std::string& out, double v);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject() { return open('{'); }
  JsonWriter& EndObject() { return close('}'); }
  JsonWriter& BeginArray() { return open('['); }
  JsonWriter& EndArray() { return close(']'); }

  // Writes an object member name; the next call writes its value.
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // An unsigned number written as a JSON string of its decimal digits.
  JsonWriter& UintString(uint64_t v);
  // A value that is already JSON text, copied as it is.
  JsonWriter& Raw(std::string_view json);

  // ok() while every value could be written; else the first error.
  const Status& status() const { return status_; }
  bool ok() const { return status_.ok(); }

 private:
  JsonWriter& open(char c) {
    sep();
    out_.push_back(c);
    needComma_ = false;
    return *this;
  }
  JsonWriter& close(char c) {
    out_.push_back(c);
    needComma_ = true;
    return *this;
  }
  // Before a value or key: a comma unless it is the first in its container
  // or the value of a key.
  void sep() {
    if (needComma_) out_.push_back(',');
    needComma_ = true;
  }

  std::string& out_;
  bool needComma_ = false;
  Status status_;
};

}  // namespace rdz::base
