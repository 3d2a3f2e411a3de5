/*
 * Checks the digests, HMACs, hex and Base64 against fixed expected texts, then Base64 against
 * itself on random bytes. The error cases pin the exact message, offset included. The last two
 * tests cover the identifier functions, which are expected to agree with the MD5 digest and to
 * give fresh hex.
 */
#include "base/digest.h"

#include <random>

#include <gtest/gtest.h>

#include "base/ident.h"

namespace rdz::base {
namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5("abc").size(), 16u);
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256(std::string(1000, 'a')).size(), 32u);

  const std::string key1(20, '\x0b');
  EXPECT_EQ(HexEncode(HmacSha1(key1, "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(HexEncode(HmacSha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(HexEncode(HmacSha256(key1, "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Keys longer than the block are hashed first.
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // The explicit length keeps the leading NUL, which would otherwise end the string at once; 0x80
  // and 0xff exercise bytes that are negative as signed char.
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
}

TEST(Base64, Vectors) {
  struct Case {
    const char *plain, *coded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
               {"\xfb\xef", "++8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.coded);
    EXPECT_EQ(Base64Decode(c.coded).value(), c.plain) << c.coded;
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmE=\n").value(), "fooba");  // line breaks are skipped

  std::mt19937 rng(3);
  // The fixed seed makes a failure repeatable. Lengths run from 0 to 49 and the bytes take any
  // value, NUL included, which the table of C strings above cannot hold.
  for (int i = 0; i < 200; ++i) {
    std::string s(rng() % 50, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
  }
}

// The number is the offset the message must name. "Zm=v" fails at 3, because a character follows
// padding; "Zg" and "Zg=" stop inside a group, so they report their lengths, 2 and 3.
TEST(Base64, RejectsMalformedInput) {
  struct Case {
    const char* in;
    int at;
  } cases[] = {
      {"Zg", 2},      {"Zg=", 3},   {"Zm9vY", 5}, {"Z===", 1}, {"====", 0}, {"Zm=v", 3},
      {"Zg==Zg==", 4}, {"Zg==x", 4}, {"Zm9v!", 4}, {"Zm 9v", 2}, {"Zm9v-_", 4},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.in;
  }
}

// The expected numbers are the first 8 of the 16 digest bytes, highest first: the MD5 of "abc"
// starts 900150983cd24fb0.
TEST(Ident, IDFromStringIsTheMd5PrefixBigEndian) {
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204u);
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0u);
}

TEST(Ident, RandGivesFreshLowerCaseHex) {
  const std::string a = Rand(), b = Rand();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The argument counts bytes, each printed as two hex digits.
  EXPECT_EQ(Rand(4).size(), 8u);
  EXPECT_EQ(Rand(0), "");
  EXPECT_EQ(RandomBytes(100).value().size(), 100u);
  EXPECT_NE(RandomBytes(16).value(), RandomBytes(16).value());
}

}  // namespace
}  // namespace rdz::base
