#include "aws/ssm.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/transport.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/process_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests search error texts for kSecret and kToken, so neither may be a string that an expected
// message contains by itself.
constexpr const char* kKey = "AKIDSTANDIN";
constexpr const char* kSecret = "s3cr3t/+=Key";
constexpr const char* kToken = "FwoGZXIvYXdzEXAMPLE//token";

// Turns a page into plain pairs, which gtest can compare and print; order, empty values and
// repeated names are kept, so the comparison covers them.
std::vector<std::pair<std::string, std::string>> Pairs(const ParameterPage& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& x : p.Parameters) out.emplace_back(x.Name, x.Value);
  return out;
}

// What the service answers, read into a page or an error whose text holds
// neither the credentials nor a parameter's value.
TEST(SsmAnswerTest, PagesAndErrors) {
  const std::vector<std::string> secrets{kSecret, kToken};
  // A case holds one answer and what it must read as; the error text is compared whole. In "cut
  // short" the body is 52 bytes long, so the fault is at byte 53, just past the end, and the
  // unfinished value must not show up in the message.
  struct Case {
    const char* name;
    int status;
    const char* statusText;
    std::string body;
    std::string wantError;  // empty: a page
    ParameterPage want;
  } cases[] = {
      {"page with token", 200, "200 OK",
       R"({"Parameters":[{"Name":"/a/x","Type":"SecureString","Value":"1","Version":3},{"Name":"/a/y","Value":""}],)"
       R"("NextToken":"tok=="})",
       "",
       {{{"/a/x", "1"}, {"/a/y", ""}}, "tok=="}},
      {"last page", 200, "200 OK", R"({"Parameters":[]})", "", {}},
      {"no members", 200, "200 OK", R"({"Parameters":null,"NextToken":null})", "", {}},
      {"no answer", 200, "200 OK", "", "unexpected EOF", {}},
      {"cut short", 200, "200 OK", R"({"Parameters":[{"Name":"/a/x","Value":"hunter2-value)",
       "malformed GetParametersByPath answer: not JSON (at byte 53)", {}},
      {"not an object", 200, "200 OK", "[1]", "malformed GetParametersByPath answer: not a JSON object", {}},
      {"value not text", 200, "200 OK", R"({"Parameters":[{"Name":"/a/x","Value":["hunter2-value"]}]})",
       "malformed GetParametersByPath answer: the parameter \"/a/x\" has no text value", {}},
      {"no name", 200, "200 OK", R"({"Parameters":[{"Value":"hunter2-value"}]})",
       "malformed GetParametersByPath answer: a parameter without a name", {}},
      {"token not text", 200, "200 OK", R"({"NextToken":5})",
       "malformed GetParametersByPath answer: \"NextToken\" is not a string", {}},
      {"service error", 400, "400 Bad Request",
       R"({"__type":"com.amazonaws.ssm#AccessDeniedException:http://internal.amazon.com/","message":"not allowed"})",
       "GetParametersByPath: AccessDeniedException: not allowed (status code 400, request id R-1)", {}},
      // The service quotes the canonical request, session token included.
      {"signature error", 400, "400 Bad Request",
       std::string(R"({"__type":"InvalidSignatureException","message":"does not match.\n\nThe Canonical String )"
                   R"(for this request should have been\n'x-amz-security-token:)") +
           kToken + R"('"})",
       "GetParametersByPath: InvalidSignatureException: does not match. (status code 400, request id R-1)", {}},
      {"secret in a message", 403, "403 Forbidden",
       std::string(R"({"__type":"X","Message":"key )") + kSecret + " and " + kToken + R"( seen"})",
       "GetParametersByPath: X: key <redacted> and <redacted> seen (status code 403, request id R-1)", {}},
      {"not JSON", 502, "502 Bad Gateway", "<html>bad gateway</html>",
       "GetParametersByPath: 502 Bad Gateway (status code 502, request id R-1)", {}},
      {"too large", 200, "200 OK", std::string(kMaxSsmAnswerBytes + 1, ' '),
       "malformed GetParametersByPath answer: JSON answer of 1048577 bytes is larger than the limit of 1048576 bytes",
       {}},
      {"4 MiB of [", 200, "200 OK", std::string(4 << 20, '['),
       "malformed GetParametersByPath answer: JSON answer of 4194304 bytes is larger than the limit of 1048576 bytes",
       {}},
      {"too deep", 200, "200 OK", std::string(65, '[') + std::string(65, ']'),
       "malformed GetParametersByPath answer: JSON answer nested deeper than 64 levels", {}},
      {"deep error", 500, "500 Internal Server Error", "{\"__type\":" + std::string(100000, '['),
       "GetParametersByPath: 500 Internal Server Error (status code 500, request id R-1)", {}},
  };
  // The size cases sit at the limits: 1048576 + 1 spaces are one byte too many, and 65 brackets
  // are one level deeper than the 64 allowed. "deep error" nests 100000 levels in an answer with
  // status 500, where the parse fault gives way to the status text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadGetParametersByPathAnswer(c.status, c.statusText, c.body, "R-1", secrets);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Pairs(*got), Pairs(c.want));
      EXPECT_EQ(got->NextToken, c.want.NextToken);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      // "hunter2" is part of the values in the malformed answers; kSecret and kToken are in the
      // service's own messages. The exact comparison above already excludes them, and this check
      // still does when someone edits an expected text.
      EXPECT_THAT(got.error().message(), AllOf(Not(HasSubstr("hunter2")), Not(HasSubstr(kSecret)),
                                               Not(HasSubstr(kToken))));
    }
  }
}

