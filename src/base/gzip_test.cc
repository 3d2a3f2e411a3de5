/*
 * Exercises both compressors and the decompressor on in-memory buffers, with fixed gzip bytes and
 * the system's gzip command as outside references. Most tests compress, decompress and compare;
 * others build or damage members by hand and check the exact error text. The decompression bound
 * is often set to exactly the expected size, or one less, to test its edge. Random inputs come
 * from fixed seeds, so a failure repeats.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace rdz::base {
namespace {

// Such bytes hardly compress, which makes the output about as large as the input.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// "hello, world\n" as written by the gzip command: plain, and with the
// original file name in the header.
const std::string kHelloPlain =
    bytes({0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51,
           0x28, 0xcf, 0x2f, 0xca, 0x49, 0xe1, 0x02, 0x00, 0x53, 0x74, 0x24, 0xf4, 0x0d, 0x00, 0x00, 0x00});
// The name field makes this header 20 bytes long instead of 10; the rest is the same.
const std::string kHelloNamed =
    bytes({0x1f, 0x8b, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x68, 0x65, 0x6c, 0x6c, 0x6f,
           0x2e, 0x74, 0x78, 0x74, 0x00, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x28, 0xcf, 0x2f,
           0xca, 0x49, 0xe1, 0x02, 0x00, 0x53, 0x74, 0x24, 0xf4, 0x0d, 0x00, 0x00, 0x00});

// The bound equals the input's size, so an output that fills it exactly must be accepted, down to
// a bound of 0 for the empty input.
TEST(Gzip, RoundTripsAtEveryLevel) {
  const std::string inputs[] = {"", "x", std::string(100000, 'a'), randomBytes(70000, 1),
                                std::string(R"([{"host":1,"metrics":[{"name":"a.b","startts":60,"points":[]}]}])")};
  for (int level = -1; level <= 9; ++level) {
    for (const auto& in : inputs) {
      auto z = GzipCompress(in, level);
      ASSERT_TRUE(z) << level;
      auto back = GzipDecompress(*z, in.size());
      ASSERT_TRUE(back) << "level " << level << ": " << back.error().message();
      EXPECT_EQ(*back, in) << level;
    }
  }
}

TEST(Gzip, LevelsChangeTheOutput) {
  // Of 51000 bytes, only the 1000 random ones resist compression, so level 1 must get below 5100.
  const std::string in = std::string(50000, 'a') + randomBytes(1000, 2);
  auto stored = GzipCompress(in, 0), fast = GzipCompress(in, 1), def = GzipCompress(in, -1), six = GzipCompress(in, 6);
  ASSERT_TRUE(stored && fast && def && six);
  EXPECT_GT(stored->size(), in.size());  // level 0 stores the data as it is
  EXPECT_LT(fast->size(), in.size() / 10);
  EXPECT_EQ(*def, *six);  // -1 is level 6
}

TEST(Gzip, RejectsOtherLevels) {
  // Level 12 matters here: libdeflate itself accepts it, so the refusal has to come from the check
  // in GzipCompressTo.
  for (int level : {-2, 10, 12, 100}) {
    auto z = GzipCompress("abc", level);
    ASSERT_FALSE(z) << level;
    EXPECT_EQ(z.error().message(), "gzip: invalid compression level: " + std::to_string(level));
  }
}

TEST(Gzip, CompressToReusesTheBuffer) {
  std::string out = "old contents";
  ASSERT_TRUE(GzipCompressTo("abc", 6, out).ok());
  // Had the old contents stayed in front, the header check would fail.
  EXPECT_EQ(GzipDecompress(out, 100).value(), "abc");
}

// The fast compressor appends members: what was in the buffer stays, and
// the members read back as the concatenation of their inputs, also when a
// member's output is larger than the compressor's output buffer.
TEST(Gzip, FastCompressorAppendsMembersAtEveryLevel) {
  // The 300000 random bytes need several 64 KiB chunks, and the empty string must still give a
  // whole member.
  const std::string inputs[] = {"", std::string(200000, 'a'), randomBytes(300000, 4), "tail"};
  for (int level = kGzipFastMinLevel; level <= kGzipFastMaxLevel; ++level) {
    std::string out, whole;
    for (const auto& in : inputs) {
      ASSERT_TRUE(GzipAppendFast(in, level, out).ok()) << level;
      whole += in;
    }
    // The bound is the size of all four inputs together, 500004 bytes.
    auto back = GzipDecompress(out, whole.size());
    ASSERT_TRUE(back) << "level " << level << ": " << back.error().message();
    // Compared inside EXPECT_TRUE, so a failure prints the level and not two strings of half a
    // megabyte.
    EXPECT_TRUE(*back == whole) << level;
  }
  // The levels just outside the range. Here -1 does not stand for a default, unlike in
  // GzipCompress, and a refused call must leave the buffer alone.
  for (int level : {-1, 4}) {
    std::string out = "kept";
    Status s = GzipAppendFast("abc", level, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s->message(), "gzip: invalid fast compression level: " + std::to_string(level));
    EXPECT_EQ(out, "kept");
  }
}

TEST(Gzip, ReadsWhatTheGzipCommandWrites) {
  for (const auto& z : {kHelloPlain, kHelloNamed}) {
    auto out = GzipDecompress(z, 1 << 20);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "hello, world\n");
  }
}

// A round trip cannot show that both directions share the same mistake; an independent reader can.
// The test needs a shell with a gzip command.
TEST(Gzip, TheGzipCommandReadsWhatWeWrite) {
  const std::string in = randomBytes(5000, 3) + std::string(5000, 'z');
  auto z = GzipCompress(in, 9);
  ASSERT_TRUE(z);
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/rdz_gzip_test.gz";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command reads it.
  std::ofstream(path, std::ios::binary) << *z;
  std::string cmd = "gzip -dc " + path + " > " + dir + "/rdz_gzip_test.out";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(dir + "/rdz_gzip_test.out", std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(back, in);
  std::remove(path.c_str());
  std::remove((dir + "/rdz_gzip_test.out").c_str());
}

TEST(Gzip, HeaderWithEveryOptionalField) {
  // FEXTRA, FNAME, FCOMMENT and FHCRC in front of a body from the compressor.
  const std::string body = GzipCompress("payload", 6).value().substr(10);
  std::string h = bytes({0x1f, 0x8b, 8, 0x02 | 0x04 | 0x08 | 0x10, 0, 0, 0, 0, 0, 3});
  // The extra field: a little-endian length of 3, then its three bytes.
  h += bytes({3, 0, 'a', 'b', 'c'});
  // The count of 5 takes in the literal's closing zero, which ends the field; the 8 below does the
  // same for the comment.
  h += std::string("name", 5);
  h += std::string("comment", 8);
  // The header CRC: the low 16 bits of the CRC-32 of the header so far.
  uint32_t crc = 0xFFFFFFFF;
  // Worked out bit by bit, independently of the library that parseHeader uses. The expression 0 -
  // (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is applied
  // only then.
  for (unsigned char c : h) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  crc ^= 0xFFFFFFFF;
  std::string good = h + bytes({static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8)}) + body;
  EXPECT_EQ(GzipDecompress(good, 100).value(), "payload");

  // Only the stored sum is wrong, by one bit; the body is intact, so the error can come from the
  // header check alone.
  std::string badCrc = h + bytes({static_cast<unsigned char>(crc ^ 1), static_cast<unsigned char>(crc >> 8)}) + body;
  EXPECT_EQ(GzipDecompress(badCrc, 100).error().message(), "gzip: invalid header");
}

// The empty member in the middle adds no output and must not end the walk.
TEST(Gzip, ConcatenatedMembersDecompressToTheConcatenation) {
  auto a = GzipCompress("first,", 1).value(), b = GzipCompress("", 6).value(), c = GzipCompress("third", 9).value();
  EXPECT_EQ(GzipDecompress(a + b + c, 100).value(), "first,third");
  // The bound covers all members together.
  EXPECT_EQ(GzipDecompress(a + b + c, 11).value(), "first,third");
  // After "first," only 4 bytes of room are left, and "third" needs 5.
  EXPECT_FALSE(GzipDecompress(a + b + c, 10));
}

TEST(Gzip, OutputIsBounded) {
  const std::string big(8 << 20, '\0');
  const std::string bomb = GzipCompress(big, 9).value();
  // Makes sure the input is really dense: 8 MiB from less than 64 KiB is more than 128:1.
  ASSERT_LT(bomb.size(), 64u << 10);

  auto exact = GzipDecompress(bomb, big.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), big.size());

  // The limits run from no room at all to one byte short of the full size.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{4096}, big.size() - 1}) {
    auto r = GzipDecompress(bomb, limit);
    ASSERT_FALSE(r) << limit;
    EXPECT_EQ(r.error().message(), "gzip: decompressed size exceeds " + std::to_string(limit) + " bytes");
  }

  // A size trailer that lies (claims 4 GiB) neither helps nor hurts: the
  // data still decompresses within its real size and fails the check.
  std::string liar = GzipCompress("small", 6).value();
  // The size field is the last four bytes of the member.
  liar[liar.size() - 1] = '\xff';
  liar[liar.size() - 2] = '\xff';
  liar[liar.size() - 3] = '\xff';
  liar[liar.size() - 4] = '\xff';
  // With no bound from the caller, the first buffer is limited by the length of the input alone.
  EXPECT_EQ(GzipDecompress(liar, SIZE_MAX).error().message(), "gzip: invalid checksum");
}

TEST(Gzip, DamagedInput) {
  const std::string good = GzipCompress("some text to damage, some text to damage", 6).value();
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x40);
    return s;
  };
  // The trailer is four bytes of CRC, then four of size, so a flip at size() - 6 hits the CRC and
  // one at size() - 2 the size. In the last row the body byte 0x07 announces a final block of type
  // 3, which deflate reserves.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", "EOF"},
      {"not gzip", "hello, this is plain text", "gzip: invalid header"},
      {"short non-gzip", "hi", "gzip: invalid header"},
      {"header cut short", good.substr(0, 6), "unexpected EOF"},
      {"trailer cut short", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"reserved flag",
       [&] {
         std::string s = good;
         s[3] = '\x20';
         return s;
       }(),
       "gzip: invalid header"},
      {"not deflate",
       [&] {
         std::string s = good;
         s[2] = 7;
         return s;
       }(),
       "gzip: invalid header"},
      {"crc", flip(good.size() - 6), "gzip: invalid checksum"},
      {"size", flip(good.size() - 2), "gzip: invalid checksum"},
      {"garbage after the member", good + "junk data here", "gzip: invalid header"},
      {"zeros after the member", good + std::string(20, '\0'), "gzip: invalid header"},
      {"bad block type", bytes({0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "flate: corrupt input"},
  };
  for (const auto& c : cases) {
    auto r = GzipDecompress(c.in, 1 << 20);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(GzipDecompress("", 10).error().kind(), ErrorKind::kEOF);

  // No single-bit flip yields different data: it is an error, or it hit
  // padding bits that carry nothing.
  const std::string want = GzipDecompress(good, 1 << 20).value();
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      // A fresh copy each time keeps the damage to a single bit.
      std::string s = good;
      s[i] = static_cast<char>(s[i] ^ (1 << bit));
      auto r = GzipDecompress(s, 1 << 20);
      // Success is allowed because parseHeader does not look at bytes 4 to 9 of the header; only
      // the data must be the same.
      if (r) {
        EXPECT_EQ(*r, want) << i << "/" << bit;
      }
    }
  }
}

}  // namespace
}  // namespace rdz::base
