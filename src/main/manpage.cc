/*
 * Builds the manual page as one roff string: title line, hand-written opening sections, an entry
 * per listed option, hand-written closing sections. Option data is rendered to JSON by
 * UsageJSONText and parsed back, and the entries are made from that. Two kinds of text must be
 * kept apart: the literals are already roff and are appended as they stand, while option names,
 * defaults and help are plain text and go through RoffText first. Paths, exit statuses and limits
 * named in the literals are not derived from code, so they have to be edited by hand when the
 * program changes.
 */
#include "main/manpage.h"

#include <nlohmann/json.hpp>

#include "main/options.h"

namespace rdz::main {
namespace {

// The fixed sections, after OPTIONS. Written in roff directly.
constexpr const char* kAfterOptions = R"(.SH CONFIGURATION
Every option has one value, taken from the first of these sources that sets it:
.IP 1. 4
the command line;
.IP 2. 4
the environment: \fBNR_\fR followed by the option name in upper case with
\fB_\fR for \fB\-\fR (\fBNR_API_TOKEN\fR sets \fBapi\-token\fR);
only the prefix is case\-sensitive;
.IP 3. 4
the configuration files named by \fBconfig\-file\fR, in list order (a file
earlier in the list wins over a later one); files of the default list may be
missing, a file named explicitly must exist;
.IP 4. 4
the AWS Systems Manager Parameter Store, under the comma\-separated paths of
\fBparameter\-store\-prefix\fR (a parameter
.I PREFIX/api\-token
sets \fBapi\-token\fR; an earlier prefix wins);
.IP 5. 4
the configuration the Norrith API holds for this agent, fetched at start\-up;
options that name files or directories of this machine are never taken from
the API;
.IP 6. 4
the default shown above.
.PP
A configuration file is one JSON object of option names to values, for
example
.PP
.RS
.nf
{
  "api\-token": "0123456789abcdef",
  "host\-id": "1234",
  "spool\-dir": "/var/lib/ru\-dedezorude/spool"
}
.fi
.RE
.PP
Numbers may be written as JSON numbers or strings (write large integers as
strings: 1000000 reads as 1e+06 and is refused); durations are strings such
as "30s" or "1h30m". Keys that name no option are ignored, so keys beginning
with "#" serve as comments.
.SH LISTENERS
.TP
.B Text lines over UDP (aggr\-uri)
One observation per line, several lines per datagram:
.RI [ host ]
.I name value
.RI [ type
.RI [@ rate ]].
The type is \fBc\fR (counter), \fBd\fR (derivative, the default), \fBg\fR
(gauge) or \fBt\fR (timer; a value with the unit \fBms\fR, \fBus\fR or \fBs\fR
is a timer); a sampling rate is allowed for counters and timers. The
observation is stamped with the second it arrives. Example:
.B "echo 'app.requests 1 c' | nc \-u \-w0 127.0.0.1 8032"
.TP
.B Binary records over UDP (aggr\-bin\-uri)
One message per datagram: a 16\-byte header (message size, record count, host
id, timestamp; big\-endian) followed by records of value, type letter and
name.
.TP
.B Binary records on a Unix stream socket (aggr\-unix\-bin\-uri)
The same messages back to back on a connection, each framed by its own size
field. The socket file is created with mode 0700 less the umask: only the
daemon's user (and root) may connect.
.PP
An empty address turns its listener off. The daemon asks for a 32 MiB receive
buffer on each listener; when the kernel grants less (an unprivileged process
gets at most \fBnet.core.rmem_max\fR) it logs the size it got.
.SH FILES
.TP
.I /etc/norrith/ru\-dedezorude.conf
The configuration file (the Debian package installs a commented one that puts
the state, spool and lock below the service's directories).
.TP
.I /etc/norrith/global.conf
A second configuration file, shared with other Norrith programs; the first
file wins.
.TP
.I /var/lib/ru\-dedezorude/aggregator.dat
The saved state of the accumulator (\fBsave\-file\fR, in the packaged
configuration; the built\-in default is \fI/tmp/aggregator.dat\fR). Written
as a checkpoint while running and at the stop, read back and removed at the
start when less than 12 minutes old.
.TP
.I /var/lib/ru\-dedezorude/spool/
Series the API could not take (\fBspool\-dir\fR, in the packaged
configuration), sent again when it takes them.
.TP
.I /var/log/norrith/ru\-dedezorude.log
The log (\fBlog\-dir\fR, \fBlog\-type\fR=file), rotated at
\fBlog\-max\-size\fR megabytes into files named with the minute of rotation.
.TP
.I /run/norrith/ru\-dedezorude/ipc.gob
The Unix socket of the binary protocol.
.TP
.I /run/norrith/ru\-dedezorude/ru\-dedezorude_HOSTID
The process lock, in \fBlock\-dir\fR (packaged configuration; the built\-in
default is \fI/var/lock/norrith\fR): one daemon per host id.
.SH SIGNALS
.TP
.BR SIGTERM ", " SIGINT ", " SIGHUP
Stop: the listeners close, the accumulator's state is saved, the backlog is
handed to the sender, and the shutdown event goes to the API, all within 5.5
seconds; then the daemon exits with status 0. A hang\-up does not reload
anything.
.SH EXIT STATUS
.TP
.B 0
Stopped by a signal; or after \fB\-\-help\fR, \fB\-\-help\-json\fR or
\fB\-\-version\fR.
.TP
.B 1
A fatal error: an option that cannot be read, no \fBhost\-id\fR, a listener
that cannot be opened, no listener at all, a log that cannot be opened.
.TP
.B 3
No \fBapi\-token\fR.
.TP
.B 4
An unusable \fBproxy\-uri\fR.
.TP
.B 5
Another instance with the same host id holds the process lock.
.TP
.B 7
The configuration could not be fetched from the API.
.TP
.B 125
An internal fault during start\-up.
.SH ENVIRONMENT
.TP
.B NR_*
Options, as above.
.TP
.BR HTTPS_PROXY ", " HTTP_PROXY ", " NO_PROXY
The proxy for the API and S3 when \fBproxy\-uri\fR is empty.
.TP
.BR NOTIFY_SOCKET ", " WATCHDOG_USEC
Set by systemd for the service: the daemon reports when it is ready, its
status (series held, last post), watchdog pings from its one\-second
accumulation loop, and when it stops. Without them nothing is reported.
.TP
.BR AWS_ACCESS_KEY_ID ", " AWS_SECRET_ACCESS_KEY ", " AWS_REGION " ..."
Credentials and region for the Parameter Store, found in this order: the
environment, the shared AWS credentials and config files, web identity
(\fBAWS_WEB_IDENTITY_TOKEN_FILE\fR, \fBAWS_ROLE_ARN\fR), container
credentials, the instance metadata service.
.SH EXAMPLES
Run in the foreground, logging to standard error:
.PP
.RS
.nf
ru\-dedezorude \-\-api\-token=0123456789abcdef \-\-host\-id=1234 \-\-log\-type=stderr
.fi
.RE
.PP
The same with the token from the environment and a second configuration file:
.PP
.RS
.nf
NR_API_TOKEN=0123456789abcdef ru\-dedezorude \-\-host\-id=1234 \e
    \-\-config\-file=/etc/norrith/ru\-dedezorude.conf,/etc/norrith/site.conf
.fi
.RE
.PP
As a service (Debian package): set \fBapi\-token\fR and \fBhost\-id\fR in
\fI/etc/norrith/ru\-dedezorude.conf\fR, then
.PP
.RS
.nf
systemctl enable \-\-now ru\-dedezorude
systemctl status ru\-dedezorude
tail \-f /var/log/norrith/ru\-dedezorude.log
.fi
.RE
.PP
List the options with their defaults as JSON:
.PP
.RS
.nf
ru\-dedezorude \-\-help\-json
.fi
.RE
.SH SEE ALSO
.BR systemctl (1),
.BR journalctl (1),
.BR systemd.service (5),
.BR sysctl.d (5)
)";

}  // namespace

// One pass over the bytes, with lineStart telling whether the next character opens an input line.
// Pass plain text only: escapes already present would have their backslashes turned into \e and be
// printed literally, so callers add font changes such as \fB outside the call.
std::string RoffText(std::string_view text) {
  std::string out;
  // The start of the text counts as a line start, since the caller's position is unknown here; in
  // mid-line the extra \& prints nothing.
  bool lineStart = true;
  for (char c : text) {
    // Roff would read such a line as a request and not print it. \& has no width and moves the
    // character off the first column; the character itself is added below. The test comes before
    // the update of lineStart because it depends on the preceding character.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    switch (c) {
      case '\\':
        // \e prints the escape character: C:\path becomes C:\epath, which roff reads as \e
        // followed by path.
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EnvName(std::string_view prefix, std::string_view name) {
  std::string env(prefix);
  env += '_';
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF. The prefix keeps its case; NR and spool-dir give NR_SPOOL_DIR.
  for (char c : name) env += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return env;
}

// DeclareOptions must have run on cfg, since title, prefix and listing are read from it. The JSON
// calls throw on malformed text, a missing key or a default that is not a string, and nothing here
// catches that, so a changed listing format stops the generation instead of leaving gaps.
std::string ManPage(config::Config& cfg, std::string_view date) {
  // The listing --help-json prints: the options --help shows, in name order.
  const nlohmann::json listing = nlohmann::json::parse(cfg.UsageJSONText(false, false));
  std::string page;
  // The quotes keep a field with spaces in one piece. The date goes in as given, with its hyphens
  // unescaped, and the test expects it so.
  page += ".TH RU\\-DEDEZORUDE 8 \"" + std::string(date) + "\" \"" + RoffText(cfg.Name) + " " + RoffText(cfg.Version) +
          "\" \"System Administration\"\n";
  // Roff recognises a request only at the start of a line, so the literal opens directly with .SH
  // and ends in a newline; pieces appended to page must keep to whole lines.
  page += R"(.SH NAME
ru\-dedezorude \- metrics collector and gateway to the Norrith API
.SH SYNOPSIS
.B ru\-dedezorude
.RI [ option ...]
.br
.B ru\-dedezorude
.BR \-\-help " | " \-\-help\-json " | " \-\-version
.SH DESCRIPTION
.B ru\-dedezorude
runs beside the Norrith monitoring agents on a host. It receives their metric
observations over three local listeners (text lines over UDP, binary records
over UDP and over a Unix stream socket), accumulates them into one\-second
points per host and metric, flushes each complete minute, and delivers the
series to the Norrith API over HTTPS as gzip\-compressed JSON. Work the API
cannot take at once is kept in a small backlog and retried; what does not fit
goes to an S3 archive when one is configured, else to a local spool when
\fBspool\-dir\fR is set, else it is discarded with a log line. The daemon
checks in with the API once a minute, reports its own counters as metrics,
and keeps its accumulated state across restarts.
.PP
It runs in the foreground until it receives a stop signal; under systemd it
is a notify service with a watchdog.
.SH OPTIONS
Options are written
.BI \-\- name = value
or
.BI \-\- name " value"
(one dash serves as well); a boolean option alone means true, and takes
.BR true " or " false
after an equals sign. Durations are written with units: 300ms, 30s, 1h30m.
Each option can also come from the environment and from the configuration
files and Parameter Store described under CONFIGURATION.
)";
  for (const auto& opt : listing.at("options")) {
    const std::string name = opt.at("name").get<std::string>();
    const std::string def = opt.at("default").get<std::string>();
    // Not const, because trailing spaces are trimmed next. The help of snapshot-backoff ends in
    // "API. "; untrimmed, it would fail the full stop test below and come out as "API. .".
    std::string help = opt.at("description").get<std::string>();
    while (!help.empty() && help.back() == ' ') help.pop_back();
    page += ".TP\n.B \\-\\-" + RoffText(name) + "\n";
    // Adds a full stop unless the help has one. An empty help leaves just the newline, and testing
    // empty() first keeps back() from being called on an empty string, which is undefined.
    page += RoffText(help) + (help.empty() || help.back() == '.' ? "" : ".") + "\n";
    page += ".br\nDefault: " + (def.empty() ? std::string("empty") : "\\fB" + RoffText(def) + "\\fR") + ".\n";
    // With no .br before it, this sentence is filled onto the line of the default. The prefix
    // comes from cfg, but the fixed sections spell out NR_, so a new prefix must be changed there
    // by hand.
    page += "Environment: \\fB" + RoffText(EnvName(cfg.EnvPrefix, name)) + "\\fR.\n";
  }
  // These sections refer back to "the default shown above", so they follow the options; their
  // first .SH also ends the indentation of the last entry.
  page += kAfterOptions;
  return page;
}

}  // namespace rdz::main