TEST(SsmEndpointTest, FromTheEnvironment) {
  // Without a variable the region makes up the host name; with one the URL is taken as it stands
  // and the region "r" leaves no trace. The last check sets both variables, and the one for this
  // service wins.
  EXPECT_EQ(SsmEndpoint(Environment::Of({}), "eu-west-1"), "https://ssm.eu-west-1.amazonaws.com");
  EXPECT_EQ(SsmEndpoint(Environment::Of({{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}}), "r"), "http://127.0.0.1:1");
  EXPECT_EQ(SsmEndpoint(Environment::Of({{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
                                         {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:2"}}),
                        "r"),
            "http://127.0.0.1:2");
}

// The client against the local stand-in, which plays both the service and
// the instance metadata service.
class SsmClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<testkit::StandinProcess> Start(std::vector<std::string> flags) {
    std::vector<std::string> args{"--access-key", kKey, "--secret-key", kSecret};
    args.insert(args.end(), flags.begin(), flags.end());
    auto p = std::make_unique<testkit::StandinProcess>(RDZ_SSM_STANDIN, args);
    EXPECT_GT(p->port(), 0);
    return p;
  }

  // An environment with HOME in the test's directory and the metadata
  // service off unless the variables say otherwise.
  Environment Env(std::map<std::string, std::string> vars) {
    // emplace leaves an existing key alone, so these are defaults: a case that sets HOME to
    // "/nonexistent" or turns metadata on keeps its own setting.
    vars.emplace("HOME", home_.path());
    vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
    return Environment::Of(std::move(vars));
  }

  // Writes a file under .aws of the test's home, where the shared files are looked up by default.
  // Cases that must not find such files point HOME elsewhere.
  std::string Home(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(home_.Path(".aws"));
    return home_.Write(".aws/" + name, content);
  }

  testkit::TempDir home_;
};

// Credentials and region come from the first source that has them; what the
// stand-in checks (signature, session token, region) proves they were used.
TEST_F(SsmClientTest, CredentialAndRegionSources) {
  auto md = Start({"--metadata", "--session-token", kToken, "--metadata-region", "ap-south-1", "--param",
                   "/p/x=1"});
  auto mdDoc = Start({"--metadata", "--metadata-region", "sa-east-1", "--region-from", "document"});
  // Three profiles: a complete default, "other" with a session token, and "half" with a key id but
  // no secret. Both spellings of '=' occur, with and without spaces.
  const std::string creds = std::string("[default]\naws_access_key_id = ") + kKey + "\naws_secret_access_key = " +
                            kSecret + "\n\n# other\n[other]\naws_access_key_id=OTHERKEY\naws_secret_access_key=o\n" +
                            "aws_session_token = otok\n[half]\naws_access_key_id=H\n";
  const std::string explicitCreds = home_.Write("explicit", "[default]\naws_access_key_id=EXPLICIT\n"
                                                            "aws_secret_access_key=e\n");
  const std::string config = "[default]\nregion = eu-central-1\n[profile other]\nregion=us-west-2\n";
  const std::string explicitConfig = home_.Write("explicit-config", "[default]\nregion=eu-north-1\n");
  Home("credentials", creds);
  Home("config", config);

  // An empty wantError means that a client must be made; source, key, token and region then say
  // which source won. The sources hold different regions, so one taken from the wrong place shows.
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string wantError;
    std::string source, key, token, region;
  } cases[] = {
      {"environment wins", {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_REGION", "r1"}},
       "", "environment", "ENVKEY", "", "r1"},
      {"environment with session token",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "t"},
        {"AWS_DEFAULT_REGION", "r2"}},
       "", "environment", "ENVKEY", "t", "r2"},
      {"AWS_REGION before AWS_DEFAULT_REGION", {{"AWS_REGION", "r1"}, {"AWS_DEFAULT_REGION", "r2"}}, "",
       "shared credentials file", kKey, "", "r1"},
      {"a key without its secret falls through", {{"AWS_ACCESS_KEY_ID", "ENVKEY"}}, "", "shared credentials file",
       kKey, "", "eu-central-1"},
      {"profile", {{"AWS_PROFILE", "other"}}, "", "shared credentials file", "OTHERKEY", "otok", "us-west-2"},
      {"explicit files", {{"AWS_SHARED_CREDENTIALS_FILE", explicitCreds}, {"AWS_CONFIG_FILE", explicitConfig}},
       "", "shared credentials file", "EXPLICIT", "", "eu-north-1"},
      {"half a key pair", {{"AWS_PROFILE", "half"}}, "has only half of a key pair", "", "", "", ""},
      {"instance metadata",
       {{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "false"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", md->url() + "/"}},
       "", "instance metadata", kKey, kToken, "ap-south-1"},
      {"region from the identity document",
       {{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "FALSE"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", mdDoc->url()}},
       "", "instance metadata", kKey, "", "sa-east-1"},
      {"files before metadata",
       {{"AWS_EC2_METADATA_DISABLED", ""}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", mdDoc->url()}}, "",
       "shared credentials file", kKey, "", "eu-central-1"},
      {"metadata disabled",
       {{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "true"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", md->url()}},
       "instance metadata: disabled (AWS_EC2_METADATA_DISABLED)",
       "", "", "", ""},
      {"no region",
       {{"AWS_CONFIG_FILE", "/nonexistent"}, {"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "no AWS region found (tried AWS_REGION, AWS_DEFAULT_REGION, \"/nonexistent\" section \"default\"; "
       "instance metadata disabled)",
       "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Making a client runs the credential and region chain but sends nothing to the service, which
    // is why the default amazonaws.com endpoint can be expected here without a connection to it.
    auto client = NewSsmClient(Env(c.vars));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(client);
      EXPECT_THAT(client.error().message(), HasSubstr(c.wantError));
      continue;
    }
    ASSERT_TRUE(client) << client.error().message();
    const AwsCredentials& got = (*client)->credentials();
    EXPECT_EQ(got.Source, c.source);
    EXPECT_EQ(got.AccessKeyId, c.key);
    EXPECT_EQ(got.SessionToken, c.token);
    EXPECT_EQ(got.Expires.has_value(), c.source == "instance metadata");
    EXPECT_EQ((*client)->region(), c.region);
    EXPECT_EQ((*client)->endpoint(), "https://ssm." + c.region + ".amazonaws.com");
  }

  // The metadata service's credentials sign a request the service takes.
  auto client = NewSsmClient(Env({{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "false"},
                                  {"AWS_EC2_METADATA_SERVICE_ENDPOINT", md->url()}, {"AWS_ENDPOINT_URL", md->url()}}));
  ASSERT_TRUE(client) << client.error().message();
  auto page = (*client)->GetParametersByPath("/p/", "");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(Pairs(*page), (std::vector<std::pair<std::string, std::string>>{{"/p/x", "1"}}));
  EXPECT_THAT(md->WaitFor("region=ap-south-1 path=/p/ -> 200"), HasSubstr("region=ap-south-1 path=/p/ -> 200"));
}

// Version 2 of the metadata service is spoken where it is offered, and a
// service that does not answer is given up on after a second.
TEST_F(SsmClientTest, MetadataServiceThatDoesNotAnswer) {
  auto slow = Start({"--metadata", "--metadata-region", "r", "--metadata-delay", "5s"});
  auto env = Env({{"HOME", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "false"},
                  {"AWS_EC2_METADATA_SERVICE_ENDPOINT", slow->url()}});
  auto start = std::chrono::steady_clock::now();
  auto client = NewSsmClient(env);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message(), HasSubstr("instance metadata: Put \"" + slow->url() + "/latest/api/token\""));
  // One wait for the token; the region is not asked for after that.
  EXPECT_LT(took, 2500ms);

  auto refused = Start({"--metadata", "--metadata-region", "r"});
  InstanceMetadata md(refused->url(), std::make_shared<net::Client>(
                                          std::make_shared<net::Transport>(net::TransportSettings{}), 5s),
                      nullptr);
  auto creds = md.Credentials();
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_THAT(refused->Output(), HasSubstr("PUT /latest/api/token -> 200"));
  EXPECT_THAT(refused->Output(), Not(HasSubstr("-> 401")));
}

// Temporary credentials, from whichever source, sign requests the service
// takes and are fetched again shortly before they expire.
TEST_F(SsmClientTest, ExpiringCredentialsAreRenewed) {
  const std::string jwt = home_.Write("jwt", "header.payload.signature");
  auto sa = Start({"--session-token", kToken, "--param", "/p/x=1", "--metadata", "--metadata-region", "r", "--sts",
                   "--web-identity-token", "header.payload.signature", "--container", "/creds", "--container-token",
                   "agent-token"});
  struct Case {
    const char* source;
    std::map<std::string, std::string> vars;
  } cases[] = {
      {"instance metadata", {{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", sa->url()}}},
      {"web identity",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", jwt}, {"AWS_ROLE_ARN", "arn:aws:iam::0:role/r"}, {"AWS_REGION", "r"}}},
      {"container",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", sa->url() + "/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "agent-token"},
        {"AWS_REGION", "r"}}},
  };
  int served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto clock = std::make_shared<testkit::FakeClock>(base::RealClock()->Now());
    auto vars = c.vars;
    vars["HOME"] = "/nonexistent";
    vars["AWS_ENDPOINT_URL"] = sa->url();
    auto client = NewSsmClient(Env(vars), {clock});
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ((*client)->credentials().Source, c.source);
    const std::string first = "credentials #" + std::to_string(++served);
    const std::string second = "credentials #" + std::to_string(++served);
    ASSERT_TRUE((*client)->GetParametersByPath("/p/", ""));
    // At 5 h 50 min after the start the first credentials must still be in use; at 5 h 56 min the
    // next request must bring the second set. The renewal point therefore has to lie within those
    // 6 minutes.
    clock->Advance(5h + 50min);
    ASSERT_TRUE((*client)->GetParametersByPath("/p/", ""));
    EXPECT_THAT(sa->WaitFor(first), Not(HasSubstr(second)));
    clock->Advance(6min);
    auto page = (*client)->GetParametersByPath("/p/", "");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_THAT(sa->WaitFor(second), HasSubstr(second));
  }
}

// Pages, session tokens, and every way a request can fail.
TEST_F(SsmClientTest, GetParametersByPath) {
  // "/app/sub/x" lies a level deeper and "/apple" shares just the letters, so neither may turn up
  // under "/app/"; "/app/c" has an empty value and must not be dropped.
  const std::vector<std::string> params{"--param", "/app/a=1", "--param", "/app/b=two", "--param", "/app/c=",
                                        "--param", "/app/d=4", "--param", "/app/e=5", "--param", "/app/sub/x=no",
                                        "--param", "/apple=no"};
  // Follows NextToken until it is empty. The first request carries an empty token too, hence
  // do-while; an error ends the loop and drops the pages read so far. `pages` counts the answers
  // that succeeded.
  auto readAll = [](SsmClient& c, const std::string& path, int* pages) -> Result<ParameterPage> {
    ParameterPage all;
    std::string token;
    do {
      auto page = c.GetParametersByPath(path, token);
      if (!page) return page;
      ++*pages;
      all.Parameters.insert(all.Parameters.end(), page->Parameters.begin(), page->Parameters.end());
      token = page->NextToken;
    } while (!token.empty());
    return all;
  };
  const std::vector<std::pair<std::string, std::string>> wantAll{
      {"/app/a", "1"}, {"/app/b", "two"}, {"/app/c", ""}, {"/app/d", "4"}, {"/app/e", "5"}};

  // wantPages follows from the five parameters directly under "/app/": pages of 2 give 2 + 2 + 1,
  // so 3; pages of 4 give 4 + 1, so 2; without a page size they fit in 1. It is not checked when
  // an error is wanted.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> vars;
    int wantPages;
    std::string wantError;
  } cases[] = {
      {"paged", {"--page-size", "2", "--region", "eu-west-1"}, {}, 3, ""},
      {"one page", {}, {}, 1, ""},
      {"session token", {"--page-size", "4", "--session-token", kToken}, {{"AWS_SESSION_TOKEN", kToken}}, 2, ""},
      {"session token missing", {"--session-token", kToken}, {}, 0,
       "GetParametersByPath: UnrecognizedClientException: The security token included in the request is invalid. "
       "(status code 400, request id standin-1)"},
      {"wrong secret", {"--session-token", kToken}, {{"AWS_SECRET_ACCESS_KEY", "wrong"}, {"AWS_SESSION_TOKEN", kToken}}, 0,
       "GetParametersByPath: InvalidSignatureException: The request signature we calculated does not match"},
      {"wrong region", {"--region", "us-east-1"}, {}, 0,
       "GetParametersByPath: InvalidSignatureException: Credential should be scoped to a valid region, not "
       "'eu-west-1'. (status code 400, request id standin-1)"},
      {"service error",
       {"--fail-next", "1", "--fail-status", "400", "--fail-type", "ThrottlingException", "--fail-message",
        "Rate exceeded"},
       {}, 0, "GetParametersByPath: ThrottlingException: Rate exceeded (status code 400, request id standin-1)"},
      {"no answer", {"--close-next", "1"}, {}, 0, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = params;
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    // A new process for each case starts its request count afresh, which the expected "standin-1"
    // relies on, and keeps a --fail-next or --close-next from reaching another case.
    auto sa = Start(flags);
    std::map<std::string, std::string> vars{{"AWS_ACCESS_KEY_ID", kKey},
                                            {"AWS_SECRET_ACCESS_KEY", kSecret},
                                            {"AWS_REGION", "eu-west-1"},
                                            {"AWS_ENDPOINT_URL_SSM", sa->url()}};
    // Assignment, unlike the emplace in Env, lets a case replace a default such as the secret key.
    for (const auto& [k, v] : c.vars) vars[k] = v;
    auto client = NewSsmClient(Env(vars));
    // Holds even for a wrong secret, region or token: credentials from the environment are not
    // tried against the service until the first request.
    ASSERT_TRUE(client) << client.error().message();
    int pages = 0;
    auto got = readAll(**client, "/app/", &pages);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(Pairs(*got), wantAll);
      EXPECT_EQ(pages, c.wantPages);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith(c.wantError));
    EXPECT_THAT(got.error().message(), AllOf(Not(HasSubstr(kSecret)), Not(HasSubstr(kToken)), Not(HasSubstr("\n"))));
    // A failure costs only its own request.
    if (c.name == std::string("service error") || c.name == std::string("no answer")) {
      // --fail-next 1 and --close-next 1 spoil one request, so the same client must then read
      // everything. The other failures lie in the credentials or region and would come back each
      // time.
      EXPECT_TRUE(readAll(**client, "/app/", &pages));
    }
  }
}

// HTTPS with the roots SSL_CERT_FILE names; without them the stand-in's
// certificate is not trusted.
TEST_F(SsmClientTest, Https) {
  const std::string cert = home_.Path("standin.pem");
  auto sa = Start({"--tls", "--write-cert", cert, "--param", "/p/x=1"});
  const std::string url = "https://127.0.0.1:" + std::to_string(sa->port());
  std::map<std::string, std::string> vars{{"AWS_ACCESS_KEY_ID", kKey}, {"AWS_SECRET_ACCESS_KEY", kSecret},
                                          {"AWS_REGION", "r"}, {"AWS_ENDPOINT_URL", url}};
  // Creation succeeds because credentials and region come from the variables and need no
  // connection; the certificate is first met by the request.
  auto untrusted = NewSsmClient(Env(vars));
  ASSERT_TRUE(untrusted);
  auto err = (*untrusted)->GetParametersByPath("/p/", "");
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().message(), HasSubstr("certificate"));

  vars["SSL_CERT_FILE"] = cert;
  auto trusted = NewSsmClient(Env(vars));
  ASSERT_TRUE(trusted) << trusted.error().message();
  auto page = (*trusted)->GetParametersByPath("/p/", "");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Parameters.size(), 1u);

  // A file that cannot be read fails the creation; the client does not fall back to the system's
  // roots.
  vars["SSL_CERT_FILE"] = home_.Path("missing.pem");
  auto bad = NewSsmClient(Env(vars));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("holds no usable certificate"));
}

}  // namespace
}  // namespace rdz::aws
