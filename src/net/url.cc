#include "net/url.h"

#include <cctype>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/netaddr.h"
#include "base/percent.h"

namespace rdz::net {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int hexVal(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Characters allowed in user information besides unreserved ones.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// User information with every byte escaped but the unreserved characters
// and the sub-delimiters.
std::string escapeUserinfo(std::string_view s) { return base::PercentEncode(s, "!$&'()*+,;="); }

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
    i += 2;
  }
  return out;
}

namespace {

// Where a password may stand in the text of a URL, valid or not: from the
// first ":" of the user information to the last "@", so that a password
// with a "/", "?" or "#" in it, which breaks the URL, is covered too.
std::optional<std::pair<size_t, size_t>> passwordSpan(std::string_view text) {
  size_t start = text.find("//");
  start = start == std::string_view::npos ? 0 : start + 2;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::make_pair(colon + 1, at);
}

// `piece` of `text` for an error text, with what overlaps the password
// span shown as "xxxxx".
std::string shownPiece(std::string_view text, std::string_view piece) {
  auto span = passwordSpan(text);
  size_t from = static_cast<size_t>(piece.data() - text.data()), to = from + piece.size();
  if (!span || to <= span->first || from >= span->second) return std::string(piece);
  std::string out(piece.substr(0, span->first > from ? span->first - from : 0));
  out += "xxxxx";
  if (span->second < to) out += piece.substr(span->second - from);
  return out;
}

}  // namespace

std::string RedactUrlText(std::string_view text) { return shownPiece(text, text); }

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Err("parse \"" + RedactUrlText(text) + "\": " + why);
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  // Scheme: a letter, then letters, digits, "+", "-", ".", ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      u.scheme = ToLower(u.scheme);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && (rest.empty() || rest[0] != '/')) {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::string_view hostpart = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      hostpart = authority.substr(at + 1);
      if (!validUserinfo(info)) return fail("invalid userinfo");
      u.hasUser = true;
      std::string_view user = info, pass;
      if (size_t c = info.find(':'); c != std::string_view::npos) {
        user = info.substr(0, c);
        pass = info.substr(c + 1);
        u.hasPassword = true;
      }
      auto du = PercentDecode(user);
      auto dp = PercentDecode(pass);
      if (!du || !dp) return fail("invalid URL escape in user information");
      u.user = *du;
      u.password = *dp;
    }
    // Host: a bracketed IPv6 literal or a name, then an optional ":port".
    std::string_view portPart;
    if (!hostpart.empty() && hostpart[0] == '[') {
      size_t close = hostpart.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      portPart = hostpart.substr(close + 1);
      if (!portPart.empty() && portPart[0] != ':') {
        return fail("invalid port \"" + shownPiece(text, portPart) + "\" after host");
      }
    } else if (size_t c = hostpart.rfind(':'); c != std::string_view::npos) {
      portPart = hostpart.substr(c);
    }
    for (size_t i = 1; i < portPart.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(portPart[i]))) {
        return fail("invalid port \"" + shownPiece(text, portPart) + "\" after host");
      }
    }
    std::string_view name = hostpart.substr(0, hostpart.size() - portPart.size());
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
          c == '|' || c == '}' || c == '%') {
        return fail("invalid character \"" + shownPiece(text, name.substr(i, 1)) + "\" in host name");
      }
    }
    u.host = std::string(hostpart);
  }
  auto dpath = PercentDecode(rest);
  if (!dpath) return fail("invalid URL escape in path");
  u.path = *dpath;
  u.rawPath = std::string(rest);
  return u;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t c = h.rfind(':');
  return std::string(c == std::string_view::npos ? h : h.substr(0, c));
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    start = close;
  }
  size_t c = h.find(':', start);
  if (c == std::string_view::npos) return "";
  return std::string(h.substr(c + 1));
}

std::string Url::PortOrDefault() const {
  std::string port = Port();
  return port.empty() ? DefaultPort(scheme) : port;
}

std::string Url::Addr() const { return JoinHostPort(Hostname(), PortOrDefault()); }

std::string DefaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks") return "1080";
  return "80";
}

std::string Url::RequestURI() const {
  std::string raw = opaque.empty() ? rawPath : opaque;
  if (raw.empty()) raw = "/";
  if (!rawQuery.empty()) raw += "?" + rawQuery;
  // A request line must not carry spaces or bytes outside ASCII.
  std::string out;
  for (unsigned char c : raw) {
    if (c <= 0x20 || c >= 0x7f) {
      base::AppendPercentByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return base::PercentEncode(s, "", true); }

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      out += "//";
      if (hasUser) {
        out += escapeUserinfo(user);
        if (hasPassword) out += ":" + escapeUserinfo(password);
        out += "@";
      }
      out += host;
    }
    out += rawPath;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string Url::Redacted() const {
  if (!hasPassword) return String();
  Url c = *this;
  c.password = "xxxxx";
  return c.String();
}

}  // namespace rdz::net
