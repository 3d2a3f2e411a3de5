# Writes the build description at build time: the UTC build time (string
# TIMESTAMP honours SOURCE_DATE_EPOCH), the compiler and its version, and
# the source revision last. The file is rewritten only when it changes.
# Inputs: OUT, SRC, VERSION, COMPILER.
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR revision STREQUAL "")
  set(revision "unknown")
endif()
set(text "// Generated at build time.
#include \"main/build_info.h\"

namespace rdz::main {
const char* const kVersion = \"${VERSION}\";
const char* const kBuildVersion = \"${built} ${COMPILER} ${revision}\";
}  // namespace rdz::main
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
