// A tree of dotted-name patterns: maps metric names to values.
//
// A pattern is made of dot-separated parts; a part is a literal word or a
// wildcard ("*" followed by an informational label) that stands for any one
// non-empty part. Matching is a single walk from the root, one step per name
// part; a literal child always wins over the wildcard child and the walk
// never backtracks, so "a.b" does not reach "a.*" when a literal "b" exists.
//
// Threading: build the tree on one thread, then share it read-only; Match
// and Lookup are const and safe from any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>

#include "base/error.h"
#include "base/panic.h"

namespace rdz::query {

// The text of the error every failed Match returns.
inline constexpr std::string_view kNoMatchingPattern = "no matching pattern";

// Splits the first part off a dotted name: returns (part, rest). Without a
// dot the part is the whole text and the rest is empty. A dot at the first
// or last position marks a malformed name: both results are empty.
inline std::pair<std::string_view, std::string_view> nextPart(std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return {text, {}};
  if (dot == 0 || dot + 1 == text.size()) return {{}, {}};
  return {text.substr(0, dot), text.substr(dot + 1)};
}

template <class T>
struct PatternNode {
  // The literal part, or for a wildcard child the text after "*" (matching
  // never reads it).
  std::string name;
  // Present exactly where an added pattern ends.
  std::optional<T> pattern;
  bool wildcard = false;
  // Literal children, created on first use.
  std::unique_ptr<absl::flat_hash_map<std::string, std::unique_ptr<PatternNode>>> children;
  std::unique_ptr<PatternNode> wildcardChild;

  // Adds the pattern made of `parts` below this node. An empty part is a
  // programming error and raises a Panic.
  void AddPattern(std::span<const std::string_view> parts, T value) {
    PatternNode* node = this;
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string_view part = parts[i];
      if (part.empty()) throw Panic("pattern tree: empty part in pattern");
      PatternNode* next;
      if (part.front() == '*') {
        if (!node->wildcardChild) {
          node->wildcardChild = std::make_unique<PatternNode>();
          node->wildcardChild->name = std::string(part.substr(1));
          node->wildcardChild->wildcard = true;
        }
        next = node->wildcardChild.get();
      } else {
        if (!node->children) node->children = std::make_unique<absl::flat_hash_map<std::string, std::unique_ptr<PatternNode>>>();
        auto& slot = (*node->children)[absl::string_view(part.data(), part.size())];
        if (!slot) {
          slot = std::make_unique<PatternNode>();
          slot->name = std::string(part);
        }
        next = slot.get();
      }
      node = next;
    }
    if (parts.empty()) throw Panic("pattern tree: empty part in pattern");
    node->pattern = std::move(value);
  }
};

template <class T>
class PatternTree {
 public:
  // Adds `pattern` with `value`, replacing the value of an equal pattern.
  // A pattern with an empty part ("a..b", ".a", "a.", "") raises a Panic.
  void AddPattern(std::string_view pattern, T value) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t dot = pattern.find('.', start);
      if (dot == std::string_view::npos) {
        parts.push_back(pattern.substr(start));
        break;
      }
      parts.push_back(pattern.substr(start, dot - start));
      start = dot + 1;
    }
    root_.AddPattern(parts, std::move(value));
  }

  // The value reached by `name`, or nullptr when there is no match. Does
  // not allocate.
  const T* Lookup(std::string_view name) const {
    const PatternNode<T>* node = &root_;
    std::string_view rest = name;
    while (!rest.empty()) {
      auto [part, tail] = nextPart(rest);
      if (part.empty()) return nullptr;
      rest = tail;
      const PatternNode<T>* next = nullptr;
      if (node->children) {
        auto it = node->children->find(absl::string_view(part.data(), part.size()));
        if (it != node->children->end()) next = it->second.get();
      }
      if (next == nullptr) next = node->wildcardChild.get();
      if (next == nullptr) return nullptr;
      node = next;
    }
    return node->pattern ? &*node->pattern : nullptr;
  }

  // The value reached by `name`, or the error "no matching pattern".
  Result<T> Match(std::string_view name) const {
    if (const T* v = Lookup(name)) return *v;
    return Err(std::string(kNoMatchingPattern));
  }

  const PatternNode<T>& root() const { return root_; }

 private:
  PatternNode<T> root_;
};

}  // namespace rdz::query
