#include "aws/sigv4.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aws/credentials.h"
#include "aws/ssm.h"

namespace rdz::aws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

base::WallTime FromAmzDate(const std::string& d) {
  struct tm tm {};
  strptime(d.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  return base::WallTime(std::chrono::seconds(timegm(&tm)));
}

// Every step reproduces, byte for byte, what an independent implementation
// computed for GetParametersByPath requests, with and without a session token.
TEST(SigV4Test, ReproducesTheVectors) {
  std::ifstream in(RDZ_SSM_VECTORS);
  auto cases = nlohmann::json::parse(in);
  ASSERT_GE(cases.size(), 3u);
  for (const auto& c : cases) {
    const std::string endpoint = c["endpoint"];
    SCOPED_TRACE(endpoint);
    AwsCredentials creds;
    creds.AccessKeyId = c["access_key"];
    creds.SecretAccessKey = c["secret_key"];
    if (c["session_token"].is_string()) creds.SessionToken = c["session_token"];
    const std::string body = c["body"];
    // The client's own body for the same request is the one that was signed.
    auto parsed = nlohmann::json::parse(body);
    EXPECT_EQ(GetParametersByPathBody(parsed["Path"], parsed.value("NextToken", "")), body);

    SigningRequest req;
    req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                   {"Host", endpoint.substr(endpoint.find("://") + 3)},
                   {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
    req.body = body;
    SignedRequest s = Sign(req, creds, c["region"].get<std::string>(), "ssm", FromAmzDate(c["amz_date"]));
    EXPECT_EQ(s.canonicalRequest, c["canonical_request"].get<std::string>());
    EXPECT_EQ(s.stringToSign, c["string_to_sign"].get<std::string>());
    EXPECT_EQ(s.authorization, c["authorization"].get<std::string>());

    std::map<std::string, std::string> added;
    for (const auto& [k, v] : req.headers) added[k] = v;
    EXPECT_EQ(added["X-Amz-Date"], c["x_amz_date"].get<std::string>());
    if (c["x_amz_security_token"].is_string()) {
      EXPECT_EQ(added["X-Amz-Security-Token"], c["x_amz_security_token"].get<std::string>());
    } else {
      EXPECT_EQ(added.count("X-Amz-Security-Token"), 0u);
    }
    EXPECT_EQ(added["Authorization"], s.authorization);
  }
}

// Header names in any case and padded values sign as their canonical form;
// the secret itself never appears in what is sent.
TEST(SigV4Test, CanonicalFormOfHeadersAndPath) {
  SigningRequest req;
  req.path = "/a b/c";
  req.headers = {{"X-Multi", " one  two "}, {"host", "h"}, {"x-multi", "three"}};
  req.body = "";
  EXPECT_EQ(CanonicalRequest(req),
            "POST\n/a%2520b/c\n\nhost:h\nx-multi:one two,three\n\nhost;x-multi\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  AwsCredentials creds{"AK", "very-secret", "tok", std::nullopt, ""};
  SignedRequest s = Sign(req, creds, "r", "ssm", FromAmzDate("20260102T030405Z"));
  EXPECT_THAT(s.authorization, HasSubstr("Credential=AK/20260102/r/ssm/aws4_request, "
                                         "SignedHeaders=host;x-amz-date;x-amz-security-token;x-multi, Signature="));
  for (const auto& [k, v] : req.headers) EXPECT_THAT(v, Not(HasSubstr("very-secret")));
}

}  // namespace
}  // namespace rdz::aws
