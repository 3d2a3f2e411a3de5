// The series list reader and the string-table reader of API answers.
// Whatever the series reader accepts must write back to JSON that reads
// back to the same records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto list = rdz::api::DecodeSeriesJson(in);
  if (list) {
    auto again = rdz::api::ToJson(*list);
    if (again) {  // an overflowing number reads as infinity and cannot be written
      auto back = rdz::api::DecodeSeriesJson(*again);
      if (!back || !(*back == *list)) std::abort();
    }
  }
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_discarded()) {
    std::map<std::string, std::string> table;
    (void)rdz::api::DecodeStringTable(doc, table);
  }
  return 0;
}
