/*
 * Tests the splitting of dotted names and the pattern tree built on it: literal parts win over
 * wildcards without backtracking, wildcards under one node share a child, and malformed patterns
 * raise a Panic.
 */
#include "query/pattern_tree.h"

#include <gtest/gtest.h>

namespace rdz::query {
namespace {

// Only the first dot is checked, so "a..b" splits into "a" and ".b"; the empty part shows up when
// ".b" is split in turn.
TEST(NextPart, Splits) {
  struct Case {
    std::string_view in, part, rest;
  } cases[] = {
      {"a", "a", ""},        {"a.b", "a", "b"},   {"a.b.c", "a", "b.c"},
      {"", "", ""},          {".a", "", ""},      {"a.", "", ""},
      {"a..b", "a", ".b"},   {".", "", ""},
  };
  for (const auto& c : cases) {
    auto [part, rest] = nextPart(c.in);
    EXPECT_EQ(part, c.part) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

TEST(PatternTree, MatchesLiteralFirstWithoutBacktracking) {
  PatternTree<int> t;
  t.AddPattern("a.*.c", 1);
  t.AddPattern("a.b.d", 2);
  t.AddPattern("a.*", 3);
  struct Case {
    std::string_view name;
    int want;  // 0: no match
  } cases[] = {
      {"a.x.c", 1}, {"a.b.d", 2}, {"a.x", 3},
      {"a.b", 0},     // literal b carries no value; a.* is not tried
      {"a.b.c", 0},   // b is preferred and has no child c
      {"a", 0},       {"", 0},      {".a.x", 0}, {"a.x.", 0}, {"a..c", 0},
      {"a.x.c.e", 0}, {"b.x.c", 0},
  };
  for (const auto& c : cases) {
    auto r = t.Match(c.name);
    if (c.want == 0) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), "no matching pattern");
      EXPECT_EQ(t.Lookup(c.name), nullptr);
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  // Adding an equal pattern again replaces its value, here 1 by 4.
  t.AddPattern("a.*.c", 4);
  EXPECT_EQ(t.Match("a.x.c").value(), 4);
}

TEST(PatternTree, WildcardChildIsSharedAndKeepsFirstName) {
  PatternTree<std::string> t;
  t.AddPattern("x.*ID.y", "first");
  // Reuses the wildcard node made for "*ID": "z" is added beside "y", and the label "Dimension" is
  // dropped.
  t.AddPattern("x.*Dimension.z", "second");
  const auto& x = *t.root().children->at("x");
  ASSERT_NE(x.wildcardChild, nullptr);
  EXPECT_EQ(x.wildcardChild->name, "ID");
  EXPECT_TRUE(x.wildcardChild->wildcard);
  EXPECT_EQ(t.Match("x.q.y").value(), "first");
  EXPECT_EQ(t.Match("x.q.z").value(), "second");
}

TEST(PatternTree, EmptyPartIsAFault) {
  for (std::string_view p : {"a..b", ".a", "a.", ""}) {
    // A fresh tree each time, because the Panic can come after nodes were added: "a..b" creates
    // "a" before its empty part is reached.
    PatternTree<int> t;
    EXPECT_THROW(t.AddPattern(p, 1), Panic) << p;
  }
}

}  // namespace
}  // namespace rdz::query
