/*
 * Packs and unpacks whole gzip buffers with two libraries: libdeflate for the general compressor
 * and the decompressor, ISA-L for the fast appending one. The compressing functions check the
 * level before they touch the per-thread state, which later calls on the thread reuse.
 * Decompression walks the input member by member: the header is parsed here, the raw deflate data
 * goes to libdeflate, and the trailer is checked before the next member starts. The caller's bound
 * is shared by the members, so the room is worked out anew for each.
 */
#include "base/gzip.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"

namespace rdz::base {
namespace {

constexpr int kMaxLevel = kGzipMaxLevel;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One compressor per level and thread, allocated on first use: allocating a
// compressor costs far more than compressing a small body.
libdeflate_compressor* compressorFor(int level) {
  // The cache owns the compressors: callers borrow the pointer and must not free it or pass it to
  // another thread. A failed allocation leaves the slot null and is tried again on the next call.
  thread_local std::array<std::unique_ptr<libdeflate_compressor, CompressorFree>, kMaxLevel + 1> cache;
  auto& c = cache[static_cast<size_t>(level)];
  if (!c) c.reset(libdeflate_alloc_compressor(level));
  return c.get();
}

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d;
  if (!d) d.reset(libdeflate_alloc_decompressor());
  return d.get();
}

// The fast compressor's state and its level's buffer, per thread (about
// half a megabyte at most, allocated on first use).
struct FastCompressor {
  isal_zstream stream;
  std::vector<uint8_t> levelBuffer;
  // Output goes through this fixed chunk and is appended to the caller's string piece by piece.
  std::array<uint8_t, 64 * 1024> out;
};

// The default case serves level 3, since GzipAppendFast has already refused levels outside 0..3.
size_t fastLevelBufferSize(int level) {
  switch (level) {
    case 0:
      return ISAL_DEF_LVL0_DEFAULT;
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    default:
      return ISAL_DEF_LVL3_DEFAULT;
  }
}

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// gzip header flags.
constexpr unsigned kFHCRC = 0x02, kFEXTRA = 0x04, kFNAME = 0x08, kFCOMMENT = 0x10, kFReserved = 0xE0;

// Parses the gzip header at the start of `in`; returns its length.
Result<size_t> parseHeader(std::string_view in) {
  // pos never passes n below, so the n - pos in each length check cannot wrap around.
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  if (n < 10) {
    // A short prefix of a valid header is a truncated member; anything else
    // is not gzip at all.
    static constexpr unsigned char kMagic[3] = {0x1f, 0x8b, 8};
    // Two bytes 1f 8b match the magic as far as they go and count as cut short; "hi" does not
    // match and is no gzip.
    if (std::memcmp(p, kMagic, std::min<size_t>(n, 3)) == 0) return Err("unexpected EOF");
    return Err("gzip: invalid header");
  }
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || (p[3] & kFReserved) != 0) {
    return Err("gzip: invalid header");
  }
  const unsigned flags = p[3];
  size_t pos = 10;
  if (flags & kFEXTRA) {
    if (n - pos < 2) return Err("unexpected EOF");
    // The length is little-endian: bytes 3, 0 mean three bytes of extra data to skip.
    size_t xlen = size_t{p[pos]} | size_t{p[pos + 1]} << 8;
    pos += 2;
    if (n - pos < xlen) return Err("unexpected EOF");
    pos += xlen;
  }
  // The order matters: the name is stored before the comment. Each ends with a zero byte, and pos
  // moves just past it.
  for (unsigned f : {kFNAME, kFCOMMENT}) {
    if ((flags & f) == 0) continue;
    const void* z = std::memchr(p + pos, 0, n - pos);
    if (z == nullptr) return Err("unexpected EOF");
    pos = static_cast<size_t>(static_cast<const unsigned char*>(z) - p) + 1;
  }
  if (flags & kFHCRC) {
    if (n - pos < 2) return Err("unexpected EOF");
    uint32_t want = uint32_t{p[pos]} | uint32_t{p[pos + 1]} << 8;
    // The sum covers the header from its first byte up to, but not including, the stored value, so
    // this must run after the optional fields are skipped.
    if ((libdeflate_crc32(0, p, pos) & 0xffff) != want) return Err("gzip: invalid header");
    pos += 2;
  }
  return pos;
}

}  // namespace

Status GzipCompressTo(std::string_view data, int level, std::string& out) {
  // The default is resolved before the range check, and the check comes before compressorFor,
  // which uses the level as an array index.
  if (level == -1) level = kGzipDefaultLevel;
  if (level < 0 || level > kMaxLevel) {
    return Error(Sprintf("gzip: invalid compression level: %d", level));
  }
  libdeflate_compressor* c = compressorFor(level);
  if (c == nullptr) return Error("gzip: cannot allocate a compressor");
  // The bound is the worst-case size for this input, so a single call has enough room; the string
  // is cut to the real length afterwards.
  out.resize(libdeflate_gzip_compress_bound(c, data.size()));
  size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
  if (n == 0) return Error("gzip: compression failed");
  out.resize(n);
  return OkStatus();
}

