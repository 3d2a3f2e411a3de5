// Byte encoding of the records that only this program reads back (vectors,
// counters and derivers, and the accumulator's state file that frames
// them): little-endian fixed-width fields, and byte strings preceded by
// their length. Reader checks every length against what is left, so a
// truncated or hostile record fails instead of reading out of bounds.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace rdz::telemetry::record {

inline void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

template <class U>
inline void PutLE(std::string& out, U v) {
  // Assembled first and appended at once: a state holds millions of
  // numbers, and one append is far cheaper than a push_back per byte (the
  // loop compiles to a single store).
  char bytes[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(bytes, sizeof(U));
}
// Stores v little-endian at dst, which has room for it; returns the end.
template <class U>
inline char* StoreLE(char* dst, U v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, &v, sizeof(U));
  } else {
    for (size_t i = 0; i < sizeof(U); ++i) dst[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return dst + sizeof(U);
}
inline char* StoreF64(char* dst, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return StoreLE(dst, bits);
}

inline void PutU32(std::string& out, uint32_t v) { PutLE(out, v); }
inline void PutU64(std::string& out, uint64_t v) { PutLE(out, v); }
inline void PutF64(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutLE(out, bits);
}

// Length prefixes: BeginLength reserves a u32 at the end of out and
// returns its position; EndLength stores there the number of bytes appended
// since, and fails (returns false) when that does not fit in a u32.
inline size_t BeginLength(std::string& out) {
  out.append(4, '\0');
  return out.size();
}
inline bool EndLength(std::string& out, size_t begin) {
  const size_t n = out.size() - begin;
  if (n > std::numeric_limits<uint32_t>::max()) return false;
  for (size_t i = 0; i < 4; ++i) out[begin - 4 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return true;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  size_t Remaining() const { return in_.size(); }
  bool U8(uint8_t& v) {
    if (in_.empty()) return false;
    v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t& v) { return le(v); }
  bool U64(uint64_t& v) { return le(v); }
  bool F64(double& v) {
    uint64_t bits;
    if (!le(bits)) return false;
    std::memcpy(&v, &bits, sizeof v);
    return true;
  }
  bool Bytes(size_t n, std::string_view& v) {
    if (n > in_.size()) return false;
    v = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  // A byte string preceded by its u32 length (BeginLength/EndLength).
  bool Prefixed(std::string_view& v) {
    uint32_t n = 0;
    std::string_view save = in_;
    if (U32(n) && Bytes(n, v)) return true;
    in_ = save;
    return false;
  }

 private:
  template <class U>
  bool le(U& v) {
    if (in_.size() < sizeof(U)) return false;
    U r = 0;
    for (size_t i = 0; i < sizeof(U); ++i) r |= static_cast<U>(static_cast<unsigned char>(in_[i])) << (8 * i);
    v = r;
    in_.remove_prefix(sizeof(U));
    return true;
  }

  std::string_view in_;
};

}  // namespace rdz::telemetry::record
