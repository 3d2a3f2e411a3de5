/*
 * Wraps OpenSSL's one-shot digest, HMAC and random calls, and does hex and Base64 by hand. The
 * public hash functions pick an algorithm and hand it to one of two shared helpers that return raw
 * bytes; the hex forms pass those bytes on to the hex encoder. A failing digest or HMAC throws,
 * while malformed Base64 and a failing random source come back as error results. No state is kept
 * between calls.
 */
#include "base/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/panic.h"

namespace rdz::base {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  // EVP_MAX_MD_SIZE is large enough for any digest OpenSSL offers; n receives the length written,
  // which cuts the result to 16 bytes for MD5.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) {
    // Only a broken library setup gets here (the algorithms are built in).
    throw Panic("digest: EVP_Digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &n) == nullptr) {
    throw Panic("digest: HMAC failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, '=' and line breaks included, so Base64Decode
// handles those before it calls here.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Md5(std::string_view data) { return digest(EVP_md5(), data); }
std::string Md5Hex(std::string_view data) { return HexEncode(Md5(data)); }
std::string Sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }
std::string HmacSha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data); }
std::string HmacSha256(std::string_view key, std::string_view data) { return hmac(EVP_sha256(), key, data); }

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // Plain char may be signed, and a byte such as 0xff would then shift to a negative index.
    auto c = static_cast<unsigned char>(data[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 15];
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  // Every started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  size_t o = 0, i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Packs 24 bits and cuts them into four sextets: "foo" is 0x666f6f, giving 25, 38, 61, 47, or
    // "Zm9v".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (size_t left = data.size() - i; left > 0) {
    // One or two bytes remain, and the absent ones count as zero bits: "fo" is 0x666f00, giving
    // "Zm8" and one '='.
    uint32_t v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto bad = [](size_t at) { return Err("illegal base64 data at input byte " + std::to_string(at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in the current group
  int padding = 0;  // '=' seen in the current (last) group
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only complete a group of two or three sextets.
      if (have + padding < 2) return bad(i);
      ++padding;
      if (have + padding == 4) {
        if (have == 2) {
          // Two sextets hold 12 bits, of which the top 8 are the byte: "Zg" is 25 << 6 | 32 =
          // 1632, and 1632 >> 4 = 102, 'f'.
          out.push_back(static_cast<char>(acc >> 4));
        } else {
          // Three sextets hold 18 bits: two bytes and two spare low bits.
          out.push_back(static_cast<char>(acc >> 10));
          out.push_back(static_cast<char>(acc >> 2));
        }
        have = 0;
        // Nothing but line breaks may follow the padding.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return bad(j);
        }
        return out;
      }
      continue;
    }
    const int v = b64Value(c);
    // Once padding has begun, even a valid character is an error.
    if (v < 0 || padding > 0) return bad(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have != 0 || padding != 0) return bad(text.size());
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  for (size_t done = 0; done < n;) {
    // RAND_bytes takes its count as an int, so large requests go in pieces of at most 2^30 bytes;
    // n = 0 skips the loop and yields an empty string.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    if (RAND_bytes(p + done, chunk) != 1) {
      char msg[256];
      ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
      return Err(std::string("random source failed: ") + msg);
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

}  // namespace rdz::base