Status GzipAppendFast(std::string_view data, int level, std::string& out) {
  if (level < kGzipFastMinLevel || level > kGzipFastMaxLevel) {
    return Error(Sprintf("gzip: invalid fast compression level: %d", level));
  }
  thread_local std::unique_ptr<FastCompressor> cached;
  if (!cached) cached = std::make_unique<FastCompressor>();
  FastCompressor& c = *cached;
  // Sized before its address is handed to the stream, because resize may move the buffer.
  c.levelBuffer.resize(fastLevelBufferSize(level));

  isal_zstream& s = c.stream;
  // Initialising resets the stream's settings, so the level, its buffer and the gzip wrapper are
  // set after it, again for every member.
  isal_deflate_init(&s);
  s.level = static_cast<uint32_t>(level);
  s.level_buf = c.levelBuffer.data();
  s.level_buf_size = static_cast<uint32_t>(c.levelBuffer.size());
  s.gzip_flag = IGZIP_GZIP;
  s.flush = NO_FLUSH;
  s.end_of_stream = 0;
  // The input is given in pieces the stream's 32-bit counts can hold.
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  // Only a first guess at the compressed size; append grows the string if it is too small.
  out.reserve(out.size() + data.size() / 4 + 64);
  // The body runs at least once, so empty input still produces a complete member.
  do {
    if (s.avail_in == 0) {
      // An input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB, and end_of_stream is set with
      // the last one.
      const size_t n = std::min<size_t>(left, uint32_t{1} << 30);
      s.next_in = const_cast<uint8_t*>(in);
      s.avail_in = static_cast<uint32_t>(n);
      in += n;
      left -= n;
      s.end_of_stream = left == 0 ? 1 : 0;
    }
    s.next_out = c.out.data();
    s.avail_out = static_cast<uint32_t>(c.out.size());
    if (isal_deflate(&s) != COMP_OK) return Error("gzip: compression failed");
    out.append(reinterpret_cast<const char*>(c.out.data()), c.out.size() - s.avail_out);
  } while (s.internal_state.state != ZSTATE_END);
  return OkStatus();
}

Result<std::string> GzipCompress(std::string_view data, int level) {
  std::string out;
  if (Status s = GzipCompressTo(data, level, out); !s.ok()) return Err(*s);
  return out;
}

Result<std::string> GzipDecompress(std::string_view data, size_t maxOutput) {
  // Without this test the loop would not run and empty input would pass as an empty result.
  if (data.empty()) return Err("EOF", ErrorKind::kEOF);
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) return Err("gzip: cannot allocate a decompressor");

  std::string out;
  std::string_view rest = data;
  while (!rest.empty()) {
    auto header = parseHeader(rest);
    if (!header) return Err(header.error());
    rest.remove_prefix(*header);

    // Deflate expands at most about 1032:1, so no honest member can need
    // more room than that; the size trailer (read as if this were the last
    // member) only narrows the first guess.
    const size_t room = maxOutput - out.size();
    size_t guess = rest.size() >= 4 ? le32(reinterpret_cast<const unsigned char*>(rest.data()) + rest.size() - 4) : 0;
    // The comparison keeps the multiplication from overflowing on a huge input.
    const size_t ceiling = rest.size() > (SIZE_MAX - 1024) / 1032 ? SIZE_MAX : rest.size() * 1032 + 1024;
    // With 100 bytes left the ceiling is 104224: a trailer of 13 is raised to 4096, one of
    // 0xffffffff is cut to 104224.
    guess = std::clamp<size_t>(guess, std::min<size_t>(4096, ceiling), ceiling);
    // As guess never exceeds room, out never outgrows maxOutput, and the subtraction for the next
    // member cannot wrap.
    guess = std::min(guess, room);

    const size_t base = out.size();
    size_t usedIn = 0, produced = 0;
    for (;;) {
      // A retry decompresses this member from its start again; earlier members, below base, stay
      // untouched.
      out.resize(base + guess);
      libdeflate_result r =
          libdeflate_deflate_decompress_ex(d, rest.data(), rest.size(), out.data() + base, guess, &usedIn, &produced);
      if (r == LIBDEFLATE_SUCCESS) break;
      if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return Err("flate: corrupt input");
      if (guess == room) return Err(Sprintf("gzip: decompressed size exceeds %d bytes", maxOutput));
      // Grows by doubling up to room: with room 10000 the tries are 4096, 8192 and 10000.
      // Comparing with room / 2 avoids overflow in the doubling.
      guess = guess > room / 2 ? room : std::max<size_t>(guess * 2, 4096);
      guess = std::min(guess, room);
    }
    out.resize(base + produced);
    rest.remove_prefix(usedIn);

    if (rest.size() < 8) return Err("unexpected EOF");
    const auto* t = reinterpret_cast<const unsigned char*>(rest.data());
    uint32_t crc = libdeflate_crc32(0, out.data() + base, produced);
    // The trailer holds the size modulo 2^32, hence the cast: a member of 4 GiB + 5 bytes stores
    // 5.
    if (le32(t) != crc || le32(t + 4) != static_cast<uint32_t>(produced)) {
      return Err("gzip: invalid checksum");
    }
    // Whatever is left must start a new member, so trailing bytes go through parseHeader too.
    rest.remove_prefix(8);
  }
  return out;
}

}  // namespace rdz::base
