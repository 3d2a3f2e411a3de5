/*
 * Turns metric, event, agent and config records into JSON text and reads the series list back. The
 * WriteJson overloads nest: one that holds a list writes its own keys, then calls the overload of
 * the element on the same base::JsonWriter. AppendSeriesJson builds the series text directly in a
 * string, so a change to a series key or its order has to be made in both writers and in the
 * decoder. For reading, nlohmann's SAX parser sends events to SkippingSax, which passes them to
 * SeriesSax; that object tracks its place in the nesting and fills the last element of the output
 * vectors.
 */
#include "api/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace rdz::api {

void WriteJson(base::JsonWriter& w, const MetricPoint& p) {
  w.BeginObject();
  w.Key("X");
  w.Uint(p.X);
  w.Key("Y");
  w.Double(p.Y);
  w.EndObject();
}

// A series without points still gets its list, as in {"name":"n","startts":0,"points":[]}, so a
// reader finds all three keys in place.
void WriteJson(base::JsonWriter& w, const MetricSeries& s) {
  w.BeginObject();
  w.Key("name");
  w.String(s.Name);
  w.Key("startts");
  w.Uint(s.StartTs);
  w.Key("points");
  w.BeginArray();
  for (const auto& p : s.Points) WriteJson(w, p);
  w.EndArray();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const HostMetrics& h) {
  w.BeginObject();
  w.Key("host");
  w.Uint(h.Host);
  w.Key("metrics");
  w.BeginArray();
  for (const auto& s : h.Metrics) WriteJson(w, s);
  w.EndArray();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const std::vector<HostMetrics>& list) {
  w.BeginArray();
  for (const auto& h : list) WriteJson(w, h);
  w.EndArray();
}

