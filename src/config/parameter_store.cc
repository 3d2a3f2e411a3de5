#include "config/parameter_store.h"

#include "base/duration.h"
#include "base/format.h"

namespace rdz::config {

Status ForEachParameterByPath(aws::ParameterStore& store, const std::string& prefix, base::Clock& clock,
                              const std::function<void(const aws::Parameter&)>& each) {
  const base::WallTime start = clock.Now();
  size_t valueBytes = 0;
  std::string token;
  for (int page = 0;; ++page) {
    if (page == kMaxParameterPages) {
      return Error(Sprintf("parameter store: more than %d pages under %s", kMaxParameterPages, prefix));
    }
    // Checked before each further page: a single request has its own
    // time-out.
    if (page > 0 && clock.Now() - start > kMaxParameterFetchTime) {
      return Error(Sprintf("parameter store: reading the parameters under %s took longer than %s", prefix,
                           base::FormatDuration(kMaxParameterFetchTime)));
    }
    auto answer = store.GetParametersByPath(prefix, token);
    if (!answer) {
      // A connection that ends before any answer reads as a cut-off one.
      if (answer.error().kind() == ErrorKind::kEOF) return Error("unexpected EOF", ErrorKind::kEOF);
      return answer.error();
    }
    for (const auto& p : answer->Parameters) {
      valueBytes += p.Value.size();
      if (valueBytes > kMaxParameterBytesPerPrefix) {
        return Error(Sprintf("parameter store: the values under %s are larger than %d bytes", prefix,
                             kMaxParameterBytesPerPrefix));
      }
      each(p);
    }
    if (answer->NextToken.empty() || answer->NextToken == token) return OkStatus();
    token = std::move(answer->NextToken);
  }
}

}  // namespace rdz::config
