// URLs as the network layer reads them: proxy settings and request targets.
//
// Parse accepts the usual forms "scheme://[user[:password]@]host[:port]/path?query#fragment",
// "scheme:opaque" and relative references, and rejects what cannot be a URL
// (control characters, a bad percent escape, a bad port, an unclosed IPv6
// bracket, a scheme-less first segment with a colon). Errors read
// `parse "TEXT": REASON`. Values are plain data; thread-compatible.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rdz::net {

struct Url {
  std::string scheme;    // lower case
  std::string opaque;    // for "scheme:opaque" forms
  bool hasUser = false;  // user information present (possibly empty)
  std::string user;      // decoded
  bool hasPassword = false;
  std::string password;  // decoded
  std::string host;      // host or host:port, brackets kept for IPv6
  std::string path;      // decoded
  std::string rawPath;   // as written (used for requests)
  std::string rawQuery;  // without "?"
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, empty when none.
  std::string Port() const;
  // Port(), or the scheme's default port when the URL gives none.
  std::string PortOrDefault() const;
  // "host:port" to connect to, with PortOrDefault().
  std::string Addr() const;
  // Path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
  // The URL written back (without a fragment), the password kept.
  std::string String() const;
  // As String, with the password replaced by "xxxxx".
  std::string Redacted() const;
};

// Parse errors quote the input as RedactUrlText gives it.
Result<Url> ParseUrl(std::string_view text);

// The text of a URL, valid or not, for an error or a log line: a password
// in it (what follows the first ":" of the user information, up to the last
// "@") is replaced by "xxxxx", as Url::Redacted does.
std::string RedactUrlText(std::string_view text);

// The port a scheme implies: "443" for https, "1080" for the SOCKS schemes
// ("socks", "socks5", "socks5h"), "80" for any other.
std::string DefaultPort(std::string_view scheme);

// Form encoding of a query key or value: letters, digits and "-", "_",
// ".", "~" stay, a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

// Percent-decodes; fails on a bad escape.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace rdz::net
