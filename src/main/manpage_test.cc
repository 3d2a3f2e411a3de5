/*
 * Checks the generated page against the same JSON listing ManPage reads, so it tests how options
 * are rendered, not which help texts they have. A second test feeds RoffText and EnvName small
 * inputs with known results.
 */
#include "main/manpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/build_info.h"
#include "main/options.h"

namespace rdz::main {
namespace {

TEST(ManPage, ListsEveryOptionOfTheHelpWithDefaultAndEnvironment) {
  config::Config cfg;
  AggregatorOptions o;
  DeclareOptions(cfg, o);
  const std::string page = ManPage(cfg, "2026-12-16");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(page.rfind(".TH RU\\-DEDEZORUDE 8 \"2026-12-16\" \"ru\\-dedezorude " + RoffText(kVersion), 0), 0u);

  const auto listing = nlohmann::json::parse(cfg.UsageJSONText(false, false));
  // Keeps the loop below from passing without checking anything if the listing comes back empty or
  // nearly so.
  ASSERT_GT(listing.at("options").size(), 20u);
  for (const auto& opt : listing.at("options")) {
    const std::string name = opt.at("name").get<std::string>();
    const std::string def = opt.at("default").get<std::string>();
    SCOPED_TRACE(name);
    // The closing newline makes the match exact: backlog does not find the entry of backlog-extra.
    const std::string entry = ".TP\n.B \\-\\-" + RoffText(name) + "\n";
    const size_t at = page.find(entry);
    ASSERT_NE(at, std::string::npos);
    // The body runs from the end of the entry's heading to the next .TP. For the last option that
    // is the first .TP of the fixed sections, so its body also takes in text beyond the entry.
    const std::string body = page.substr(at + entry.size(), page.find(".TP", at + entry.size()) - at - entry.size());
    EXPECT_THAT(body,
                ::testing::HasSubstr(def.empty() ? "Default: empty." : "Default: \\fB" + RoffText(def) + "\\fR."));
    EXPECT_THAT(body, ::testing::HasSubstr("Environment: \\fB" + RoffText(EnvName("NR", name)) + "\\fR."));
  }
  // Hidden options stay out, as they do of --help.
  for (const std::string& hidden : kHiddenOptions) {
    EXPECT_EQ(page.find(".B \\-\\-" + RoffText(hidden) + "\n"), std::string::npos) << hidden;
  }
  for (const char* section : {".SH SYNOPSIS", ".SH OPTIONS", ".SH CONFIGURATION", ".SH LISTENERS", ".SH FILES",
                              ".SH SIGNALS", ".SH EXIT STATUS", ".SH EXAMPLES"}) {
    EXPECT_THAT(page, ::testing::HasSubstr(section));
  }
}

TEST(ManPage, RoffTextAndEnvironmentNames) {
  struct {
    const char* in;
    const char* roff;
  } cases[] = {
      {"log-dir", "log\\-dir"},
      {"C:\\path", "C:\\epath"},
      {".hidden\n'quoted\nplain.", "\\&.hidden\n\\&'quoted\nplain."},
      {"", ""},
  };
  // The third case shows that a full stop at the end of a line stays unprotected.
  for (const auto& c : cases) EXPECT_EQ(RoffText(c.in), c.roff) << c.in;
  EXPECT_EQ(EnvName("NR", "api-token"), "NR_API_TOKEN");
  EXPECT_EQ(EnvName("NR", "aggr-unix-bin-uri"), "NR_AGGR_UNIX_BIN_URI");
}

}  // namespace
}  // namespace rdz::main
