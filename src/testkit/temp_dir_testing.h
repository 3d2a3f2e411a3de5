// Temporary directories and small file helpers for tests. TempDir is the
// one scratch directory of tests and benchmarks: none makes its own.
#pragma once

#include <string>

namespace rdz::testkit {

// A fresh private directory under $TMPDIR (or /tmp), removed with its
// contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return Path(name); }
  // Writes `content` to `name` inside the directory; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Replaces the content of a file, creating it when missing.
void WriteFile(const std::string& path, const std::string& content);

}  // namespace rdz::testkit
