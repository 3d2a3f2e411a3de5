/*
 * Finds AWS credentials by asking a fixed list of sources in turn, and keeps the first set found
 * until it nears expiry. The kind of a source's error steers the search: kNotFound passes it on,
 * another kind stops it. The provider remembers the credentials together with the source that gave
 * them, and a renewal goes back to that source alone. The region lookup shares the profile and
 * config file with the credential search but keeps no state between calls.
 */
#include "aws/credential_chain.h"

#include "aws/container_credentials.h"
#include "aws/shared_files.h"
#include "aws/web_identity.h"
#include "base/format.h"
#include "base/quote.h"
#include "log/log.h"

namespace rdz::aws {
namespace {

// The kind, not the text, lets resolve() go on to the next source, so this is for a source that is
// not set up.
Error notFound(std::string why) { return Error(std::move(why), ErrorKind::kNotFound); }

class EnvironmentSource final : public CredentialSource {
 public:
  explicit EnvironmentSource(const Environment& env) : env_(env) {}
  std::string Name() const override { return "environment"; }

  Result<AwsCredentials> Fetch() override {
    std::string key = env_.Get("AWS_ACCESS_KEY_ID");
    std::string secret = env_.Get("AWS_SECRET_ACCESS_KEY");
    // Get's result is tested for emptiness alone, so a variable set to nothing counts as not set.
    if (key.empty() && secret.empty()) return Err(notFound("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY not set"));
    // Half a pair here is passed over: a shell may export one of them for
    // another purpose.
    if (secret.empty()) return Err(notFound("AWS_SECRET_ACCESS_KEY not set"));
    if (key.empty()) return Err(notFound("AWS_ACCESS_KEY_ID not set"));
    // The variables carry no expiry, so even with a session token these credentials are never
    // renewed by the provider.
    return AwsCredentials{key, secret, env_.Get("AWS_SESSION_TOKEN"), std::nullopt, Name()};
  }

 private:
  Environment env_;
};

// The keys of the profile in one of the shared files.
class ProfileSource final : public CredentialSource {
 public:
  // Path and profile are settled here once; the file itself is read again at each Fetch.
  ProfileSource(const Environment& env, bool configFile)
      : path_(configFile ? SharedConfigFile(env) : SharedCredentialsFile(env)),
        profile_(ProfileName(env)),
        configFile_(configFile) {}
  std::string Name() const override { return configFile_ ? "shared config file" : "shared credentials file"; }

  Result<AwsCredentials> Fetch() override {
    if (path_.empty()) return Err(notFound("no path (HOME not set)"));
    auto ini = ReadIniFile(path_);
    if (!ini) return Err(notFound(Sprintf("%s cannot be read", base::Quote(path_))));
    // Points into `ini`, which must outlive it.
    const IniSection* section = nullptr;
    if (configFile_) {
      section = ConfigProfile(*ini, profile_);
    } else if (auto it = ini->find(profile_); it != ini->end()) {
      section = &it->second;
    }
    const std::string where = Sprintf("profile %s of %s", base::Quote(profile_), base::Quote(path_));
    if (section == nullptr)
      return Err(notFound(Sprintf("%s has no profile %s", base::Quote(path_), base::Quote(profile_))));
    const std::string* id = IniValue(*section, "aws_access_key_id");
    const std::string* secret = IniValue(*section, "aws_secret_access_key");
    // No key at all passes the search on, as for a profile with just a role_arn; one key without
    // the other is a broken setting and stops it.
    if (id == nullptr && secret == nullptr) return Err(notFound(where + " holds no keys"));
    if (id == nullptr || secret == nullptr) return Err(where + " has only half of a key pair");
    const std::string* token = IniValue(*section, "aws_session_token");
    return AwsCredentials{*id, *secret, token != nullptr ? *token : "", std::nullopt, Name()};
  }

 private:
  std::string path_;
  std::string profile_;
  bool configFile_;
};

class MetadataSource final : public CredentialSource {
 public:
  explicit MetadataSource(std::shared_ptr<InstanceMetadata> metadata) : metadata_(std::move(metadata)) {}
  std::string Name() const override { return "instance metadata"; }

  Result<AwsCredentials> Fetch() override {
    if (!metadata_) return Err(notFound("disabled (AWS_EC2_METADATA_DISABLED)"));
    return metadata_->Credentials();
  }

