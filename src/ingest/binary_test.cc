/*
 * Checks the binary decoder, the encoder and the stream reader against messages assembled byte by
 * byte. A chained builder writes header and records and fills in the size field last, either
 * correctly or wrong on purpose. For the stream tests a scripted stream hands out prepared pieces
 * and then an error, which shows how the reader joins split messages and which error it reports at
 * each point. Error texts are compared in full, so a changed wording fails here.
 */
#include "ingest/binary.h"

#include <bit>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rdz::ingest {
namespace {

using telemetry::Observation;

// A message built by hand, so the tests do not only check the encoder
// against the decoder.
struct Msg {
  // The bytes so far. The appending methods return the object itself, so calls can be chained.
  std::string b;
  Msg& u16(uint16_t v) { return be(v, 2); }
  Msg& u32(uint32_t v) { return be(v, 4); }
  Msg& u64(uint64_t v) { return be(v, 8); }
  Msg& rec(double value, char type, const std::string& name) {
    u64(std::bit_cast<uint64_t>(value));
    b.push_back(type);
    b.push_back(static_cast<char>(name.size()));
    b += name;
    return *this;
  }
  // Appends bytes as they are, for tails that do not form a whole record.
  Msg& raw(const std::string& s) {
    b += s;
    return *this;
  }
  // Header with the size field set to the final length (or `size`).
  static Msg header(uint16_t count, uint64_t host = 7, uint32_t ts = 1600000000) {
    Msg m;
    // The size starts as 0 and is overwritten by done. The four fields make up the 16 header
    // bytes.
    m.u16(0).u16(count).u64(host).u32(ts);
    return m;
  }
  // A negative size means the real length; any other value is written as given, to build a header
  // that disagrees with its payload. Needs the two size bytes that header has put at the front.
  std::string done(int size = -1) {
    uint16_t s = static_cast<uint16_t>(size < 0 ? b.size() : size);
    b[0] = static_cast<char>(s >> 8);
    b[1] = static_cast<char>(s & 0xff);
    return b;
  }

 private:
  Msg& be(uint64_t v, int n) {
    // Writes the low n bytes of v, highest first: 300 with n = 2 gives 0x01 0x2c.
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
};

TEST(DecodeObservationsBin, Decodes) {
  std::string name30(30, 'n');
  auto msg = Msg::header(3, 0x0102030405060708, 1600000123)
                 .rec(1.5, 'c', "a.b")
                 .rec(-2, 'd', std::string("\xff\x00 x", 4))  // names are not checked
                 .rec(3, 'g', name30)
                 .done();
  auto b = decodeObservationsBin(msg);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  ASSERT_EQ(b->size(), 3u);
  const Observation want[] = {
      {0x0102030405060708, "a.b", 1.5, 'c', 1600000123, 0},
      {0x0102030405060708, std::string("\xff\x00 x", 4), -2, 'd', 1600000123, 0},
      {0x0102030405060708, name30, 3, 'g', 1600000123, 0},
  };
  for (size_t i = 0; i < 3; ++i) {
    // Host and timestamp stand once in the message header, yet every observation must carry them.
    EXPECT_EQ((*b)[i].Host, want[i].Host);
    EXPECT_EQ((*b)[i].Name, want[i].Name);
    EXPECT_EQ((*b)[i].Value, want[i].Value);
    EXPECT_EQ((*b)[i].Type, want[i].Type);
    EXPECT_EQ((*b)[i].Timestamp, want[i].Timestamp);
  }

  // The smallest message: one record with an empty name.
  auto minimal = Msg::header(1).rec(1, 'g', "").done();
  // 16 header bytes, 10 fixed record bytes and no name.
  ASSERT_EQ(minimal.size(), 26u);
  auto m = decodeObservationsBin(minimal);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].Name, "");

  // The encoder produces the same bytes.
  std::vector<Observation> obs = {{0, "a.b", 1.5, 'c', 0, 0}};
  std::string enc;
  // The observation's own host and timestamp are 0; the bytes must carry the arguments 7 and
  // 1600000000, which are also the builder's defaults.
  ASSERT_TRUE(EncodeObservationsBin(7, 1600000000, obs, enc).ok());
  EXPECT_EQ(enc, Msg::header(1).rec(1.5, 'c', "a.b").done());
}

