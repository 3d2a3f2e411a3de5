// Stream framing: a byte stream delivered in arbitrary pieces yields the
// same messages and the same final error as the stream read in one piece.
// The first byte seeds the piece sizes; the rest is the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ingest/binary.h"

namespace {

class Stream : public rdz::ingest::ByteStream {
 public:
  Stream(std::string_view data, uint32_t seed) : data_(data), seed_(seed) {}
  rdz::Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return rdz::Err("EOF", rdz::ErrorKind::kEOF);
    size_t n = buf.size();
    if (seed_ != 0) {
      seed_ = seed_ * 1103515245u + 12345u;
      n = std::min(n, size_t{1} + (seed_ >> 16) % 40);
    }
    n = std::min(n, data_.size());
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  uint32_t seed_;
};

std::vector<std::string> readAll(std::string_view data, uint32_t seed, size_t bufSize) {
  Stream s(data, seed);
  std::vector<char> buf(bufSize);
  std::vector<std::string> out;
  for (;;) {
    auto n = rdz::ingest::getBinaryMsg(s, buf);
    if (!n) {
      out.push_back("error: " + n.error().message());
      return out;
    }
    if (*n < 3 || *n > bufSize) abort();
    out.emplace_back(buf.data(), *n);
    // Decoding must not crash either.
    (void)rdz::ingest::decodeObservationsBin(out.back());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  uint32_t seed = data[0] | 0x100u;
  size_t bufSize = data[0] & 1 ? rdz::ingest::kBinBufferSize : 64;
  if (readAll(stream, 0, bufSize) != readAll(stream, seed, bufSize)) abort();
  return 0;
}
