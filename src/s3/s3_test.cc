/*
 * Tests the S3 client from its signing functions up to complete uploads. The signing and error
 * tests call the free functions on hand-made input. The upload tests start a local server process,
 * point a Region at its URL and judge the outcome by the stored file, the process's output or the
 * returned PutError. The endpoint variables belong to the whole process and USEast is used
 * throughout, so the test that sets them also removes them.
 */
#include "s3/s3.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/setup.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/process_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::s3 {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// struct tm counts years from 1900 and months from 0, so January 2025 becomes 125 and 0. timegm
// reads the fields as UTC whatever the local time zone is, and ignores the unset weekday.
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
  // Keeps an empty or nearly empty vector file from passing with hardly any case run.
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
    // The date comes from the vector and not from a clock, since the signature changes with it.
    req.headers["Date"] = {c["date"]};
    // Must come before StringToSign, which ends with the signing path set here. The endpoint does
    // not enter the string, so the environment cannot affect the result.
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
  // The 999 ms are dropped, not rounded up to the next second.
  EXPECT_EQ(FormatDate(Utc(2025, 1, 3, 0, 0, 0) + 999ms), "Fri, 03 Jan 2025 00:00:00 UTC");
  EXPECT_EQ(FormatDate(Utc(2032, 2, 29, 23, 59, 59)), "Sun, 29 Feb 2032 23:59:59 UTC");

  // An empty MD5 line, one x-amz line; an x-amz-date empties the date line.
  request req;
  req.method = "PUT";
  // Set by hand because prepare is not called for this request.
  req.signpath = "/b/k";
  // The map holds "X-Amz-Meta-B" before "x-amz-acl", as capitals sort first; the expected string
  // has them the other way round. The values "2", "1" keep their order, and Content-Length does
  // not appear.
  req.headers = {{"Content-Type", {"application/x-gzip"}}, {"Date", {"Fri, 03 Jan 2025 00:00:00 UTC"}},
                 {"X-Amz-Meta-B", {"2", "1"}}, {"x-amz-acl", {"private"}}, {"Content-Length", {"9"}}};
  EXPECT_EQ(StringToSign(req),
            "PUT\n\napplication/x-gzip\nFri, 03 Jan 2025 00:00:00 UTC\nx-amz-acl:private\nx-amz-meta-b:2,1\n/b/k");
  sign(req, Auth{"K", "S"});
  auto first = req.headers["Authorization"];
  // The Authorization header left by the first call must not influence the second.
  sign(req, Auth{"K", "S"});
  EXPECT_EQ(req.headers["Authorization"], first);
  req.headers["Date"] = {"Sat, 04 Jan 2025 00:00:00 UTC"};
  sign(req, Auth{"K", "S"});
  EXPECT_NE(req.headers["Authorization"], first);
  // Date is still set, yet its line must now be empty: hence the two line breaks after the content
  // type.
  req.headers["x-amz-date"] = {"Sat, 04 Jan 2025 00:00:00 UTC"};
  EXPECT_THAT(StringToSign(req), StartsWith("PUT\n\napplication/x-gzip\n\nx-amz-acl:private\nx-amz-date:"));
}

TEST(S3RegionTest, EndpointFromTheEnvironment) {
  // Both variables may be set on the machine running the test, so they are cleared before the
  // default is checked.
  unsetenv("AWS_ENDPOINT_URL_S3");
  unsetenv("AWS_ENDPOINT_URL");
  EXPECT_EQ(USEast().S3Endpoint, "https://s3.amazonaws.com");
  EXPECT_EQ(USEast().Name, "us-east-1");
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9000", 1);
  EXPECT_EQ(USEast().S3Endpoint, "http://127.0.0.1:9000");
  // The general variable is still set, so this shows that the S3-specific one takes precedence.
  setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9001", 1);
  EXPECT_EQ(USEast().S3Endpoint, "http://127.0.0.1:9001");
  unsetenv("AWS_ENDPOINT_URL_S3");
  unsetenv("AWS_ENDPOINT_URL");
}

