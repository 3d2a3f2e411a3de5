/*
 * Turns random bytes into hex text, and shifts the leading digest bytes one by one into a number,
 * so host byte order never matters.
 */
#include "base/ident.h"

#include <openssl/rand.h>

#include "base/digest.h"

namespace rdz::base {

std::string Rand(size_t n) {
  std::string b(n, '\0');
  if (n > 0) (void)RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return HexEncode(b);
}

uint64_t IDFromString(std::string_view text) {
  const std::string d = Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | static_cast<unsigned char>(d[static_cast<size_t>(i)]);
  return id;
}

}  // namespace rdz::base
