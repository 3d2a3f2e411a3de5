// What the build knows about itself: the release number and a one-line
// build description (UTC build time, compiler and version, source revision
// last, so that the text after its last space is the revision).
#pragma once

namespace rdz::main {

extern const char* const kVersion;
extern const char* const kBuildVersion;

}  // namespace rdz::main