// Metric, message and meta are written even when empty; only the fields tested below can be absent
// from the text.
void WriteJson(base::JsonWriter& w, const Event& e) {
  w.BeginObject();
  w.Key("start");
  w.Uint(e.Start);
  w.Key("uuid");
  w.String(e.UUID);
  w.Key("host");
  w.Uint(e.Host);
  w.Key("type");
  w.String(e.Type);
  if (!e.Category.empty()) {
    w.Key("category");
    w.String(e.Category);
  }
  w.Key("group");
  w.String(e.Group);
  w.Key("metric");
  w.String(e.Metric);
  w.Key("duration");
  w.Double(e.Duration);
  w.Key("level");
  w.String(e.Level);
  w.Key("score");
  w.Double(e.Score);
  w.Key("digest");
  // A digest can use all 64 bits, and many JSON readers keep numbers as doubles, exact only up to
  // 2^53. As a digit string, 18446744073709551615 arrives unchanged.
  w.UintString(e.Digest);
  w.Key("message");
  w.String(e.Message);
  w.Key("meta");
  w.String(e.Meta);
  if (!e.Action.empty()) {
    w.Key("action");
    w.String(e.Action);
  }
  if (e.Alert != 0) {
    w.Key("alert");
    w.Uint(e.Alert);
  }
  if (e.Internal) {
    w.Key("internal");
    w.Bool(true);
  }
  if (e.Resolved) {
    w.Key("resolved");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const AgentTaskStatus& t) {
  w.BeginObject();
  w.Key("name");
  w.String(t.Name);
  w.Key("status");
  w.String(t.Status);
  w.Key("event");
  w.String(t.Event);
  w.Key("ts");
  w.Uint(t.Ts);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const AgentStatus& s) {
  w.BeginObject();
  w.Key("pid");
  w.Int(s.Pid);
  w.Key("version");
  w.String(s.Version);
  w.Key("started");
  w.Uint(s.Started);
  w.Key("sha");
  w.String(s.Sha);
  w.Key("ts");
  w.Uint(s.Ts);
  w.Key("tasks");
  w.BeginArray();
  for (const auto& t : s.Tasks) WriteJson(w, t);
  w.EndArray();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ConfigElem& e) {
  w.BeginObject();
  w.Key("value");
  // An absent value and an empty one stay distinct: the first gives "value":null, the second
  // "value":"".
  if (e.Value) {
    w.String(*e.Value);
  } else {
    w.Null();
  }
  if (!e.Source.empty()) {
    w.Key("source");
    w.String(e.Source);
  }
  if (e.Sensitive) {
    w.Key("sensitive");
    w.Bool(true);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ConfigData& d) {
  w.BeginObject();
  w.Key("Elems");
  w.BeginObject();
  // The map iterates in sorted name order, so equal configurations give identical text.
  for (const auto& [name, elem] : d.Elems) {
    w.Key(name);
    WriteJson(w, elem);
  }
  w.EndObject();
  w.EndObject();
}

namespace {

// One point as the series body writes it, at p (room for kMaxPoint bytes).
constexpr std::size_t kMaxPoint = 1 + 5 + 10 + 5 + base::kJsonDoubleMax + 1;
// Returns the position after the closing brace, so calls can be chained. The flag is only ever
// cleared here, which lets one flag gather the outcome of a whole list.
inline char* writePoint(char* p, const MetricPoint& pt, bool* ok) {
  p = std::copy_n(R"({"X":)", 5, p);
  // A uint32_t has at most 10 digits (4294967295), so to_chars cannot run out of room and its
  // error code needs no check.
  p = std::to_chars(p, p + 10, pt.X).ptr;
  p = std::copy_n(R"(,"Y":)", 5, p);
  // JSON has no form for NaN or infinity. The number is then left out, as in {"X":1,"Y":}, and the
  // cleared flag is what tells the caller that the text is unusable.
  if (std::isfinite(pt.Y)) {
    p = base::WriteJsonDouble(p, pt.Y);
  } else {
    *ok = false;
  }
  *p++ = '}';
  return p;
}

}  // namespace

// Text already in out is kept and the array goes after it. A bad value does not stop the loop; the
// error comes at the end, with the broken array still in out, so a caller that wants to go on
// using the string must cut it back itself.
Status AppendSeriesJson(std::string& out, const std::vector<HostMetrics>& list) {
  auto counts = CountSeries(list);
  // An estimate, not a limit, since the appends below can still grow the string. One host with 2
  // series of 60 points each reserves 120*24 + 2*64 + 32 + 2 = 3042 more bytes.
  out.reserve(out.size() + counts.points * 24 + counts.series * 64 + list.size() * 32 + 2);
  bool ok = true;
  // Holds one integer at a time; the longest, a 64-bit host, has 20 digits.
  char buf[128];
  // The points of one series are written into this buffer, sized once for
  // the longest series, and appended in one piece.
  std::size_t maxPoints = 0;
  for (const auto& h : list) {
    for (const auto& s : h.Metrics) maxPoints = std::max(maxPoints, s.Points.size());
  }
  // Allows each point its longest form plus a comma. writePoint does not check for the end of the
  // buffer, so kMaxPoint has to follow any change to the text of a point. The last +1 keeps the
  // vector non-empty when no series has points.
  std::vector<char> pts(maxPoints * (kMaxPoint + 1) + 1);
  out.push_back('[');
  for (std::size_t h = 0; h < list.size(); ++h) {
    if (h > 0) out.push_back(',');
    out.append(R"({"host":)");
    out.append(buf, std::to_chars(buf, buf + sizeof buf, list[h].Host).ptr);
    out.append(R"(,"metrics":[)");
    const auto& metrics = list[h].Metrics;
    for (std::size_t i = 0; i < metrics.size(); ++i) {
      const auto& s = metrics[i];
      if (i > 0) out.push_back(',');
      out.append(R"({"name":)");
      base::AppendJsonString(out, s.Name);
      out.append(R"(,"startts":)");
      out.append(buf, std::to_chars(buf, buf + sizeof buf, s.StartTs).ptr);
      out.append(R"(,"points":[)");
      if (!s.Points.empty()) {
        char* p = pts.data();
        const MetricPoint* pt = s.Points.data();
        // The first point is written ahead of the loop so that commas fall only between points:
        // three points get two commas.
        p = writePoint(p, pt[0], &ok);
        for (std::size_t k = 1, n = s.Points.size(); k < n; ++k) {
          *p++ = ',';
          p = writePoint(p, pt[k], &ok);
        }
        out.append(pts.data(), p);
      }
      out.append("]}");
    }
    out.append("]}");
  }
  out.push_back(']');
  if (!ok) return Error("json: unsupported value: a series point is not a finite number");
  return OkStatus();
}

SeriesCounts CountSeries(const std::vector<HostMetrics>& list) {
  SeriesCounts c;
  for (const auto& h : list) {
    c.series += h.Metrics.size();
    for (const auto& s : h.Metrics) c.points += s.Points.size();
  }
  return c;
}

namespace {

// Decodes the series list straight into the records, without building a
// document: the bodies are large and this runs when units are archived.
class SeriesSax {
 public:
  using json = nlohmann::json;
  // Records are added to out as their objects open, so it must outlive this object and holds a
  // partial list after a failed parse.
  explicit SeriesSax(std::vector<HostMetrics>& out) : out_(out) {}

  const std::string& error() const { return error_; }

  // A document that is just null decodes like []. Further in, null is accepted as the value of a
  // known key, while as a list element, as in [null], field() refuses it.
  bool null() {
    if (skip_ > 0) return leaf();
    // A null leaves the field at its zero value (an absent list stays empty).
    if (state_ == kStart) {
      state_ = kDone;
      return true;
    }
    return field();
  }
  bool boolean(bool) { return skip_ > 0 ? leaf() : wrongType("a boolean"); }
  // The parser reports integers with a minus sign here and the others through number_unsigned, so
  // -5 is accepted for Y and refused for host, startts and X.
  bool number_integer(json::number_integer_t v) {
    if (skip_ > 0) return leaf();
    if (key_ == kY) return setY(static_cast<double>(v));
    return wrongType("a negative number");
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (skip_ > 0) return leaf();
    switch (key_) {
      case kHost:
        host().Host = v;
        return field();
      case kStartTs:
        return setU32(series().StartTs, v, "startts");
      case kX:
        return setU32(point().X, v, "X");
      case kY:
        return setY(static_cast<double>(v));
      default:
        return wrongType("a number");
    }
  }
  // A number with a fraction or exponent arrives here, so "X":1.0 is refused although its value is
  // whole. So does an integer too large for 64 bits, such as a host of 18446744073709551616.
  bool number_float(json::number_float_t v, const json::string_t& text) {
    if (skip_ > 0) return leaf();
    if (key_ == kY) return setY(v);
    return fail("number " + text + " is not an unsigned integer");
  }
  bool string(json::string_t& s) {
    if (skip_ > 0) return leaf();
    if (key_ == kName) {
      series().Name = std::move(s);
      return field();
    }
    return wrongType("a string");
  }
  bool binary(json::binary_t&) { return fail("binary value"); }

  // An object is accepted only as a list element. Its record is appended at once with default
  // values and later keys fill it in, which is how a missing key keeps its zero. An object as the
  // value of a known key, as in "metrics":{}, is an error.
  bool start_object(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (state_) {
      case kTop:
        out_.emplace_back();
        state_ = kHostObj;
        return true;
      case kMetrics:
        host().Metrics.emplace_back();
        state_ = kSeriesObj;
        return true;
      case kPoints:
        series().Points.emplace_back();
        state_ = kPointObj;
        return true;
      default:
        return wrongType("an object");
    }
  }
  bool end_object() {
    if (skip_ > 0) return unskip();
    switch (state_) {
      case kHostObj:
        state_ = kTop;
        return true;
      case kSeriesObj:
        state_ = kMetrics;
        return true;
      case kPointObj:
        state_ = kPoints;
        return true;
      default:
        return fail("unbalanced object");
    }
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (state_ == kStart) {
      state_ = kTop;
      return true;
    }
    // key() sets this only inside a host record, so the parent needs no separate test. Clearing
    // key_ keeps a scalar in the list, as in "metrics":[1], from being taken for a field. The list
    // is not emptied first, so a repeated key adds to it.
    if (key_ == kMetricsKey) {
      state_ = kMetrics;
      key_ = kNone;
      return true;
    }
    if (key_ == kPointsKey) {
      state_ = kPoints;
      key_ = kNone;
      return true;
    }
    return wrongType("an array");
  }
  bool end_array() {
    if (skip_ > 0) return unskip();
    switch (state_) {
      case kTop:
        state_ = kDone;
        return true;
      case kMetrics:
        state_ = kHostObj;
        return true;
      case kPoints:
        state_ = kSeriesObj;
        return true;
      default:
        return fail("unbalanced array");
    }
  }
  // A name counts only in its own kind of record: "X" directly in a host is unknown and its value
  // is skipped. Keys inside a skipped value are ignored, so they cannot disturb the state.
  bool key(json::string_t& k) {
    if (skip_ > 0) return true;
    key_ = kNone;
    switch (state_) {
      case kHostObj:
        if (k == "host")
          key_ = kHost;
        else if (k == "metrics")
          key_ = kMetricsKey;
        break;
      case kSeriesObj:
        if (k == "name")
          key_ = kName;
        else if (k == "startts")
          key_ = kStartTs;
        else if (k == "points")
          key_ = kPointsKey;
        break;
      case kPointObj:
        if (k == "X")
          key_ = kX;
        else if (k == "Y")
          key_ = kY;
        break;
      default:
        break;
    }
    if (key_ == kNone) skipNext_ = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  // Called before each value event: an unknown key's value is skipped.
  bool beginValue() {
    // The flag covers just the one value after the key. For "extra":{"a":[1]} skip_ becomes 1
    // here, 2 at the brace, 3 at the bracket, stays 3 for the number, drops to 2 and then to 1,
    // which unskip() turns into 0.
    if (skipNext_) {
      skipNext_ = false;
      skip_ = 1;
      return true;
    }
    return false;
  }

 private:
  // States advance in this order as the nesting deepens, and each end event steps back to the
  // enclosing one; closing the outer list leads to kDone.
  enum State { kStart, kTop, kHostObj, kMetrics, kSeriesObj, kPoints, kPointObj, kDone };
  enum Key { kNone, kHost, kMetricsKey, kName, kStartTs, kPointsKey, kX, kY };

  // These look up the last element on each call because a growing vector moves its elements, so a
  // reference kept across events could dangle. The matching record must already be open.
  HostMetrics& host() { return out_.back(); }
  MetricSeries& series() { return host().Metrics.back(); }
  MetricPoint& point() { return series().Points.back(); }

  // A scalar finished while skipping: at depth 1 the skipped value is done.
  bool leaf() {
    // At depth 2 or more the scalar sits inside a skipped container whose end is still to come.
    if (skip_ == 1) skip_ = 0;
    return true;
  }
  bool unskip() {
    --skip_;
    if (skip_ == 1) skip_ = 0;  // the container that was being skipped closed
    return true;
  }
  // Marks the current key's value as consumed. Only null() can arrive here outside a record, which
  // is why the message names null.
  bool field() {
    if (state_ == kHostObj || state_ == kSeriesObj || state_ == kPointObj) {
      key_ = kNone;
      return true;
    }
    return wrongType("null");
  }
  bool setU32(uint32_t& dst, uint64_t v, const char* name) {
    // The test has to precede the cast, which would turn 4294967296 into 0.
    if (v > std::numeric_limits<uint32_t>::max()) return fail(Sprintf("%s %d out of range", name, v));
    dst = static_cast<uint32_t>(v);
    return field();
  }
  bool setY(double v) {
    point().Y = v;
    return field();
  }
  bool wrongType(const char* what) {
    // Indexed by State, so both orders must agree.
    static const char* const kStates[] = {"the series list", "the series list", "a host record", "a metrics list",
                                          "a series record", "a points list",   "a point",       "the end"};
    return fail(Sprintf("unexpected %s in %s", what, kStates[state_]));
  }
  bool fail(std::string msg) {
    // The first message wins, and returning false makes the parser stop.
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  std::vector<HostMetrics>& out_;
  std::string error_;
  State state_ = kStart;
  Key key_ = kNone;
  bool skipNext_ = false;
  // Depth+1 while skipping the value of an unknown key (0: not skipping).
  int skip_ = 0;
};

// Routes every value event through SeriesSax::beginValue first, so that the
// value of an unknown key is skipped whatever its type.
class SkippingSax {
 public:
  using json = nlohmann::json;
  explicit SkippingSax(SeriesSax& s) : s_(s) {}
  bool null() {
    s_.beginValue();
    return s_.null();
  }
  bool boolean(bool b) {
    s_.beginValue();
    return s_.boolean(b);
  }
  bool number_integer(json::number_integer_t v) {
    s_.beginValue();
    return s_.number_integer(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    s_.beginValue();
    return s_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const json::string_t& t) {
    s_.beginValue();
    return s_.number_float(v, t);
  }
  bool string(json::string_t& v) {
    s_.beginValue();
    return s_.string(v);
  }
  bool binary(json::binary_t& v) {
    s_.beginValue();
    return s_.binary(v);
  }
  bool start_object(std::size_t n) {
    // A skipped container starts skipping at depth 1; its own start makes 2.
    s_.beginValue();
    return s_.start_object(n);
  }
  // Keys and end events bypass beginValue(), because the flag that key() sets has to last until
  // the value that follows.
  bool key(json::string_t& k) { return s_.key(k); }
  bool end_object() { return s_.end_object(); }
  bool start_array(std::size_t n) {
    s_.beginValue();
    return s_.start_array(n);
  }
  bool end_array() { return s_.end_array(); }
  bool parse_error(std::size_t p, const std::string& t, const nlohmann::detail::exception& e) {
    return s_.parse_error(p, t, e);
  }

 private:
  SeriesSax& s_;
};

}  // namespace

Result<std::vector<HostMetrics>> DecodeSeriesJson(std::string_view json) {
  std::vector<HostMetrics> out;
  SeriesSax sax(out);
  SkippingSax router(sax);
  // False means either that a handler refused an event or that the syntax is bad, including text
  // after the list, as in "[] []". The partly filled list is then dropped and only the error is
  // returned.
  bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &router);
  if (!ok) {
    std::string msg = sax.error().empty() ? std::string("invalid series JSON") : sax.error();
    return Err("cannot decode series: " + msg);
  }
  return out;
}

}  // namespace rdz::api
