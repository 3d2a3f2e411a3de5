// Per-series rate state: Deriver turns successive running totals into a
// rate per second; Counter keeps a running total of increments and turns it
// back into the increment of each second, without spreading an increment
// over a gap of seconds that had no data.
//
// Both are owned by the accumulator and used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "telemetry/ts.h"

namespace rdz::telemetry {

class Deriver {
 public:
  Deriver() = default;
  Deriver(double prevVal, Ts prevTs) : prevVal_(prevVal), prevTs_(prevTs) {}

  // The rate per second from the previous value to this one: 0 for the
  // first value, for a second not after the previous one, for a decrease
  // and for NaN. Always makes (value, ts) the previous value.
  double Derive(double value, Ts ts);

  double PrevVal() const { return prevVal_; }
  // 0 until the first value was seen.
  Ts PrevTs() const { return prevTs_; }

  Result<std::string> MarshalBinary() const;
  // Appends the MarshalBinary record to out.
  void AppendBinary(std::string& out) const;
  // The length of the MarshalBinary record, and the record written to dst,
  // which has room for it; returns the end of what it wrote.
  static constexpr size_t kBinarySize = 1 + 8 + 4;
  char* EncodeBinary(char* dst) const;
  // Replaces both fields from a MarshalBinary record; on a malformed record
  // returns the error and leaves the deriver unchanged.
  Status UnmarshalBinary(std::string_view data);

  friend bool operator==(const Deriver&, const Deriver&) = default;

 private:
  friend class Counter;

  double prevVal_ = 0;
  Ts prevTs_ = 0;
};

class Counter {
 public:
  Counter() = default;
  Counter(double total, Deriver deriver) : counter_(total), deriver_(deriver) {}

  // The counter of a series whose first observation is for second t0:
  // total 0, deriver primed with (0, t0 - 1).
  static Counter New(Ts t0) { return Counter(0, Deriver(0, t0 - 1)); }

  // Adds an increment for second ts; returns the counter's rate at ts, which
  // is the increment of ts when it is 0 or more, even after a gap, and 0
  // when it is negative.
  double Add(double increment, Ts ts);
  // The running total.
  double Value() const { return counter_; }
  const Deriver& deriver() const { return deriver_; }

  Result<std::string> MarshalBinary() const;
  // Appends the MarshalBinary record to out.
  void AppendBinary(std::string& out) const;
  // The length of the MarshalBinary record, and the record written to dst,
  // which has room for it; returns the end of what it wrote.
  static constexpr size_t kBinarySize = 1 + 8 + Deriver::kBinarySize;
  char* EncodeBinary(char* dst) const;
  // Replaces the total and the deriver from a MarshalBinary record; on a
  // malformed record returns the error and leaves the counter unchanged.
  Status UnmarshalBinary(std::string_view data);

  friend bool operator==(const Counter&, const Counter&) = default;

 private:
  double counter_ = 0;
  Deriver deriver_;
};

}  // namespace rdz::telemetry
