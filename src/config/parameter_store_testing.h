// Test helper: a Parameter Store in memory. It answers in pages of
// `pageSize` parameters with continuation tokens "page-N", records every
// request, and can fail a chosen request or never end. The state is shared between the
// test and the clients that factory() makes, so the test reads the requests
// after the Config has taken the client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/parameter_store.h"
#include "base/error.h"
#include "config/config.h"

namespace rdz::config::testing {

struct FakeParameterStoreState {
  // Path (with its trailing "/") -> the parameters the store answers with.
  std::map<std::string, std::vector<aws::Parameter>> byPath;
  size_t pageSize = 10;
  // Request number (0 for the first) -> the error it fails with.
  std::map<size_t, Error> failures;
  // When not empty, every page carries this token instead of "page-N".
  std::string fixedToken;
  // When set, the store never ends: every page holds pageSize new parameters
  // with values of this many bytes and a token for the next page.
  std::optional<size_t> endlessValueBytes;
  // Runs at every request (to move a fake clock, say).
  std::function<void()> onRequest;

  struct Request {
    std::string path, nextToken;
    bool operator==(const Request&) const = default;
  };
  std::vector<Request> requests;
  int clientsMade = 0;
};

class FakeParameterStore final : public aws::ParameterStore {
 public:
  explicit FakeParameterStore(std::shared_ptr<FakeParameterStoreState> s) : s_(std::move(s)) {}

  Result<aws::ParameterPage> GetParametersByPath(const std::string& path, const std::string& nextToken) override {
    const size_t n = s_->requests.size();
    s_->requests.push_back({path, nextToken});
    if (s_->onRequest) s_->onRequest();
    if (auto f = s_->failures.find(n); f != s_->failures.end()) return Err(f->second);
    if (s_->endlessValueBytes) {
      aws::ParameterPage page;
      for (size_t i = 0; i < s_->pageSize; ++i) {
        page.Parameters.push_back(
            {path + std::to_string(n) + "-" + std::to_string(i), std::string(*s_->endlessValueBytes, 'v')});
      }
      page.NextToken = "page-" + std::to_string(n + 1);
      return page;
    }
    size_t start = 0;
    if (nextToken.rfind("page-", 0) == 0) start = std::stoul(nextToken.substr(5)) * s_->pageSize;
    aws::ParameterPage page;
    const auto& all = s_->byPath[path];
    for (size_t i = start; i < all.size() && i < start + s_->pageSize; ++i) page.Parameters.push_back(all[i]);
    if (start + s_->pageSize < all.size()) {
      page.NextToken = s_->fixedToken.empty() ? "page-" + std::to_string(start / s_->pageSize + 1) : s_->fixedToken;
    }
    return page;
  }

 private:
  std::shared_ptr<FakeParameterStoreState> s_;
};

// A factory for Config::SetParameterStoreFactory over `state`.
inline ParameterStoreFactory FakeParameterStoreFactory(std::shared_ptr<FakeParameterStoreState> state) {
  return [state]() -> Result<std::unique_ptr<aws::ParameterStore>> {
    ++state->clientsMade;
    return std::make_unique<FakeParameterStore>(state);
  };
}

}  // namespace rdz::config::testing
