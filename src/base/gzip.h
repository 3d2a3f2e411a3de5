// Whole-buffer gzip (RFC 1952) compression and bounded decompression.
//
// Every gzip use in the daemon is a buffer already in memory (a series body,
// an archive object, the state file), so these work on whole buffers.
// GzipCompress is the general compressor (levels as zlib's); GzipAppendFast
// is a second one, several times faster at a somewhat larger output, for
// data written often and read seldom (the periodic checkpoints).
// Compressors and decompressors are cached per thread; all functions may be
// called from any thread at any time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rdz::base {

// The level the compressor uses when asked for level -1.
inline constexpr int kGzipDefaultLevel = 6;
// The levels the compressor takes: -1 (the default) up to 9.
inline constexpr int kGzipMinLevel = -1;
inline constexpr int kGzipMaxLevel = 9;

// Compresses `data` into one gzip member at `level`: -1 means the default
// level (6), 0 stores the data without compression, 1..9 trade speed for
// size. Any other level fails with "gzip: invalid compression level: N".
Result<std::string> GzipCompress(std::string_view data, int level);

// Like GzipCompress, but writes into `out` (replacing its contents), so a
// caller that packs many bodies can reuse one buffer.
Status GzipCompressTo(std::string_view data, int level, std::string& out);

// The levels GzipAppendFast takes: 0 (fastest) to 3 (smallest output).
inline constexpr int kGzipFastMinLevel = 0;
inline constexpr int kGzipFastMaxLevel = 3;

// Compresses `data` into one gzip member with the fast compressor and
// appends it to `out` (what `out` held stays). At level 1 it takes about a
// third of GzipCompress's CPU at level 1 for an output about 15 % larger.
// Any level outside 0..3 fails with "gzip: invalid fast compression
// level: N".
Status GzipAppendFast(std::string_view data, int level, std::string& out);

// Decompresses one or more concatenated gzip members. The output is never
// allowed to grow beyond `maxOutput` bytes: a larger result fails with
// "gzip: decompressed size exceeds N bytes" after using at most about
// maxOutput bytes of memory, whatever the members' size trailers claim.
// Errors: "EOF" (kind kEOF) for empty input, "unexpected EOF" for a member
// cut short, "gzip: invalid header" for a bad header (including garbage
// after the last member), "flate: corrupt input" for bad compressed data and
// "gzip: invalid checksum" for a CRC or size mismatch.
Result<std::string> GzipDecompress(std::string_view data, size_t maxOutput);

}  // namespace rdz::base
