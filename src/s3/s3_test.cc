#include "s3/s3.h"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace rdz::s3 {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

base::WallTime Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return base::WallTime(std::chrono::seconds(timegm(&tm)));
}

// The signer reproduces, byte for byte, what an independent implementation
// computed for uploads: the string to sign and the Authorization header.
TEST(S3SignTest, ReproducesTheVectors) {
  std::ifstream in(RDZ_S3_VECTORS);
  auto cases = nlohmann::json::parse(in);
  ASSERT_GE(cases.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["key"].get<std::string>());
    request req;
    req.method = "PUT";
    req.bucket = c["bucket"];
    req.path = c["key"];
    req.headers["Content-Length"] = {std::to_string(c["content_length"].get<int64_t>())};
    req.headers["Content-Type"] = {c["content_type"]};
    req.headers["x-amz-acl"] = {c["acl"]};
    req.headers["Host"] = {"s3.amazonaws.com"};
    req.headers["Date"] = {c["date"]};
    prepare(req, USEast());
    EXPECT_EQ(StringToSign(req), c["string_to_sign"].get<std::string>());
    sign(req, Auth{c["access_key"], c["secret_key"]});
    EXPECT_EQ(req.headers["Authorization"], std::vector<std::string>{c["authorization"].get<std::string>()});
  }
}

TEST(S3SignTest, PreparationDateAndSignatureRules) {
  // A key without a leading "/" is stored under the key itself.
  for (const char* key : {"dump-1-ab.json.gz", "/dump-1-ab.json.gz"}) {
    request req;
    req.bucket = "bkt";
    req.path = key;
    prepare(req, USEast());
    EXPECT_EQ(req.signpath, "/bkt/dump-1-ab.json.gz");
    EXPECT_EQ(req.path, "/bkt/dump-1-ab.json.gz");
    EXPECT_TRUE(req.prepared);
  }
  EXPECT_EQ(FormatDate(Utc(2025, 1, 3, 0, 0, 0) + 999ms), "Fri, 03 Jan 2025 00:00:00 UTC");
  EXPECT_EQ(FormatDate(Utc(2032, 2, 29, 23, 59, 59)), "Sun, 29 Feb 2032 23:59:59 UTC");

  // An empty MD5 line, one x-amz line; an x-amz-date empties the date line.
  request req;
  req.method = "PUT";
  req.signpath = "/b/k";
  req.headers = {{"Content-Type", {"application/x-gzip"}}, {"Date", {"Fri, 03 Jan 2025 00:00:00 UTC"}},
                 {"X-Amz-Meta-B", {"2", "1"}}, {"x-amz-acl", {"private"}}, {"Content-Length", {"9"}}};
  EXPECT_EQ(StringToSign(req),
            "PUT\n\napplication/x-gzip\nFri, 03 Jan 2025 00:00:00 UTC\nx-amz-acl:private\nx-amz-meta-b:2,1\n/b/k");
  sign(req, Auth{"K", "S"});
  auto first = req.headers["Authorization"];
  sign(req, Auth{"K", "S"});
  EXPECT_EQ(req.headers["Authorization"], first);
  req.headers["Date"] = {"Sat, 04 Jan 2025 00:00:00 UTC"};
  sign(req, Auth{"K", "S"});
  EXPECT_NE(req.headers["Authorization"], first);
  req.headers["x-amz-date"] = {"Sat, 04 Jan 2025 00:00:00 UTC"};
  EXPECT_THAT(StringToSign(req), StartsWith("PUT\n\napplication/x-gzip\n\nx-amz-acl:private\nx-amz-date:"));
}

TEST(S3RegionTest, EndpointFromTheEnvironment) {
  unsetenv("AWS_ENDPOINT_URL_S3");
  unsetenv("AWS_ENDPOINT_URL");
  EXPECT_EQ(USEast().S3Endpoint, "https://s3.amazonaws.com");
  EXPECT_EQ(USEast().Name, "us-east-1");
  EXPECT_EQ(USEast().S3BucketEndpoint, "");
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9000", 1);
  EXPECT_EQ(USEast().S3Endpoint, "http://127.0.0.1:9000");
  setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9001", 1);
  EXPECT_EQ(USEast().S3Endpoint, "http://127.0.0.1:9001");
  unsetenv("AWS_ENDPOINT_URL_S3");
  unsetenv("AWS_ENDPOINT_URL");
}

TEST(S3ErrorTest, BuiltFromTheAnswer) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code><Message>The request "
      "signature we calculated does not match</Message><BucketName>b</BucketName><RequestId>R1</RequestId><HostId>"
      "H1</HostId><StringToSign>x</StringToSign></Error>";
  struct Case {
    int status;
    const char* text;
    std::string body;
    Error want;
  } cases[] = {
      {403, "403 Forbidden", doc,
       {403, "SignatureDoesNotMatch", "The request signature we calculated does not match", "b", "R1", "H1"}},
      {500, "500 Internal Server Error", "", {500, "", "500 Internal Server Error", "", "", ""}},
      {503, "503 Slow Down", "<Whatever><Code>SlowDown</Code></Whatever>", {503, "SlowDown", "503 Slow Down", "", "", ""}},
      {400, "400 Bad Request", "<Error><Code>X</Code><Message>half", {400, "", "400 Bad Request", "", "", ""}},
      {502, "502 Bad Gateway", "<html>bad gateway", {502, "", "502 Bad Gateway", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = BuildError(c.status, c.text, c.body);
    EXPECT_EQ(e.StatusCode, c.want.StatusCode);
    EXPECT_EQ(e.Code, c.want.Code);
    EXPECT_EQ(e.Message, c.want.Message);
    EXPECT_EQ(e.BucketName, c.want.BucketName);
    EXPECT_EQ(e.RequestId, c.want.RequestId);
    EXPECT_EQ(e.HostId, c.want.HostId);
  }
}

}  // namespace
}  // namespace rdz::s3
