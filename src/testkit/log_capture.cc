/*
 * Collects log output in memory so that tests can read it or wait for it. LogCapture puts a sink
 * in place of the log output for its lifetime, while RecordingLogger takes messages handed to it
 * directly. Writers append under a mutex and then signal, which makes the waiting methods look
 * again.
 */
#include "testkit/log_testing.h"

#include <unistd.h>

namespace rdz::testkit {

namespace {

// A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Counts lines, not occurrences: a line that holds `part` twice adds 1.
int countContaining(const std::vector<std::string>& lines, std::string_view part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

}  // namespace

std::string Pid() { return std::to_string(::getpid()); }

Status CaptureSink::WriteLine(std::string_view line) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Adds no newline of its own; lines are told apart later only by the newlines written here.
    text_ += line;
  }
  cv_.notify_all();
  return OkStatus();
}

std::string CaptureSink::All() const {
  std::lock_guard<std::mutex> l(mu_);
  return text_;
}

std::string CaptureSink::Take() {
  std::lock_guard<std::mutex> l(mu_);
  return std::exchange(text_, {});
}

// Looks at each line by itself, so text that spans a newline is not found, nor is anything already
// removed by Take().
bool CaptureSink::WaitFor(std::string_view text, base::Duration limit) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return countContaining(splitLines(text_), text) > 0; });
}

// The old level is read in the initialiser list, before the body changes it, so the destructor can
// put it back.
LogCapture::LogCapture(int level) : sink_(std::make_shared<CaptureSink>()), level_(log::GetLevel()) {
  log::SetOutput(sink_, false);
  log::SetLevel(level);
}

LogCapture::~LogCapture() {
  log::SetLevel(level_);
  log::ResetOutput();
}

std::string LogCapture::All() const { return sink_->All(); }

std::string LogCapture::Take() { return sink_->Take(); }

std::vector<std::string> LogCapture::Lines() const { return splitLines(All()); }

// Strips what varies between runs: "[W] pid[42] disk full" and "[W] disk full" both become "W disk
// full". Lines without a leading bracketed tag stay as they are.
std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    const size_t tagEnd = l.find(']');
    if (l.empty() || l[0] != '[' || tagEnd == std::string::npos) {
      out.push_back(l);
      continue;
    }
    const size_t pid = l.find("] pid[");
    // Starting at pid + 2 passes over the tag's own bracket, so the search finds the one that
    // closes the pid.
    std::string msg = pid != std::string::npos ? l.substr(l.find(']', pid + 2) + 2) : l.substr(tagEnd + 2);
    out.push_back(l.substr(1, tagEnd - 1) + " " + msg);
  }
  return out;
}

int LogCapture::Count(std::string_view text) const { return countContaining(Lines(), text); }

void RecordingLogger::Emit(Family, const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::move(t));
  }
  cv_.notify_all();
}

std::vector<std::string> RecordingLogger::Lines() const {
  std::lock_guard<std::mutex> l(mu_);
  return lines_;
}

// Compares the whole line, unlike Count and WaitFor, which accept a part of it.
bool RecordingLogger::Has(std::string_view line) const {
  for (const auto& l : Lines()) {
    if (l == line) return true;
  }
  return false;
}

int RecordingLogger::Count(std::string_view part) const { return countContaining(Lines(), part); }

bool RecordingLogger::WaitFor(std::string_view part, base::Duration limit) {
  std::unique_lock<std::mutex> l(mu_);
  // Reads lines_ directly, since Lines() would lock mu_ a second time and deadlock.
  return cv_.wait_for(l, limit, [&] { return countContaining(lines_, part) > 0; });
}

}  // namespace rdz::testkit
