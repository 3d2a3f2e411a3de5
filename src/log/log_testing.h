// Helpers for the logging tests: a sink that keeps what it is given, a
// private temporary directory, small file helpers and the line patterns.
// Test-only; not part of the library.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "log/log.h"

namespace rdz::log::testing {

class CaptureSink final : public Sink {
 public:
  Status WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    text_ += line;
    return std::nullopt;
  }
  std::string Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(text_, {});
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rdz-log-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Regex pieces: the date/time header and this process's id.
inline const std::string kDate = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
inline std::string Pid() { return std::to_string(::getpid()); }

}  // namespace rdz::log::testing
