// The binary record protocol and its stream framing.
//
// A message is a 16-byte header (size u16, record count u16, host u64,
// timestamp u32; all big-endian) followed by records (value as the bits of
// a big-endian float64, type letter, name length N, N name bytes). UDP
// carries one message per datagram; a Unix stream carries messages back to
// back, each framed by its own size field.
//
// decodeObservationsBin and EncodeObservationsBin are pure. getBinaryMsg
// reads from one stream and is used by one thread per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "telemetry/observation.h"

namespace rdz::ingest {

inline constexpr size_t kBinHeaderLen = 16;
inline constexpr size_t kBinRecordHeaderLen = 10;
// Receive buffer for binary datagrams and stream messages.
inline constexpr size_t kBinBufferSize = 7735;

// Decodes one whole message (header included) and appends its observations
// to `out`. Every observation gets the header's host and timestamp; names
// are copied out of `msg` into the batch (in one piece). Any fault rejects
// the whole message and leaves `out` as it was. Allocates nothing when `out`
// has room (reserve) for the records and the message.
Status decodeObservationsBin(std::string_view msg, telemetry::Batch& out);
// The same into a new batch.
Result<telemetry::Batch> decodeObservationsBin(std::string_view msg);

// Appends one message holding `obs` (names of at most 255 bytes) with the
// given host and timestamp to `out`. Each observation's own Host and
// Timestamp are ignored. Fails when the message would not fit the 16-bit
// size field or a name is too long. For tools and tests.
Status EncodeObservationsBin(uint64_t host, telemetry::Ts ts, std::span<const telemetry::Observation> obs,
                             std::string& out);
Status EncodeObservationsBin(uint64_t host, telemetry::Ts ts, const telemetry::Batch& obs, std::string& out);

// A readable byte stream (a Unix stream connection in production).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into buf (buf is not empty) and returns the
  // count, or fails; the end of the stream is an error of kind kEOF.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// Reads one framed message into the start of `buffer` and returns its
// length (header included). Keeps reading until the message is complete,
// however the peer splits it. Errors: the stream's own error when it ends
// or fails before the first byte of a message; "message header read has
// invalid payload." for a size below 3; "buffer is too small for message
// size %d"; "message truncated, read %d bytes of %d needed." when the
// stream ends or fails inside a message. An empty buffer reads nothing and
// returns 0.
Result<size_t> getBinaryMsg(ByteStream& conn, std::span<char> buffer);

}  // namespace rdz::ingest