TEST(DecodeObservationsBin, Rejects) {
  // Each row breaks one rule. "short record" leaves 9 bytes, one less than a record's fixed part;
  // "long name" announces 5 name bytes and has 2. "zero type" gives its expected text an explicit
  // length of 31, because the text ends in a zero byte that a plain literal would lose.
  struct Case {
    const char* what;
    std::string msg;
    std::string err;
  } cases[] = {
      {"16 bytes", Msg::header(0).done(), "Payload is smaller than binary header length, not a valid message."},
      {"empty", "", "Payload is smaller than binary header length, not a valid message."},
      {"17 bytes", Msg::header(1).raw("x").done(), "Incomplete sample decoded: Additional bytes remaining in payload."},
      {"size field", Msg::header(1).rec(1, 'g', "a").done(99),
       "header specifies payload size 99 but payload is 27 bytes, corrupt data!"},
      {"timer", Msg::header(2).rec(1, 'g', "a").rec(1, 't', "b").done(), "Invalid metric type received: t"},
      {"zero type", Msg::header(1).rec(1, '\0', "a").done(), std::string("Invalid metric type received: \0", 31)},
      {"count high", Msg::header(2).rec(1, 'g', "a").done(),
       "header specifies 2 observations but sample has 1, corrupt data!"},
      {"count low", Msg::header(1).rec(1, 'g', "a").rec(2, 'c', "b").done(),
       "header specifies 1 observations but sample has 2, corrupt data!"},
      {"name past end", Msg::header(1).rec(1, 'g', "abc").done().substr(0, 28) + "",
       "header specifies payload size 29 but payload is 28 bytes, corrupt data!"},
      {"short record", Msg::header(2).rec(1, 'g', "a").raw("123456789").done(),
       "Incomplete sample decoded: Additional bytes remaining in payload."},
      {"long name", Msg::header(1).rec(1, 'g', "a").raw(std::string("\0\0\0\0\0\0\0\0g\x05xy", 12)).done(),
       "Incomplete sample decoded: Additional bytes remaining in payload."},
  };
  for (const auto& c : cases) {
    auto b = decodeObservationsBin(c.msg);
    ASSERT_FALSE(b.has_value()) << c.what;
    EXPECT_EQ(b.error().message(), c.err) << c.what;
  }
  // A bad type after a length overrun is not reached: the walk stops first.
  auto overrun = Msg::header(1).rec(1, 't', "").done();
  // Offset 25 is the name length of the first record: 16 header bytes, 8 value bytes and the type
  // letter come before it. The type 't' is invalid too, but the bounds check runs first.
  overrun[25] = 9;  // name length past the end
  EXPECT_EQ(decodeObservationsBin(overrun).error().message(),
            "Incomplete sample decoded: Additional bytes remaining in payload.");
}

// Delivers the queued pieces one Read at a time, then the end of stream
// (or a given error).
class Pieces : public ByteStream {
 public:
  // The pieces must not be empty, since an empty one would make Read return 0 bytes. Without an
  // end error the stream finishes with kEOF.
  explicit Pieces(std::vector<std::string> p, std::optional<Error> end = std::nullopt)
      : pieces_(p.begin(), p.end()), end_(std::move(end)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Counts failing calls too, so 0 proves that the stream was not touched.
    ++reads;
    // The end error is kept, so every further Read fails in the same way.
    if (pieces_.empty()) return Err(end_.value_or(Error("EOF", ErrorKind::kEOF)));
    std::string& p = pieces_.front();
    // A Read never joins two pieces, and what does not fit the buffer stays at the front for the
    // next call.
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, buf.data());
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    return n;
  }
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
  std::optional<Error> end_;
};

