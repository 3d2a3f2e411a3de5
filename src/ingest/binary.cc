/*
 * Converts between binary messages and batches, and cuts single messages out of a byte stream. The
 * decoder copies the whole record area into the batch once, then walks the records in the message
 * and adds observations that point at their names by offset. A fault found during or after the
 * walk cuts the batch back to its starting sizes. The encoder checks every size before it appends
 * its first byte, so a failure leaves the output unchanged. The stream reader takes the two size
 * bytes first and then asks for exactly the rest.
 */
#include "ingest/binary.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/format.h"

namespace rdz::ingest {

using telemetry::Batch;
using telemetry::Observation;

namespace {

// Unsigned bytes matter here: a signed char of 0x80 or more would extend its sign into the result.
// Bytes 0x01 0x2c give 300.
inline uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not fit
// an int.
inline uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t be64(const unsigned char* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

// The type of the argument decides how many bytes are written, which is why callers cast sizes to
// uint16_t first.
template <class U>
void putBE(std::string& out, U v) {
  for (size_t i = sizeof(U); i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads into buf until it is full. Returns the bytes read and, when the
// stream ended or failed first, its error.
size_t readFull(ByteStream& conn, std::span<char> buf, Status& err) {
  size_t got = 0;
  while (got < buf.size()) {
    // Asks only for what is still missing, so bytes of the next message stay in the stream. A
    // successful Read returns at least one byte, so each pass makes progress.
    auto r = conn.Read(buf.subspan(got));
    if (!r) {
      err = std::move(r.error());
      return got;
    }
    got += *r;
  }
  return got;
}

}  // namespace

Status decodeObservationsBin(std::string_view msg, Batch& out) {
  const size_t len = msg.size();
  // Guards the fixed-offset header reads below. Seventeen bytes pass here, but are too few for a
  // record and fail after the walk.
  if (len < kBinHeaderLen + 1) {
    return Error("Payload is smaller than binary header length, not a valid message.");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  const size_t size = be16(p);
  if (size != len) {
    return Error(Sprintf("header specifies payload size %d but payload is %d bytes, corrupt data!", size, len));
  }
  const size_t count = be16(p + 2);
  const uint64_t host = be64(p + 4);
  const telemetry::Ts ts = be32(p + 12);

  // The marks to which every later fault truncates the batch.
  const size_t startItems = out.size();
  const size_t startNames = out.NameBytes();
  // The records are copied into the batch's name buffer in one piece and
  // each observation refers to its name there. A hostile count must not
  // reserve more than the payload can hold.
  out.reserve(std::min(count, (len - kBinHeaderLen) / kBinRecordHeaderLen));
  // Shifted by the header length so that offsets in the message can be added directly. In an empty
  // batch the copy starts at 0 and base wraps to 2^32 - 16; the first name, at message offset 16 +
  // 10, wraps back to 10, its place in the copy.
  const uint32_t base = out.AppendNameBytes(msg.substr(kBinHeaderLen)) - static_cast<uint32_t>(kBinHeaderLen);
  size_t off = kBinHeaderLen;
  size_t taken = 0;
  // Each pass checks the bounds of one whole record: its fixed part is in
  // the message (the loop condition) and so is its name.
  while (len - off >= kBinRecordHeaderLen) {
    const unsigned char* r = p + off;
    const size_t n = r[9];
    // Since off never passes len, the subtraction cannot wrap. Leaving the loop here keeps off
    // short of len, which is reported below as remaining bytes.
    if (kBinRecordHeaderLen + n > len - off) break;
    const uint8_t type = r[8];
    if (type != telemetry::kCounter && type != telemetry::kDerivative && type != telemetry::kGauge) {
      out.Truncate(startItems, startNames);
      return Error(Sprintf("Invalid metric type received: %c", static_cast<char>(type)));
    }
    out.AppendNamed(host, base + static_cast<uint32_t>(off + kBinRecordHeaderLen), static_cast<uint32_t>(n),
                    std::bit_cast<double>(be64(r)), type, ts);
    ++taken;
    off += kBinRecordHeaderLen + n;
  }
  const char* fault = nullptr;
  if (off != len) {
    fault = "Incomplete sample decoded: Additional bytes remaining in payload.";
  } else if (taken == 0) {
    fault = "Incomplete sample decoded: No metrics are present!";
  }
  if (fault != nullptr) {
    out.Truncate(startItems, startNames);
    return Error(fault);
  }
  // The header's count is compared only after the walk, so leftover bytes are reported before a
  // wrong count.
  if (taken != count) {
    out.Truncate(startItems, startNames);
    return Error(Sprintf("header specifies %d observations but sample has %d, corrupt data!", count, taken));
  }
  return OkStatus();
}

Result<Batch> decodeObservationsBin(std::string_view msg) {
  Batch batch;
  if (Status err = decodeObservationsBin(msg, batch); !err.ok()) return Err(std::move(*err));
  return batch;
}

Status EncodeObservationsBin(uint64_t host, telemetry::Ts ts, std::span<const Observation> obs, std::string& out) {
  return EncodeObservationsBin(host, ts, telemetry::Batch(obs.begin(), obs.end()), out);
}

Status EncodeObservationsBin(uint64_t host, telemetry::Ts ts, const telemetry::Batch& obs, std::string& out) {
  size_t size = kBinHeaderLen;
  for (const telemetry::ObservationView o : obs) {
    if (o.Name.size() > 255) return Error("name longer than 255 bytes");
    size += kBinRecordHeaderLen + o.Name.size();
  }
  // Both numbers must fit their 16-bit fields, or the casts below would cut them.
  if (size > 0xffff || obs.size() > 0xffff) return Error("message larger than 65535 bytes");
  out.reserve(out.size() + size);
  // The order and widths of these four writes are the header layout that the decoder reads at
  // offsets 0, 2, 4 and 12.
  putBE(out, static_cast<uint16_t>(size));
  putBE(out, static_cast<uint16_t>(obs.size()));
  putBE(out, host);
  putBE(out, ts);
  for (const telemetry::ObservationView o : obs) {
    putBE(out, std::bit_cast<uint64_t>(o.Value));
    out.push_back(static_cast<char>(o.Type));
    out.push_back(static_cast<char>(o.Name.size()));
    out += o.Name;
  }
  return OkStatus();
}

Result<size_t> getBinaryMsg(ByteStream& conn, std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (buffer.size() < 2) return Err("buffer is too small for message size header");
  Status err;
  // The size field. The stream's own error only when it ends cleanly
  // between messages.
  size_t got = readFull(conn, buffer.first(2), err);
  if (got == 0) return Err(std::move(*err));
  if (got < 2) return Err(Sprintf("message truncated, read %d bytes of %d needed.", got, 2));
  const auto* p = reinterpret_cast<const unsigned char*>(buffer.data());
  const size_t size = be16(p);
  // Also keeps size - 2 at least 1 for the second read.
  if (size < 3) return Err("message header read has invalid payload.");
  // Must come before the read, which takes a subspan of this length. The body stays unread, so the
  // stream no longer stands at the start of a message.
  if (size > buffer.size()) return Err(Sprintf("buffer is too small for message size %d", size));
  // The error is not looked at again: inside a message the byte count alone decides, and every
  // failure becomes a truncation.
  got += readFull(conn, buffer.subspan(2, size - 2), err);
  if (got != size) return Err(Sprintf("message truncated, read %d bytes of %d needed.", got, size));
  return size;
}

}  // namespace rdz::ingest
