// The CA root certificates built into the program (from the build host's
// PEM bundle), used instead of the system's store when asked to.
#pragma once

#include <string>

namespace rdz::net {

// The whole bundle as one PEM text.
const std::string& EmbeddedCaBundle();

}  // namespace rdz::net
