#include "aws/credential_chain.h"

#include <fstream>

#include "base/format.h"
#include "base/quote.h"

namespace rdz::aws {
namespace {

constexpr size_t kMaxIniBytes = 1 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The shared file named by `var`, else ~/NAME under $HOME; "" when neither.
std::string sharedFile(const Environment& env, const char* var, const char* name) {
  std::string path = env.Get(var);
  if (!path.empty()) return path;
  std::string home = env.Get("HOME");
  if (home.empty()) return "";
  return home + "/.aws/" + name;
}

std::string profile(const Environment& env) {
  std::string p = env.Get("AWS_PROFILE");
  return p.empty() ? "default" : p;
}

const std::string* find(const std::map<std::string, std::string>& section, const char* key) {
  auto it = section.find(key);
  return it == section.end() || it->second.empty() ? nullptr : &it->second;
}

}  // namespace

IniFile ParseIni(std::string_view text) {
  IniFile out;
  std::string section;
  bool inSection = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      inSection = close != std::string_view::npos;
      if (inSection) {
        section = std::string(trim(line.substr(1, close - 1)));
        out[section];
      }
      continue;
    }
    size_t eq = line.find('=');
    if (!inSection || eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    if (!key.empty()) out[section][key] = std::string(trim(line.substr(eq + 1)));
  }
  return out;
}

std::optional<IniFile> ReadIniFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxIniBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  size_t got = static_cast<size_t>(in.gcount());
  if (got > kMaxIniBytes) return std::nullopt;
  text.resize(got);
  return ParseIni(text);
}

Result<AwsCredentials> ResolveCredentials(const Environment& env, InstanceMetadata* metadata) {
  std::string key = env.Get("AWS_ACCESS_KEY_ID");
  std::string secret = env.Get("AWS_SECRET_ACCESS_KEY");
  if (!key.empty() && !secret.empty()) {
    return AwsCredentials{key, secret, env.Get("AWS_SESSION_TOKEN"), std::nullopt, "environment"};
  }

  std::string tried = "environment";
  std::string path = sharedFile(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  if (!path.empty()) {
    std::string name = profile(env);
    tried += ", " + base::Quote(path) + " profile " + base::Quote(name);
    if (auto ini = ReadIniFile(path)) {
      if (auto s = ini->find(name); s != ini->end()) {
        const std::string* id = find(s->second, "aws_access_key_id");
        const std::string* sec = find(s->second, "aws_secret_access_key");
        if (id != nullptr && sec != nullptr) {
          const std::string* token = find(s->second, "aws_session_token");
          return AwsCredentials{*id, *sec, token ? *token : "", std::nullopt, "shared credentials file"};
        }
        if (id != nullptr || sec != nullptr) {
          return Err(Sprintf("the profile %s of %s has only half of a key pair", base::Quote(name), base::Quote(path)));
        }
      }
    }
  }

  if (metadata != nullptr) {
    auto creds = metadata->Credentials();
    if (creds) return creds;
    return Err(Sprintf("no AWS credentials found (tried %s; instance metadata: %s)", tried, creds.error().message()));
  }
  return Err(Sprintf("no AWS credentials found (tried %s; instance metadata disabled)", tried));
}

Result<std::string> ResolveRegion(const Environment& env, InstanceMetadata* metadata) {
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    std::string r = env.Get(var);
    if (!r.empty()) return r;
  }
  std::string tried = "AWS_REGION, AWS_DEFAULT_REGION";
  std::string path = sharedFile(env, "AWS_CONFIG_FILE", "config");
  if (!path.empty()) {
    std::string name = profile(env);
    std::string section = name == "default" ? "default" : "profile " + name;
    tried += ", " + base::Quote(path) + " section " + base::Quote(section);
    if (auto ini = ReadIniFile(path)) {
      auto s = ini->find(section);
      if (s == ini->end() && name == "default") s = ini->find("profile default");
      if (s != ini->end()) {
        if (const std::string* r = find(s->second, "region")) return *r;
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
