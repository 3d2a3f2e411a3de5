#include "net/ca_bundle.h"

#include <iterator>

namespace rdz::net {
namespace {

const char* const kCertificates[] = {
#include "net/ca_bundle.inc"
};

}  // namespace

const std::string& EmbeddedCaBundle() {
  static const std::string* bundle = [] {
    auto* s = new std::string;
    for (const char* c : kCertificates) *s += c;
    return s;
  }();
  return *bundle;
}

}  // namespace rdz::net