// Splits s into pieces of at most n bytes.
std::vector<std::string> chop(const std::string& s, size_t n) {
  std::vector<std::string> out;
  // n must be above 0, or the loop would not move on. Five bytes with n = 2 give pieces of 2, 2
  // and 1.
  for (size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
  return out;
}

TEST(GetBinaryMsg, ReadsWholeMessagesHoweverSplit) {
  std::string m1 = Msg::header(1).rec(1, 'g', "first").done();
  std::string m2 = Msg::header(2).rec(2, 'c', "second").rec(3, 'd', "third").done();
  // The messages are 31 and 47 bytes long. Size 1 splits even the size field, 17 gives a second
  // piece that spans the border between the messages, and 1000 delivers both in one piece.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{1000}}) {
    Pieces s(chop(m1 + m2, piece));
    std::vector<char> buf(kBinBufferSize);
    auto n1 = getBinaryMsg(s, buf);
    ASSERT_TRUE(n1.has_value()) << piece << ": " << n1.error().message();
    EXPECT_EQ(std::string(buf.data(), *n1), m1);
    // Succeeds only if the first call consumed not a byte beyond its own message.
    auto n2 = getBinaryMsg(s, buf);
    ASSERT_TRUE(n2.has_value()) << piece;
    EXPECT_EQ(std::string(buf.data(), *n2), m2);
    auto end = getBinaryMsg(s, buf);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind(), ErrorKind::kEOF);  // clean end between messages
    EXPECT_EQ(end.error().message(), "EOF");
  }
}

TEST(GetBinaryMsg, Errors) {
  std::string m = Msg::header(1).rec(1, 'g', "abc").done();  // 29 bytes
  // Just the size field: 8000 becomes 0x1f 0x40, and is more than the 7735 bytes of the buffer
  // used here.
  auto sized = [](uint16_t size) { return std::string{static_cast<char>(size >> 8), static_cast<char>(size & 0xff)}; };
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string err;
  } cases[] = {
      {"size 0", {sized(0) + "xxxx"}, "message header read has invalid payload."},
      {"size 1", {sized(1)}, "message header read has invalid payload."},
      {"size 2", {sized(2)}, "message header read has invalid payload."},
      {"size 8000", {sized(8000)}, "buffer is too small for message size 8000"},
      {"one size byte", {m.substr(0, 1)}, "message truncated, read 1 bytes of 2 needed."},
      {"cut message", {m.substr(0, 10), m.substr(10, 5)}, "message truncated, read 15 bytes of 29 needed."},
      {"header only", {m.substr(0, 2)}, "message truncated, read 2 bytes of 29 needed."},
  };
  for (const auto& c : cases) {
    Pieces s(c.pieces);
    std::vector<char> buf(kBinBufferSize);
    auto n = getBinaryMsg(s, buf);
    ASSERT_FALSE(n.has_value()) << c.what;
    // The counts include the size field: pieces of 10 and 5 bytes are reported as 15 of 29.
    EXPECT_EQ(n.error().message(), c.err) << c.what;
  }
  // A read failure other than the end: passed on as it is between
  // messages, reported as truncation inside one.
  Pieces failing({}, Error("read unix /x.gob: connection reset by peer"));
  std::vector<char> buf(kBinBufferSize);
  // No byte has arrived yet, so the stream's own text comes through unchanged.
  EXPECT_EQ(getBinaryMsg(failing, buf).error().message(), "read unix /x.gob: connection reset by peer");
  Pieces failingInside({m.substr(0, 20)}, Error("read unix /x.gob: connection reset by peer"));
  // The same failure after 20 bytes: its text gives way to the truncation message.
  EXPECT_EQ(getBinaryMsg(failingInside, buf).error().message(), "message truncated, read 20 bytes of 29 needed.");

  // An empty buffer reads nothing; a buffer of exactly the size works.
  Pieces untouched({m});
  EXPECT_EQ(getBinaryMsg(untouched, std::span<char>()).value(), 0u);
  // Nothing was consumed, so the same stream can still deliver its whole message below.
  EXPECT_EQ(untouched.reads, 0);
  std::vector<char> exact(29);
  EXPECT_EQ(getBinaryMsg(untouched, exact).value(), 29u);
  Pieces tooSmall({m});
  // One byte less than the message needs.
  std::vector<char> small(28);
  EXPECT_EQ(getBinaryMsg(tooSmall, small).error().message(), "buffer is too small for message size 29");
}

}  // namespace
}  // namespace rdz::ingest
