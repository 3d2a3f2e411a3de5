// The manual page ru-dedezorude(8), in roff (man macros), made from the
// option table itself: the options it lists, their help texts and defaults
// are those of --help-json (the options --help shows), so the page cannot
// disagree with the program. The rest of the page (configuration sources,
// files, signals, exit statuses, listeners, examples) is fixed text here.
//
// Threading: none; called once by the build's page generator.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace rdz::main {

// The page for the options declared on `cfg` (DeclareOptions), dated `date`
// (YYYY-MM-DD).
std::string ManPage(config::Config& cfg, std::string_view date);

// Text made safe for roff: backslashes escaped, hyphens as minus signs
// (options and paths are typed as they are shown), and a line that would
// start with a control character ("." or "'") protected.
std::string RoffText(std::string_view text);

// The environment variable that sets option `name`: the prefix, "_", and
// the name in upper case with "_" for "-" (NR_API_TOKEN for api-token).
std::string EnvName(std::string_view prefix, std::string_view name);

}  // namespace rdz::main
