#include "aws/credential_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "aws/container_credentials.h"
#include "aws/ssm.h"
#include "aws/web_identity.h"
#include "testkit/fake_clock_testing.h"
#include "testkit/log_testing.h"
#include "testkit/process_testing.h"
#include "testkit/temp_dir_testing.h"

namespace rdz::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "s3cr3t/+=Key";
constexpr const char* kSessionToken = "FwoGZXIvYXdzEXAMPLE//token";
constexpr const char* kJwt = "eyJhbGciOiJSUzI1NiJ9.c3RhbmRpbg.jwt-signature";
constexpr const char* kAgentToken = "agent-authorization-token";
constexpr const char* kRole = "arn:aws:iam::000000000000:role/rdz";
constexpr const char* kTaskPath = "/v2/credentials/task-1";

using Vars = std::map<std::string, std::string>;

// Later sets overwrite earlier ones, which the cases rely on: WebIdentity() followed by a set with
// another AWS_ROLE_ARN yields the web identity setup with that other role.
Vars merged(std::initializer_list<Vars> sets) {
  Vars out;
  for (const auto& s : sets) {
    for (const auto& [k, v] : s) out[k] = v;
  }
  return out;
}

// No secret of any source reaches an error text.
auto holdsNoSecret() {
  return AllOf(Not(HasSubstr(kSecret)), Not(HasSubstr(kSessionToken)), Not(HasSubstr(kJwt)),
               Not(HasSubstr(kAgentToken)));
}

// The sources of the chain against the local stand-in, which plays the
// security token service, a container endpoint and the metadata service;
// each hands out its own access key, so that a case sees which one won.
class CredentialChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sts_ = Start("STSKEY", {"--sts", "--web-identity-token", kJwt, "--role-arn", kRole});
    container_ = Start("CONTAINERKEY", {"--container", kTaskPath, "--container-token", kAgentToken});
    metadata_ = Start("METADATAKEY", {"--metadata"});
    std::filesystem::create_directories(home_.Path(".aws"));
    // The profiles cover three outcomes: "default" has a full pair and wins, "half" stops the
    // search, and "roleonly" holds no keys and lets it go on to the config file.
    home_.Write(".aws/credentials",
                "[default]\naws_access_key_id = CREDKEY\naws_secret_access_key = c\n"
                "[half]\naws_access_key_id = HALF\n"
                "[roleonly]\nrole_arn = arn:aws:iam::000000000000:role/other\n");
    // "configonly" is absent from the credentials file, so the search reaches it by a missing
    // profile rather than a keyless one. Its lines have no spaces around the equals sign, which
    // covers that spelling as well.
    home_.Write(".aws/config",
                "[default]\nregion = eu-west-1\n"
                "[profile roleonly]\naws_access_key_id = CONFKEY\naws_secret_access_key = c\naws_session_token = ctok\n"
                "[profile configonly]\naws_access_key_id=CONFKEY2\naws_secret_access_key=c\n");
    jwtFile_ = home_.Write("jwt", std::string(kJwt) + "\n");
    agentTokenFile_ = home_.Write("agent-token", kAgentToken);
  }

  // Uses EXPECT_GT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  static std::unique_ptr<testkit::StandinProcess> Start(const std::string& key, std::vector<std::string> flags) {
    std::vector<std::string> args{"--access-key", key, "--secret-key", kSecret, "--session-token", kSessionToken};
    args.insert(args.end(), flags.begin(), flags.end());
    auto p = std::make_unique<testkit::StandinProcess>(RDZ_SSM_STANDIN, args);
    EXPECT_GT(p->port(), 0);
    return p;
  }

  // The chain's answer for these variables, HOME in the test's directory
  // and the metadata service off unless they say otherwise.
  Result<AwsCredentials> Resolve(Vars vars) {
    // emplace leaves an existing entry alone, so a case that sets HOME or
    // AWS_EC2_METADATA_DISABLED keeps its own value and these two act as defaults.
    vars.emplace("HOME", home_.path());
    vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
    Environment env = Environment::Of(vars);
    ChainSettings settings;
    settings.containerEndpoint = container_->url();
    // Null when the service is disabled, which the metadata source then reports as not set up.
    settings.metadata = InstanceMetadata::FromEnvironment(env);
    // A new provider for each call, so no case sees credentials cached by an earlier one. The null
    // clock selects the real one.
    CredentialProvider provider(DefaultCredentialSources(env, settings), nullptr);
    return provider.Get();
  }

  Vars WebIdentity() const {
    return {{"AWS_WEB_IDENTITY_TOKEN_FILE", jwtFile_}, {"AWS_ROLE_ARN", kRole}, {"AWS_ENDPOINT_URL_STS", sts_->url()}};
  }
  Vars Container() const {
    return {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", kTaskPath}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kAgentToken}};
  }
  // The explicit "false" is needed: without it Resolve() would fill in "true" and switch the
  // service off.
  Vars Metadata() const {
    return {{"AWS_EC2_METADATA_DISABLED", "false"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata_->url()}};
  }

  testkit::TempDir home_;
  std::string jwtFile_, agentTokenFile_;
  std::unique_ptr<testkit::StandinProcess> sts_, container_, metadata_;
};

