// The operator's side of the control socket: the `status` and `top`
// subcommands of the daemon's binary. Neither takes the process lock nor
// opens a listener: they only connect to the running daemon's control
// socket and read its status document (status.h).
//
//   status [--json] [--control-socket PATH]
//     prints the document in sections (or, with --json, as it came) and
//     exits 0 when the daemon answered and reports no problem, 1 when it
//     answered with problems (a task not OK, the API down over ten
//     minutes), 2 when no daemon answers (the message names the socket).
//   top [--control-socket PATH]
//     a live view refreshed every second: per listener the rates of
//     observations and of losses, each with a bar against its recent peak;
//     series, posts per minute, backlog, the last post. Plain ANSI; exits on
//     q or Ctrl-C. When standard output is not a terminal it prints one line
//     a second instead.
//
// Threading: each command runs on the calling thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace rdz::control {

// Where the daemon listens unless told otherwise.
inline constexpr const char* kDefaultControlSocket = "/run/ru-dedezorude/control.sock";

// Sends `request` on the socket at `path` and returns the answer's line
// (without the newline). A connection the daemon closes unanswered (it
// makes room that way when it has more than it serves at once) is tried
// again; gives up after `limit`.
Result<std::string> Request(const std::string& path, const std::string& request, base::Duration limit);

// The exit status of a command line the subcommands do not understand.
inline constexpr int kUsageError = 64;

// The subcommands; `args` are those after the subcommand's name. They write
// to `out` and `err` and return the exit status.
int StatusCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
int TopCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace rdz::control