TEST(S3ErrorTest, BuiltFromTheAnswer) {
  // StringToSign is an extra element that the reader passes over.
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code><Message>The request "
      "signature we calculated does not match</Message><BucketName>b</BucketName><RequestId>R1</RequestId><HostId>"
      "H1</HostId><StringToSign>x</StringToSign></Error>";
  struct Case {
    int status;
    const char* text;
    std::string body;
    // The 400 document breaks off inside Message, so it does not parse and even its complete Code
    // is lost. The 503 document has another root name, which does not matter, and no Message, so
    // the status text steps in.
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

// Uploads through the process's default HTTP client (as the daemon hands
// it over) to the local stand-in.
class S3UploadTest : public ::testing::Test {
 protected:
  // Every process started in one test gets the same directory and credentials, so Stored finds
  // objects whichever process wrote them.
  std::unique_ptr<testkit::StandinProcess> Start(std::vector<std::string> flags) {
    std::vector<std::string> args{"--dir", dir_.path(), "--access-key", "AKID", "--secret-key", "s3cr3t/+="};
    args.insert(args.end(), flags.begin(), flags.end());
    auto p = std::make_unique<testkit::StandinProcess>(RDZ_S3_STANDIN, args);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_GT(p->port(), 0);
    return p;
  }
  // The default credentials are those Start gives the server; a test passes others, or a clock of
  // its own, to have the upload refused.
  Bucket At(const testkit::StandinProcess& p, Auth auth = {"AKID", "s3cr3t/+="},
            std::shared_ptr<base::Clock> clock = nullptr) {
    Region r = USEast();
    r.S3Endpoint = p.url();
    return Bucket(std::make_shared<S3>(std::move(auth), std::move(r), net::DefaultClient(), std::move(clock)),
                  "archive");
  }
  // A file that does not exist reads as an empty string.
  std::string Stored(const std::string& key) {
    std::ifstream in(std::filesystem::path(dir_.path()) / "archive" / key, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // GoogleTest makes a new fixture object for each test, so each has its own TempDir.
  testkit::TempDir dir_;
};

TEST_F(S3UploadTest, StoresSignedObjects) {
  static constexpr char kBinary[] = "\x1f\x8b binary\0data";
  // The explicit length keeps the zero byte in the middle, where a plain C string would end; the -
  // 1 drops only the terminator.
  const std::string body(kBinary, sizeof kBinary - 1);
  for (const char* okStatus : {"200", "204"}) {
    auto s3 = Start({"--ok-status", okStatus});
    const std::string key = std::string("dump-1765792800-") + okStatus + ".json.gz";
    auto err = At(*s3).Put(key, body, "application/x-gzip", "private");
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(Stored(key), body);
    // Confirms from the server's side the path-style address, the full byte count and the status
    // it sent.
    EXPECT_THAT(s3->WaitFor("\n" + std::string("PUT /archive/") + key),
                HasSubstr("PUT /archive/" + key + " bytes=" + std::to_string(body.size()) + " -> " + okStatus + "\n"));
  }
  auto s3 = Start({});
  std::istringstream reader("0123456789");
  // Only 4 of the 10 bytes are asked for, so the object is "0123". The slash in the key shows up
  // as a subdirectory in the store.
  EXPECT_FALSE(At(*s3).PutReader("dir/part", reader, 4, "text/plain", "private"));
  EXPECT_EQ(Stored("dir/part"), "0123");
}

TEST_F(S3UploadTest, FailuresCarryS3sAnswer) {
  auto s3 = Start({});
  // The access key is known but the secret differs, so the server computes another signature and
  // answers 403.
  auto err = At(*s3, {"AKID", "wrong"}).Put("k", "x", "application/x-gzip", "private");
  ASSERT_TRUE(err);
  ASSERT_TRUE(err->S3());
  EXPECT_EQ(err->S3()->StatusCode, 403);
  EXPECT_EQ(err->S3()->Code, "SignatureDoesNotMatch");
  EXPECT_THAT(err->message(), StartsWith("The request signature we calculated does not match"));
  EXPECT_EQ(err->S3()->BucketName, "archive");
  EXPECT_THAT(err->S3()->RequestId, StartsWith("standin-"));

  // This clock dates the request sixteen minutes in the past, more than the server accepts,
  // although the signature itself matches.
  auto skewed = std::make_shared<testkit::FakeClock>(base::RealClock()->Now() - 16min);
  err = At(*s3, {"AKID", "s3cr3t/+="}, skewed).Put("k", "x", "application/x-gzip", "private");
  ASSERT_TRUE(err && err->S3());
  EXPECT_EQ(err->S3()->Code, "RequestTimeTooSkewed");

  err = At(*s3, {"OTHER", "s3cr3t/+="}).Put("k", "x", "application/x-gzip", "private");
  ASSERT_TRUE(err && err->S3());
  EXPECT_EQ(err->S3()->Code, "InvalidAccessKeyId");
  // None of the three refused uploads left anything behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  auto bare = Start({"--fail-next", "1", "--fail-body", "empty"});
  err = At(*bare).Put("k", "x", "application/x-gzip", "private");
  ASSERT_TRUE(err && err->S3());
  EXPECT_EQ(err->S3()->StatusCode, 500);
  // With an empty body there is no document to read, so the message is the status line.
  EXPECT_EQ(err->message(), "500 Internal Server Error");
  EXPECT_EQ(err->S3()->Code, "");

  // The server closes the connection without answering, so there is a transport error in place of
  // an S3 one.
  auto closing = Start({"--close-next", "1"});
  err = At(*closing).Put("k", "x", "application/x-gzip", "private");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->S3());
  EXPECT_TRUE(err->Other());
}

TEST(S3ErrorTest, LoggableTextIsOneShortLine) {
  EXPECT_EQ(LoggableText("Access Denied"), "Access Denied");
  EXPECT_EQ(LoggableText("a\n[FATAL] b\r\x01"), "a\\n[FATAL] b\\r\\x01");
  EXPECT_EQ(LoggableText(std::string(5000, 'x')), std::string(kMaxLoggedText, 'x'));
  // Never cut inside a character: "é" is two bytes, and byte 1024 is the
  // second of one.
  std::string accents = "a";
  for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";
  // The text has 1 + 2 * 600 = 1201 bytes and its characters start at odd offsets. The one at 1023
  // and 1024 would be split, so the result is 1023 bytes long.
  EXPECT_EQ(LoggableText(accents), accents.substr(0, kMaxLoggedText - 1));
  // Escapes count towards the length.
  EXPECT_EQ(LoggableText(std::string(600, '\n')).size(), kMaxLoggedText);
}

// What a hostile or broken endpoint may answer: a message that would forge
// log lines, and an answer too large to take in.
TEST_F(S3UploadTest, HostileAnswersAreBounded) {
  auto forged = Start({"--fail-next", "1", "--fail-body", "forged"});
  auto err = At(*forged).Put("k", "x", "application/x-gzip", "private");
  ASSERT_TRUE(err && err->S3());
  EXPECT_THAT(err->message(), StartsWith("injected\\n2026/01/01 00:00:00 [FATAL] forged line xxx"));
  EXPECT_EQ(err->message().find('\n'), std::string::npos);
  // The message is longer than the limit, so the cut applies and the length is exactly the
  // maximum.
  EXPECT_EQ(err->message().size(), kMaxLoggedText);

  auto deep = Start({"--fail-next", "1", "--fail-body", "deep"});
  err = At(*deep).Put("k", "x", "application/x-gzip", "private");
  ASSERT_TRUE(err);
  // The client gives up on the body and returns an error, so no status reaches BuildError.
  EXPECT_FALSE(err->S3());
  // Refused as it arrives, or (gzip-compressed) as it is decompressed.
  EXPECT_THAT(err->message(),
              ::testing::AnyOf(HasSubstr("HTTP response body too large"), HasSubstr("exceeds 1048576 bytes")));
}

TEST_F(S3UploadTest, BadEndpoint) {
  Region r = USEast();
  // The bracket of the IPv6 address is never closed, so parsing fails and Put returns before it
  // uses the HTTP client; no server is needed.
  r.S3Endpoint = "http://[::1";
  auto err = Bucket(std::make_shared<S3>(Auth{"a", "b"}, r, net::DefaultClient()), "b").Put("k", "x", "t", "private");
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message(), StartsWith("bad S3 endpoint URL \"http://[::1\": "));
  EXPECT_FALSE(err->S3());
}

}  // namespace
}  // namespace rdz::s3
