// The text line protocol: one observation per line,
//   [host] name value [type] [sampling-rate]
// fields separated by spaces. DecodeProtoLine turns one line into an
// Observation or an error with the exact text to log.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "telemetry/observation.h"

namespace rdz::ingest {

// Decodes one line (without its line feed). On success Host, Name, Value
// and Type are set; Timestamp and Rate are 0.
Result<telemetry::Observation> DecodeProtoLine(std::string_view line);

// The same, decoding into `out` (which the caller may reuse); on error the
// contents of `out` are unspecified.
Status DecodeProtoLineInto(std::string_view line, telemetry::Observation& out);

// The same with the name borrowed from `line` (nothing is allocated).
Status DecodeProtoLineView(std::string_view line, telemetry::ObservationView& out);

// Parses a whole field as a 64-bit float: decimal digits with an optional
// sign, fraction and exponent, or (case-insensitively) "inf", "infinity",
// with an optional sign, or "nan". Values too large for a double fail;
// values too small become 0 or a subnormal.
bool ParseFloat(std::string_view s, double& out);

}  // namespace rdz::ingest
