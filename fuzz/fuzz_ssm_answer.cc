// The reader of the Parameter Store's GetParametersByPath answers. The first
// byte picks the status (200 or an error), the rest is the body. Whatever
// the body, the result is a page or an error with a text, and the
// credentials handed to the reader never show in that text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "aws/ssm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<std::string> kSecrets{"SECRETKEY", "SESSIONTOKEN"};
  int status = data[0] % 2 == 0 ? 200 : 400 + data[0] % 100;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto page = rdz::aws::ReadGetParametersByPathAnswer(status, "400 Bad Request", body, "req-1", kSecrets);
  if (page) {
    if (status != 200) std::abort();
    return 0;
  }
  const std::string& text = page.error().message();
  if (text.empty()) std::abort();
  for (const auto& s : kSecrets) {
    if (text.find(s) != std::string::npos) std::abort();
  }
  return 0;
}
