/*
 * Turns running totals into per-second rates and stores that state as fixed-size tagged records.
 * Counter adds an increment to its total and hands the total to its Deriver, which divides the
 * rise by the seconds elapsed. A counter record is a tag and total followed by a whole deriver
 * record, so both decoders share one field reader.
 */
#include "telemetry/counter.h"

#include "telemetry/record.h"

namespace rdz::telemetry {

namespace {
constexpr uint8_t kDeriverTag = 'D';
constexpr uint8_t kCounterTag = 'C';

bool readDeriver(record::Reader& r, double& val, Ts& ts) {
  uint8_t tag = 0;
  return r.U8(tag) && tag == kDeriverTag && r.F64(val) && r.U32(ts);
}
}  // namespace

double Deriver::Derive(double value, Ts ts) {
  double rate = 0;
  // The strict < keeps dt at 1 or more, and NaN on either side fails >=, leaving the rate 0.
  if (prevTs_ != 0 && prevTs_ < ts && value >= prevVal_) {
    Ts dt = ts - prevTs_;
    rate = (value - prevVal_) / static_cast<double>(dt);
  }
  prevVal_ = value;
  prevTs_ = ts;
  return rate;
}

char* Deriver::EncodeBinary(char* dst) const {
  *dst++ = static_cast<char>(kDeriverTag);
  dst = record::StoreF64(dst, prevVal_);
  return record::StoreLE(dst, prevTs_);
}

void Deriver::AppendBinary(std::string& out) const {
  const size_t at = out.size();
  // Resize comes before data(), since growing may move the buffer.
  out.resize(at + kBinarySize);
  EncodeBinary(out.data() + at);
}

Result<std::string> Deriver::MarshalBinary() const {
  std::string out;
  out.reserve(kBinarySize);
  AppendBinary(out);
  return out;
}

Status Deriver::UnmarshalBinary(std::string_view data) {
  record::Reader r(data);
  double val = 0;
  Ts ts = 0;
  if (!readDeriver(r, val, ts) || r.Remaining() != 0) return Error("Deriver: invalid record");
  prevVal_ = val;
  prevTs_ = ts;
  return OkStatus();
}

double Counter::Add(double increment, Ts ts) {
  // Rebases to the current total at ts - 1, so dt is 1 after a gap: with total 8 at second 11,
  // adding 4 at 20 stores (8, 19), then returns (12 - 8) / 1 = 4. A repeated second is rebased
  // too.
  if (deriver_.PrevTs() != ts - 1) deriver_.Derive(counter_, ts - 1);
  counter_ += increment;
  return deriver_.Derive(counter_, ts);
}

char* Counter::EncodeBinary(char* dst) const {
  *dst++ = static_cast<char>(kCounterTag);
  dst = record::StoreF64(dst, counter_);
  return deriver_.EncodeBinary(dst);
}

void Counter::AppendBinary(std::string& out) const {
  const size_t at = out.size();
  out.resize(at + kBinarySize);
  EncodeBinary(out.data() + at);
}

Result<std::string> Counter::MarshalBinary() const {
  std::string out;
  out.reserve(kBinarySize);
  AppendBinary(out);
  return out;
}

Status Counter::UnmarshalBinary(std::string_view data) {
  record::Reader r(data);
  uint8_t tag = 0;
  double total = 0, val = 0;
  Ts ts = 0;
  // Fields land in locals, so a late failure or trailing bytes leave the members untouched.
  if (!r.U8(tag) || tag != kCounterTag || !r.F64(total) || !readDeriver(r, val, ts) || r.Remaining() != 0) {
    return Error("Counter: invalid record");
  }
  counter_ = total;
  deriver_ = Deriver(val, ts);
  return OkStatus();
}

}  // namespace rdz::telemetry