 private:
  std::shared_ptr<InstanceMetadata> metadata_;
};

}  // namespace

std::vector<std::unique_ptr<CredentialSource>> DefaultCredentialSources(const Environment& env,
                                                                        const ChainSettings& settings) {
  // The order of these calls is the precedence: moving a line changes which identity wins when
  // several sources are set up.
  std::vector<std::unique_ptr<CredentialSource>> out;
  out.push_back(std::make_unique<EnvironmentSource>(env));
  out.push_back(std::make_unique<ProfileSource>(env, false));
  out.push_back(std::make_unique<ProfileSource>(env, true));
  out.push_back(std::make_unique<WebIdentitySource>(env, settings.stsClient, settings.clock));
  out.push_back(std::make_unique<ContainerSource>(env, settings.containerEndpoint, settings.tls));
  out.push_back(std::make_unique<MetadataSource>(settings.metadata));
  return out;
}

CredentialProvider::CredentialProvider(std::vector<std::unique_ptr<CredentialSource>> sources,
                                       std::shared_ptr<base::Clock> clock)
    : sources_(std::move(sources)), clock_(clock ? std::move(clock) : base::RealClock()) {}

// Walks the chain from the start. A failure caches nothing, so the next Get() asks the sources
// again.
Result<AwsCredentials> CredentialProvider::resolve() {
  std::string tried;
  for (auto& source : sources_) {
    auto c = source->Fetch();
    if (c) {
      c->Source = source->Name();
      // Kept in step with creds_, since renew() uses both. The raw pointer stays valid because
      // sources_ owns the object and is not changed after construction.
      source_ = source.get();
      creds_ = std::move(*c);
      return *creds_;
    }
    if (!tried.empty()) tried += "; ";
    tried += source->Name() + ": " + c.error().message();
    // Tested after the text is added, so the source that stopped the search is the last one named.
    if (c.error().kind() != ErrorKind::kNotFound) break;
  }
  return Err("no AWS credentials found: " + tried);
}

// Needs creds_ with an expiry and a source_, which Get() ensures before calling.
Result<AwsCredentials> CredentialProvider::renew() {
  const base::WallTime now = clock_->Now();
  const base::WallTime expires = *creds_->Expires;
  // The pause holds only while the credentials are valid; once they have expired, each call asks
  // the source.
  if (now < retryAt_ && now < expires) return *creds_;
  // Set before the outcome is known, so it also spaces out renewals when a source hands out
  // credentials that live less than kRefreshAhead.
  retryAt_ = now + kRefreshRetry;
  auto fresh = source_->Fetch();
  if (fresh) {
    fresh->Source = source_->Name();
    creds_ = std::move(*fresh);
    return *creds_;
  }
  Error err = fresh.error().Wrap("renewing the AWS credentials from " + source_->Name());
  if (now < expires) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(expires - now);
    log::Warnf("%s; the current ones stay in use, for %ds before they expire", err.message(), left.count());
    return *creds_;
  }
  return Err(err);
}

Result<AwsCredentials> CredentialProvider::Get() {
  if (!creds_) return resolve();
  // With exactly five minutes left the comparison is false and a renewal starts.
  if (!creds_->Expires || clock_->Now() + kRefreshAhead < *creds_->Expires) return *creds_;
  return renew();
}

Result<std::string> ResolveRegion(const Environment& env, InstanceMetadata* metadata) {
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    std::string r = env.Get(var);
    if (!r.empty()) return r;
  }
  std::string tried = "AWS_REGION, AWS_DEFAULT_REGION";
  std::string path = SharedConfigFile(env);
  if (!path.empty()) {
    std::string name = ProfileName(env);
    tried += ", " + base::Quote(path) + " section " + base::Quote(ConfigSectionName(name));
    // Unlike a credential source, a file, section or key that is absent here just leads on to the
    // metadata service.
    if (auto ini = ReadIniFile(path)) {
      if (const IniSection* s = ConfigProfile(*ini, name)) {
        if (const std::string* r = IniValue(*s, "region")) return *r;
      }
    }
  }
  if (metadata != nullptr) {
    auto r = metadata->Region();
    if (r) return r;
    return Err(Sprintf("no AWS region found (tried %s; instance metadata: %s)", tried, r.error().message()));
  }
  return Err(Sprintf("no AWS region found (tried %s; instance metadata disabled)", tried));
}

}  // namespace rdz::aws
