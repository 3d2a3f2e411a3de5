// Message digests, HMAC, Base64, hex and random bytes (over OpenSSL 3).
//
// Digests return their raw bytes in a std::string (16 bytes for MD5, 20 for
// SHA-1 HMACs, 32 for SHA-256); the *Hex forms are lower-case hex.
// All functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rdz::base {

std::string Md5(std::string_view data);
std::string Md5Hex(std::string_view data);
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// Lower-case hex of the bytes.
std::string HexEncode(std::string_view data);

// Base64 with the standard alphabet and padding (RFC 4648).
std::string Base64Encode(std::string_view data);
// Strict decoding of Base64Encode's form; carriage returns and line feeds
// are skipped. Errors: "illegal base64 data at input byte N", N being the
// offset of the first byte that cannot be there (the input length when the
// input ends inside a group of four).
Result<std::string> Base64Decode(std::string_view text);

// n bytes from the cryptographic random source; fails only when the source
// does.
Result<std::string> RandomBytes(size_t n);

}  // namespace rdz::base