// Which source wins when several are set up, and which failures end the
// search instead of passing it on.
TEST_F(CredentialChainTest, OrderAndFailures) {
  // The "default" profile in the test's home holds keys and would win over the later sources. A
  // HOME without shared files makes both file sources pass the search on, so that web identity,
  // container and metadata can be reached.
  const Vars noFiles{{"HOME", "/nonexistent"}};
  const Vars envKeys{{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "e"}};
  struct Case {
    const char* name;
    Vars vars;
    std::string source, key;  // empty source: an error containing `error`
    std::string error;
    std::string notAsked;  // a source the error must not list
  } cases[] = {
      {"environment first", merged({envKeys, WebIdentity(), Container(), Metadata()}), "environment", "ENVKEY"},
      {"credentials file next", merged({WebIdentity(), Container(), Metadata()}), "shared credentials file", "CREDKEY"},
      {"config file when the credentials file's profile holds no keys",
       merged({{{"AWS_PROFILE", "roleonly"}}, WebIdentity()}), "shared config file", "CONFKEY"},
      {"config file when the credentials file lacks the profile",
       {{"AWS_PROFILE", "configonly"}},
       "shared config file",
       "CONFKEY2"},
      {"web identity before container and metadata", merged({noFiles, WebIdentity(), Container(), Metadata()}),
       "web identity", "STSKEY"},
      {"container before metadata", merged({noFiles, Container(), Metadata()}), "container", "CONTAINERKEY"},
      {"container full URI, token file before token",
       merged({noFiles,
               {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container_->url() + kTaskPath},
                {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", agentTokenFile_},
                {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "stale"}}}),
       "container", "CONTAINERKEY"},
      {"relative URI before full URI",
       merged({noFiles, Container(), {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}}}), "container",
       "CONTAINERKEY"},
      {"metadata last", merged({noFiles, Metadata()}), "instance metadata", "METADATAKEY"},

      {"a refused role ends the search", merged({noFiles, WebIdentity(), {{"AWS_ROLE_ARN", "arn:other"}}, Container()}),
       "", "",
       "; web identity: AssumeRoleWithWebIdentity: AccessDenied: Not authorized to perform "
       "sts:AssumeRoleWithWebIdentity (status code 403, request id standin-",
       "container:"},
      {"a token file without a role", merged({noFiles, {{"AWS_WEB_IDENTITY_TOKEN_FILE", jwtFile_}}, Container()}), "",
       "", "; web identity: AWS_WEB_IDENTITY_TOKEN_FILE set without AWS_ROLE_ARN", "container:"},
      {"a missing token file", merged({noFiles, WebIdentity(), {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/nonexistent/jwt"}}}),
       "", "", "; web identity: cannot read \"/nonexistent/jwt\""},
      {"a refused container token",
       merged({noFiles, Container(), {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}}, Metadata()}), "", "",
       "; container: GET " + container_->url() + kTaskPath +
           ": unexpected answer 403 Forbidden (code \"AccessDenied\") (message \"the authorization token is not "
           "valid\")",
       "instance metadata:"},
      {"a full URI whose host may not have the token",
       merged({noFiles,
               Metadata(),
               {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds?id=1"},
                {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kAgentToken}}}),
       "", "",
       "; container: AWS_CONTAINER_CREDENTIALS_FULL_URI \"http://192.0.2.1/creds\": \"192.0.2.1\" is not a loopback "
       "or container agent address (plain http is allowed only to those; use https)",
       "instance metadata:"},
      {"half a key pair in the credentials file", merged({{{"AWS_PROFILE", "half"}}, Metadata()}), "", "",
       "; shared credentials file: profile \"half\" of \"" + home_.Path(".aws/credentials") +
           "\" has only half of a key pair",
       "instance metadata:"},
      {"no source", merged({noFiles, {{"AWS_ACCESS_KEY_ID", "ENVKEY"}}}), "", "",
       "no AWS credentials found: environment: AWS_SECRET_ACCESS_KEY not set; shared credentials file: "
       "\"/nonexistent/.aws/credentials\" cannot be read; shared config file: \"/nonexistent/.aws/config\" cannot be "
       "read; web identity: AWS_WEB_IDENTITY_TOKEN_FILE not set; container: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI "
       "and AWS_CONTAINER_CREDENTIALS_FULL_URI not set; instance metadata: disabled (AWS_EC2_METADATA_DISABLED)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Resolve(c.vars);
    if (c.source.empty()) {
      // If credentials come back unexpectedly, the message names the source that gave them.
      ASSERT_FALSE(got) << got->Source;
      // A substring match, because some texts have a varying part: the refused role's expected
      // text breaks off inside the request id. Expected texts that begin with "; " also show that
      // other sources were listed before the failing one.
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      EXPECT_THAT(got.error().message(), holdsNoSecret());
      // The sources after the one that failed are not asked.
      if (!c.notAsked.empty()) {
        EXPECT_THAT(got.error().message(), Not(HasSubstr(c.notAsked)));
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Source, c.source);
    EXPECT_EQ(got->AccessKeyId, c.key);
    // These three sources take their credentials from a service that states an expiry; the
    // environment and the two files give none. The comparison below checks both directions: an
    // expiry where one is due and no expiry elsewhere.
    const bool temporary = c.source == "web identity" || c.source == "container" || c.source == "instance metadata";
    EXPECT_EQ(got->Expires.has_value(), temporary);
    if (temporary) {
      EXPECT_EQ(got->SessionToken, kSessionToken);
    }
  }
  // The role's session is named after the program; the container endpoint
  // was sent the token from the file.
  EXPECT_THAT(sts_->Output(), HasSubstr("role=" + std::string(kRole) + " session=ru-dedezorude-"));
  EXPECT_THAT(container_->Output(),
              HasSubstr("GET " + std::string(kTaskPath) + " container with authorization -> 200"));
}

// A service that refuses the token request with 403, 404 or 405 speaks
// version 1 only: its reads go without a token, unless that is turned off.
TEST(InstanceMetadataTest, VersionOneFallback) {
  testkit::TempDir dir;
  // The setting is written in capitals to cover a reading that ignores case. The file lies outside
  // .aws, so it applies just to the cases that name it in AWS_CONFIG_FILE. In the 404 case the
  // variable says "false" against the file's TRUE, and the expected fallback shows that the
  // variable wins.
  const std::string config = dir.Write("config", "[default]\nec2_metadata_v1_disabled = TRUE\n");
  struct Case {
    const char* status;
    Vars vars;
    bool wantV1;
  } cases[] = {
      {"403", {}, true},
      {"404", {{"AWS_EC2_METADATA_V1_DISABLED", "false"}, {"AWS_CONFIG_FILE", config}}, true},
      {"405", {}, true},
      {"403", {{"AWS_EC2_METADATA_V1_DISABLED", "true"}}, false},
      {"405", {{"AWS_CONFIG_FILE", config}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.wantV1 ? " with fallback" : " without fallback"));
    // Started anew for each case, because the refusal status is a start option and the output
    // checked below must belong to one case alone.
    testkit::StandinProcess md(RDZ_SSM_STANDIN, {"--access-key", "V1KEY", "--secret-key", kSecret, "--metadata",
                                                 "--metadata-v1", c.status, "--metadata-region", "ap-east-1"});
    Vars vars = c.vars;
    vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = md.url();
    // With HOME in the temporary directory, a config file of the user running the tests cannot
    // change the outcome.
    vars.emplace("HOME", dir.path());
    auto service = InstanceMetadata::FromEnvironment(Environment::Of(vars));
    ASSERT_NE(service, nullptr);
    auto creds = service->Credentials();
    // Asked of the same object right after the credentials, so that the single token request
    // expected below has to serve both reads.
    auto region = service->Region();
    if (c.wantV1) {
      ASSERT_TRUE(creds) << creds.error().message();
      EXPECT_EQ(creds->AccessKeyId, "V1KEY");
      ASSERT_TRUE(region) << region.error().message();
      EXPECT_EQ(*region, "ap-east-1");
      EXPECT_TRUE(service->speaksV1());
      // One token request; every read without a token.
      EXPECT_THAT(md.WaitFor("credentials #1"),
                  HasSubstr("GET /latest/meta-data/iam/security-credentials/standin-role (no token) -> 200"));
      // The first and last positions of "PUT" differ as soon as there are two, so equality means
      // that the refused token request was not repeated for the region.
      EXPECT_EQ(md.Output().find("PUT"), md.Output().rfind("PUT"));
      continue;
    }
    ASSERT_FALSE(creds);
    // The status is wrapped in std::string because comparing two char pointers would compare
    // addresses. Two reason phrases are enough, since the cases without fallback use just 403 and
    // 405.
    EXPECT_EQ(creds.error().message(), "PUT " + md.url() + "/latest/api/token: unexpected answer " + c.status + " " +
                                           (c.status == std::string("403") ? "Forbidden" : "Method Not Allowed") +
                                           ", and version 1 is disabled (AWS_EC2_METADATA_V1_DISABLED)");
    EXPECT_FALSE(region);
    // With version 1 disabled the refusal must end the matter before a read is tried, for the
    // region as well as the credentials.
    EXPECT_THAT(md.Output(), Not(HasSubstr("GET")));
  }
}

// A source whose answers the test scripts.
class ScriptedSource final : public CredentialSource {
 public:
  // Needs at least one answer, since Fetch() takes the front of the queue without checking.
  ScriptedSource(std::string name, std::deque<Result<AwsCredentials>> answers)
      : name_(std::move(name)), answers_(std::move(answers)) {}
  std::string Name() const override { return name_; }
  Result<AwsCredentials> Fetch() override {
    ++fetches;
    // Copied, not moved, because the last answer stays in the queue to be given again.
    auto a = answers_.front();
    // The last answer repeats without end: with {K1, error} the first call gives K1 and each later
    // one the error.
    if (answers_.size() > 1) answers_.pop_front();
    return a;
  }
  int fetches = 0;

 private:
  std::string name_;
  std::deque<Result<AwsCredentials>> answers_;
};

// Source is left empty, so a name found there later must have been filled in by the provider.
AwsCredentials Temporary(const std::string& key, base::WallTime expires) {
  return AwsCredentials{key, "secret", "token", expires, ""};
}

// Builds a provider over two sources, the first of which is never set up. Its fetch count tells
// whether the whole chain was walked again or just the source that had answered.
struct ScriptedChain {
  ScriptedChain(std::deque<Result<AwsCredentials>> answers, std::shared_ptr<base::Clock> clock) {
    auto none = std::make_unique<ScriptedSource>(
        "none", std::deque<Result<AwsCredentials>>{Err("not set up", ErrorKind::kNotFound)});
    auto scripted = std::make_unique<ScriptedSource>("scripted", std::move(answers));
    // The plain pointers are taken before the moves below, which leave `none` and `scripted` null.
    // They stay valid as long as `provider`, which owns the sources.
    first = none.get();
    source = scripted.get();
    std::vector<std::unique_ptr<CredentialSource>> sources;
    sources.push_back(std::move(none));
    sources.push_back(std::move(scripted));
    provider = std::make_unique<CredentialProvider>(std::move(sources), std::move(clock));
  }
  // Folds success and failure into one string, so a test can state either outcome in a single
  // comparison.
  std::string Key() {
    auto c = provider->Get();
    return c ? c->AccessKeyId : "error: " + c.error().message();
  }
  ScriptedSource* first;
  ScriptedSource* source;
  std::unique_ptr<CredentialProvider> provider;
};

// Credentials that expire are fetched again from the source that gave them,
// five minutes ahead; long-term ones never are.
TEST(CredentialProviderTest, RenewsAheadOfExpiry) {
  // An arbitrary instant: the test depends on distances from it, not on the date.
  const base::WallTime start = base::WallTime(std::chrono::hours(500000));
  auto clock = std::make_shared<testkit::FakeClock>(start);
  ScriptedChain chain({Temporary("K1", start + 1h), Temporary("K2", start + 2h)}, clock);
  EXPECT_EQ(chain.Key(), "K1");
  // Six minutes are left, one more than kRefreshAhead: 54 + 5 = 59 is before 60, so the cached K1
  // is handed out without a fetch.
  clock->Advance(54min);
  EXPECT_EQ(chain.Key(), "K1");
  EXPECT_EQ(chain.source->fetches, 1);
  // The clock now stands at 55 min 1 s. Adding five minutes passes the expiry at 60, so the next
  // Get() renews.
  clock->Advance(1min + 1s);
  EXPECT_EQ(chain.Key(), "K2");
  // K2 runs until two hours after the start, so this second call is answered from the cache and
  // the count stays at 2.
  EXPECT_EQ(chain.Key(), "K2");
  EXPECT_EQ(chain.source->fetches, 2);
  EXPECT_EQ(chain.first->fetches, 1);  // the chain is not walked again
  // Renewal replaces the whole set of credentials, so the name has to be filled in again; the
  // scripted answer left it empty.
  EXPECT_EQ(chain.provider->current()->Source, "scripted");

  // No expiry means no renewal, however far the clock moves: a year later there has still been one
  // fetch.
  ScriptedChain longTerm({AwsCredentials{"LT", "s", "", std::nullopt, ""}}, clock);
  EXPECT_EQ(longTerm.Key(), "LT");
  clock->Advance(24h * 365);
  EXPECT_EQ(longTerm.Key(), "LT");
  EXPECT_EQ(longTerm.source->fetches, 1);
}

// While a renewal fails the current credentials serve until they expire
// (asking again every 30 s, with a WARN each time); then the failure shows.
TEST(CredentialProviderTest, KeepsValidCredentialsWhileRenewalFails) {
  // Created before the first Get(), so that the WARN lines of the renewals are caught.
  testkit::LogCapture logs;
  const base::WallTime start = base::WallTime(std::chrono::hours(500000));
  auto clock = std::make_shared<testkit::FakeClock>(start);
  // K1 lives ten minutes; each fetch after the first fails, as the last scripted answer repeats.
  ScriptedChain chain({Temporary("K1", start + 10min), Err("service down")}, clock);
  EXPECT_EQ(chain.Key(), "K1");
  // Four minutes are left, less than kRefreshAhead, so a renewal is tried and fails. K1 is still
  // valid and is returned, and the warning gives the rest as 240 s. The next attempt is due at 6
  // min 30 s.
  clock->Advance(6min);
  EXPECT_EQ(chain.Key(), "K1");
  EXPECT_EQ(chain.source->fetches, 2);
  EXPECT_THAT(logs.Messages(), ElementsAre("WARN renewing the AWS credentials from scripted: service down; the current "
                                           "ones stay in use, for 240s before they expire"));
  // At 6 min 29 s the pause still runs, so K1 is returned without a fetch or a warning.
  clock->Advance(29s);
  EXPECT_EQ(chain.Key(), "K1");
  EXPECT_EQ(chain.source->fetches, 2);
  // At exactly 6 min 30 s the pause is over, since the time must be before retryAt_ to be held
  // back. The third fetch fails and logs the second warning.
  clock->Advance(1s);
  EXPECT_EQ(chain.Key(), "K1");
  EXPECT_EQ(chain.source->fetches, 3);
  EXPECT_EQ(logs.Count("WARN"), 2);
  // The clock reaches 10 min, the very moment of expiry. Credentials are valid strictly before it,
  // so the failure is now returned, after a fourth fetch.
  clock->Advance(3min + 30s);
  EXPECT_EQ(chain.Key(), "error: renewing the AWS credentials from scripted: service down");
  EXPECT_EQ(chain.source->fetches, 4);
}

// The security token service's request and answers.
TEST(WebIdentityTest, RequestAndAnswers) {
  // Compares the whole body, which pins the order of the parameters and the escaping: a space
  // becomes %20 rather than a plus sign, and the token's +, / and = become %2B, %2F and %3D. A
  // plus sign left as it is would be read as a space in a form body.
  EXPECT_EQ(AssumeRoleWithWebIdentityBody("arn:aws:iam::1:role/r", "s 1", "a+b/c="),
            "Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr&RoleSessionName=s%201&"
            "Version=2011-06-15&WebIdentityToken=a%2Bb%2Fc%3D");
  // The endpoint for the one service outranks the general AWS_ENDPOINT_URL when both are set.
  EXPECT_EQ(StsEndpoint(Environment::Of(
                {{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}})),
            "http://127.0.0.1:1");
  EXPECT_EQ(StsEndpoint(Environment::Of({{"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}})), "http://127.0.0.1:2");
  // Without an endpoint variable the region picks the host; with no region either, the host
  // without a region is used.
  EXPECT_EQ(StsEndpoint(Environment::Of({{"AWS_REGION", "eu-west-3"}})), "https://sts.eu-west-3.amazonaws.com");
  EXPECT_EQ(StsEndpoint(Environment::Of({{"HOME", "/nonexistent"}})), "https://sts.amazonaws.com");

  // Wraps a Credentials element in the envelope of a successful answer, so each case writes just
  // the part that varies. An empty string gives a well-formed answer without credentials.
  auto ok = [](const std::string& creds) {
    return "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
           "<AssumeRoleWithWebIdentityResult>" +
           creds + "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
  };
  // The access key comes last and the session token first, so a reader that relied on a fixed
  // order of the elements would fail.
  const std::string good = std::string("<Credentials><SessionToken>") + kSessionToken +
                           "</SessionToken><SecretAccessKey>" + kSecret +
                           "</SecretAccessKey><Expiration>2026-12-16T10:30:03Z</Expiration>"
                           "<AccessKeyId>ASIAKEY</AccessKeyId></Credentials>";
  struct Case {
    const char* name;
    int status;
    const char* statusText;
    std::string body;
    std::string wantError;  // empty: the credentials of `good`
  } cases[] = {
      {"credentials", 200, "200 OK", ok(good), ""},
      {"service error", 400, "400 Bad Request",
       std::string("<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>token ") + kJwt +
           " expired</Message></Error><RequestId>R-1</RequestId></ErrorResponse>",
       "AssumeRoleWithWebIdentity: InvalidIdentityToken: token <redacted> expired (status code 400, request id R-1)"},
      {"not XML", 503, "503 Service Unavailable", "<html>down",
       "AssumeRoleWithWebIdentity: 503 Service Unavailable (status code 503)"},
      {"200 not XML", 200, "200 OK", "{}", "AssumeRoleWithWebIdentity: malformed answer: not XML"},
      {"no credentials", 200, "200 OK", ok(""), "AssumeRoleWithWebIdentity: malformed answer: no Credentials"},
      {"no session token", 200, "200 OK",
       ok("<Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey>"
          "<Expiration>2026-12-16T10:30:03Z</Expiration></Credentials>"),
       "AssumeRoleWithWebIdentity: malformed answer: the credentials are incomplete"},
      {"bad expiry", 200, "200 OK",
       ok("<Credentials><AccessKeyId>A</AccessKeyId><SecretAccessKey>S</SecretAccessKey><SessionToken>T"
          "</SessionToken><Expiration>soon</Expiration></Credentials>"),
       "AssumeRoleWithWebIdentity: malformed answer: unreadable Expiration \"soon\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument lists the values to blank out of error texts. The service error case
    // echoes the token in its message and expects <redacted> in its place.
    auto got = ReadAssumeRoleWithWebIdentityAnswer(c.status, c.statusText, c.body, {kJwt});
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->AccessKeyId, "ASIAKEY");
      EXPECT_EQ(got->SecretAccessKey, kSecret);
      EXPECT_EQ(got->SessionToken, kSessionToken);
      EXPECT_EQ(got->Expires, ParseIsoTime("2026-12-16T10:30:03Z"));
      continue;
    }
    ASSERT_FALSE(got);
    // Full equality rather than a substring, so nothing from the answer can slip into the text
    // beyond what the case expects.
    EXPECT_EQ(got.error().message(), c.wantError);
  }
}

// Where a full URI may take the token in clear, and the endpoint's answers.
TEST(ContainerCredentialsTest, AllowedEndpointsAndAnswers) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://creds.example.com/x", true}, {"http://127.0.0.1:8080/x", true}, {"http://127.3.4.5/x", true},
      {"http://localhost/x", true},          {"http://[::1]/x", true},          {"http://169.254.170.2/x", true},
      {"http://169.254.170.23/x", true},     {"http://[fd00:ec2::23]/x", true}, {"http://169.254.169.254/x", false},
      {"http://192.0.2.1/x", false},         {"http://10.0.0.1/x", false},      {"http://[fd00:ec2::24]/x", false},
      {"ftp://127.0.0.1/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = net::ParseUrl(c.url);
    // Each URL, the ftp one included, must parse, so that a refusal below comes from the endpoint
    // check and not from the parser.
    ASSERT_TRUE(u);
    EXPECT_EQ(CheckContainerEndpoint(*u).ok(), c.allowed);
  }

  auto good = ReadContainerAnswer(
      200, "200 OK", R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2026-12-16T10:30:03Z"})",
      "GET u", {});
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->Expires, ParseIsoTime("2026-12-16T10:30:03Z"));
  // The endpoint's message repeats the authorization token, which is passed as a secret and so
  // must appear redacted, while the code and the rest of the message are kept.
  auto refused = ReadContainerAnswer(401, "401 Unauthorized",
                                     std::string(R"({"code":"Unauthorized","message":"token )") + kAgentToken + "\"}",
                                     "GET u", {kAgentToken});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "GET u: unexpected answer 401 Unauthorized (code \"Unauthorized\") (message \"token <redacted>\")");
  // The JSON is cut off after the secret key, and the list of secrets is empty. Nothing could be
  // redacted here, so the error must not quote the body at all.
  auto garbled = ReadContainerAnswer(200, "200 OK", std::string(R"({"SecretAccessKey":")") + kSecret, "GET u", {});
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "GET u: the answer is not a JSON object");
}

// When no client can be made, one ERROR line says what the chain tried and
// why each source gave nothing, without any secret.
TEST(ParameterStoreTest, ErrorLineListsTheSourcesTried) {
  struct Case {
    const char* name;
    Vars vars;
    std::string want;
  } cases[] = {
      {"nothing set up",
       {},
       "ERROR cannot create the Parameter Store client: no AWS credentials found: environment: "
       "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY not set; shared credentials file: "
       "\"/nonexistent/.aws/credentials\" cannot be read; shared config file: "
       "\"/nonexistent/.aws/config\" cannot be read; web identity: AWS_WEB_IDENTITY_TOKEN_FILE "
       "not set; container: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "
       "AWS_CONTAINER_CREDENTIALS_FULL_URI not set; instance metadata: disabled "
       "(AWS_EC2_METADATA_DISABLED)"},
      {"secrets about",
       {{"AWS_SECRET_ACCESS_KEY", kSecret},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kAgentToken}},
       "ERROR cannot create the Parameter Store client: no AWS credentials found: environment: AWS_ACCESS_KEY_ID not "
       "set; shared credentials file: \"/nonexistent/.aws/credentials\" cannot be read; shared config file: "
       "\"/nonexistent/.aws/config\" cannot be read; web identity: AWS_WEB_IDENTITY_TOKEN_FILE not set; container: "
       "AWS_CONTAINER_CREDENTIALS_FULL_URI \"http://192.0.2.1/creds\": \"192.0.2.1\" is not a loopback or container "
       "agent address (plain http is allowed only to those; use https)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures from INFO up, so a stray informational line would also break the expectation of a
    // single message.
    testkit::LogCapture logs(log::kInfo);
    Vars vars = c.vars;
    // Assigned after the copy, so these hold for each case and keep the shared files and metadata
    // service of the test machine out of the result.
    vars["HOME"] = "/nonexistent";
    vars["AWS_EC2_METADATA_DISABLED"] = "true";
    // No region is set either, yet the expected line speaks of credentials: their failure is the
    // one reported.
    auto store = NewParameterStoreFrom(Environment::Of(vars));
    ASSERT_FALSE(store);
    // One matcher means exactly one line. In the second case the list stops at the container
    // source, whose refused endpoint ends the search, so instance metadata is not named.
    EXPECT_THAT(logs.Messages(), ElementsAre(c.want));
    EXPECT_THAT(logs.All(), holdsNoSecret());
  }
}

}  // namespace
}  // namespace rdz::aws
