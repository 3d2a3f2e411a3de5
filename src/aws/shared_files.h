// The shared AWS files and the small reads the credential sources make.
//
// The shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else
// ~/.aws/credentials) names its sections after profiles; the shared config
// file (AWS_CONFIG_FILE, else ~/.aws/config) writes them "[profile NAME]",
// except "[default]". The profile is AWS_PROFILE, else "default".
//
// Thread-safety: plain functions over values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/environment.h"
#include "base/error.h"

namespace rdz::aws {

// One INI-style file as the shared files use it: section -> key -> value.
// Keys and section names are trimmed; "#" and ";" start comment lines.
using IniSection = std::map<std::string, std::string>;
using IniFile = std::map<std::string, IniSection>;
IniFile ParseIni(std::string_view text);

// The file's sections, or nothing when it cannot be read (absent, or larger
// than 1 MiB).
std::optional<IniFile> ReadIniFile(const std::string& path);

// The path of the shared credentials or config file; "" when neither its
// variable nor HOME is set.
std::string SharedCredentialsFile(const Environment& env);
std::string SharedConfigFile(const Environment& env);

// AWS_PROFILE, else "default".
std::string ProfileName(const Environment& env);

// The section of the config file that holds `profile` ("[profile NAME]";
// for the default profile "[default]", else "[profile default]"); null when
// the file has none.
const IniSection* ConfigProfile(const IniFile& config, const std::string& profile);
// The name of that section as the file writes it.
std::string ConfigSectionName(const std::string& profile);

// A value of a section; null when absent or empty.
const std::string* IniValue(const IniSection& section, const char* key);

// The whole of a small file (a token), with surrounding white space cut
// off; an error naming the path when it cannot be read, is empty or larger
// than `limit`. The content never appears in the error.
Result<std::string> ReadTokenFile(const std::string& path, size_t limit);

// Text from a service, made fit for an error: every secret cut out, the
// first paragraph only (signature errors append the canonical request,
// which holds the session token) and at most 1 KiB.
std::string CleanServiceText(std::string text, const std::vector<std::string>& secrets);

}  // namespace rdz::aws
