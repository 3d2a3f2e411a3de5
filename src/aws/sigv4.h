// Signature version 4 of AWS requests.
//
// A request is signed over its method, path, query, a chosen set of header
// fields and the SHA-256 of its body, under a key derived from the secret
// key, the day, the region and the service. Sign adds the "X-Amz-Date",
// "X-Amz-Security-Token" (with temporary credentials) and "Authorization"
// fields; the pieces in between are exposed so that a server (the local
// stand-in) can check a signature and tests can compare each step.
//
// Thread-safety: plain functions over values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/credentials.h"
#include "base/clock.h"

namespace rdz::aws {

// A request as it is signed. Every header field listed is signed; names may
// be in any case and values are trimmed, with inner runs of spaces folded.
struct SigningRequest {
  std::string method = "POST";
  std::string path = "/";                                    // not yet percent-encoded
  std::string query;                                         // already in canonical form (sorted, encoded)
  std::vector<std::pair<std::string, std::string>> headers;  // must include "host"
  std::string_view body;
};

// The date forms of a signature: "20251215T093005Z" and its day "20251215".
std::string AmzDate(base::WallTime t);

// "content-type;host;x-amz-date": the signed names, lower case, sorted.
std::string SignedHeaders(const SigningRequest& req);
std::string CanonicalRequest(const SigningRequest& req);
// "AWS4-HMAC-SHA256\n" amzDate "\n" scope "\n" hex SHA-256 of the canonical
// request; amzDate's first eight characters are the scope's day.
std::string StringToSign(std::string_view amzDate, std::string_view region, std::string_view service,
                         std::string_view canonicalRequest);
// The hex signature of a string to sign.
std::string Signature(std::string_view secretKey, std::string_view amzDate, std::string_view region,
                      std::string_view service, std::string_view stringToSign);
// The "Authorization" value of a signature.
std::string AuthorizationValue(std::string_view accessKey, std::string_view amzDate, std::string_view region,
                               std::string_view service, std::string_view signedHeaders, std::string_view signature);

struct SignedRequest {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string authorization;
};

// Adds "X-Amz-Date" (from `now`), "X-Amz-Security-Token" when the
// credentials carry a session token, and then "Authorization" to
// req.headers. The header fields must not hold any of the three yet.
SignedRequest Sign(SigningRequest& req, const AwsCredentials& creds, std::string_view region, std::string_view service,
                   base::WallTime now);

}  // namespace rdz::aws
