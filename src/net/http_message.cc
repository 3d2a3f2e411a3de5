/*
 * Implements the lookups and edits of header fields, the cancellation errors, the checks of names
 * and values, and the Basic credentials. Field lookups walk the list in order and compare names
 * without regard to case. Cancelling a request only marks its shared token, which the code that
 * sends the request has to watch.
 */
#include "net/http_message.h"

#include "base/ascii.h"
#include "base/digest.h"

namespace rdz::net {

void Header::Set(std::string name, std::string value) {
  // Deleting first puts the new field at the end of the order, even when an older one stood
  // further up.
  Del(name);
  Add(std::move(name), std::move(value));
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    // A field with an empty value also gives ""; Has tells it from a missing one.
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

void Header::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFold(e.first, name); });
}

void RoundTripper::CancelRequest(const Request& req) {
  if (req.cancel) req.cancel->Cancel(CanceledError());
}

Error CanceledError() { return Error("request canceled", ErrorKind::kCanceled); }

Error CancelReason(const CancelToken& t) {
  auto r = t.Reason();
  return r ? *r : CanceledError();
}

bool IsToken(std::string_view s) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSpecial.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::ToUpperAscii(c) : base::ToLowerAscii(c);
    upper = c == '-';
  }
  return out;
}

bool IsFieldValue(std::string_view s) {
  // The length 3 keeps the NUL in the set; read as a plain C string, the literal would end before
  // it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  return "Basic " + base::Base64Encode(credentials);
}

}  // namespace rdz::net
