#include "base/json_answer.h"

#include <sstream>
#include <string>

#include "base/format.h"

namespace rdz::base {
namespace {

// Walks a JSON text without building anything, to stop at the first array
// or object nested deeper than kMaxJsonAnswerDepth. Syntax errors are left
// to the parser that follows, which reports them.
class DepthCheck final : public nlohmann::json::json_sax_t {
 public:
  bool tooDeep = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonAnswerDepth) return true;
    tooDeep = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

Result<nlohmann::json> DecodeJsonAnswer(std::string_view body, JsonFaultText faultText) {
  if (body.size() > kMaxJsonAnswerBytes) {
    return Err(
        Sprintf("JSON answer of %d bytes is larger than the limit of %d bytes", body.size(), kMaxJsonAnswerBytes));
  }
  DepthCheck depth;
  nlohmann::json::sax_parse(body, &depth, nlohmann::json::input_format_t::json, false);
  if (depth.tooDeep) return Err(Sprintf("JSON answer nested deeper than %d levels", kMaxJsonAnswerDepth));
  try {
    // Only the first value: what follows it is not looked at.
    std::istringstream in{std::string(body)};
    nlohmann::json value;
    in >> value;
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    if (faultText == JsonFaultText::kPositionOnly) return Err(Sprintf("not JSON (at byte %d)", e.byte));
    return Err(e.what());
  } catch (const nlohmann::json::exception& e) {
    if (faultText == JsonFaultText::kPositionOnly) return Err("not JSON");
    return Err(e.what());
  }
}

}  // namespace rdz::base
