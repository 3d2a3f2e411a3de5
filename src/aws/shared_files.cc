/*
 * Finds the shared files, parses them into maps of sections and looks up profiles and values
 * there; it also reads small token files and prepares service text for errors. ReadIniFile and
 * ReadTokenFile both rest on readAtMost, whose one extra byte tells a file that is too large from
 * one that just fits. ConfigProfile and IniValue return pointers into the map they are given, so
 * that map must outlive them.
 */
#include "aws/shared_files.h"

#include <fstream>

#include "base/format.h"
#include "base/quote.h"

namespace rdz::aws {
namespace {

constexpr size_t kMaxIniBytes = 1 << 20;
constexpr size_t kMaxServiceText = 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The shared file named by `var`, else ~/.aws/NAME; "" when neither.
std::string sharedFile(const Environment& env, const char* var, const char* name) {
  std::string path = env.Get(var);
  if (!path.empty()) return path;
  std::string home = env.Get("HOME");
  if (home.empty()) return "";
  return home + "/.aws/" + name;
}

// Up to limit + 1 bytes of the file; nothing when it cannot be opened or read.
std::optional<std::string> readAtMost(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end-of-file and fail bits, which is no error here;
  // gcount then gives the true length.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

// A section that appears twice is merged, and a repeated key keeps its last value. Only the first
// "=" splits, so "a = b=c" stores "b=c" under "a".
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
      // A header without "]" ends the current section, so the keys after it are skipped rather
      // than filed under the section before.
      inSection = close != std::string_view::npos;
      if (inSection) {
        section = std::string(trim(line.substr(1, close - 1)));
        // Creates the section even if no key follows, so a lookup can tell it from an absent one.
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
  auto text = readAtMost(path, kMaxIniBytes);
  if (!text || text->size() > kMaxIniBytes) return std::nullopt;
  return ParseIni(*text);
}

std::string SharedCredentialsFile(const Environment& env) {
  return sharedFile(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
}

std::string SharedConfigFile(const Environment& env) { return sharedFile(env, "AWS_CONFIG_FILE", "config"); }

std::string ProfileName(const Environment& env) {
  std::string p = env.Get("AWS_PROFILE");
  return p.empty() ? "default" : p;
}

std::string ConfigSectionName(const std::string& profile) {
  return profile == "default" ? "default" : "profile " + profile;
}

const IniSection* ConfigProfile(const IniFile& config, const std::string& profile) {
  auto s = config.find(ConfigSectionName(profile));
  if (s == config.end() && profile == "default") s = config.find("profile default");
  return s == config.end() ? nullptr : &s->second;
}

const std::string* IniValue(const IniSection& section, const char* key) {
  auto it = section.find(key);
  return it == section.end() || it->second.empty() ? nullptr : &it->second;
}

// Only a file that cannot be read is reported as kNotFound; one that is empty or too large gives
// an error without that kind.
Result<std::string> ReadTokenFile(const std::string& path, size_t limit) {
  auto text = readAtMost(path, limit);
  if (!text) return Err(Sprintf("cannot read %s", base::Quote(path)), ErrorKind::kNotFound);
  if (text->size() > limit) return Err(Sprintf("%s is larger than %d bytes", base::Quote(path), limit));
  std::string token(trim(*text));
  if (token.empty()) return Err(Sprintf("%s is empty", base::Quote(path)));
  return token;
}

// Secrets are replaced first, while the text is whole: cutting first could split one at the limit
// and leave a part that no longer matches.
std::string CleanServiceText(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "<redacted>");
      // Steps over the 10 characters of "<redacted>", so that a secret such as "red" is not found
      // again inside its own replacement without end.
      at += 10;
    }
  }
  if (size_t para = text.find("\n\n"); para != std::string::npos) text.resize(para);
  if (text.size() > kMaxServiceText) text = text.substr(0, kMaxServiceText) + "...";
  return text;
}

}  // namespace rdz::aws
