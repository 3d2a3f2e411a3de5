/*
 * Turns typed calls on agents, events and metrics into requests through Client::makeRequest, and
 * converts records to and from their wire forms. A sending method supplies the verb, the path and
 * a body, which is either a callback that writes JSON or bytes that are ready to go. The two
 * config calls also pass a callback that hands the parsed answer to DecodeStringTable, while the
 * other sending calls pass nullptr. The last two metrics methods send nothing: one packs a list
 * into a series body and the other unpacks it.
 */
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/gzip.h"
#include "log/log.h"

namespace rdz::api {

namespace {

const std::map<std::string, std::string> kNoParams;

// Both strings go in as given, so rest brings its own leading slash and may carry a query: host 7,
// agent "x" and "/config/current?version=1" give "/hosts/7/agents/x/config/current?version=1".
std::string agentPath(uint64_t hostId, std::string_view agent, std::string_view rest) {
  return Sprintf("/hosts/%d/agents/%s%s", hostId, agent, rest);
}

}  // namespace

// Members are stored as they are checked, so a failure part way leaves the earlier ones in out.
// Entries already in out stay unless the object holds the same key.
Status DecodeStringTable(const nlohmann::json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return Error(Sprintf("json: cannot unmarshal %s into a table of strings", v.type_name()));
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) {
      return Error(Sprintf("json: cannot unmarshal %s into the string value of %s", item.type_name(), k));
    }
    out[k] = item.get<std::string>();
  }
  return OkStatus();
}

ConfigData MaskConfig(const ConfigData& data) {
  ConfigData copy;
  for (const auto& [name, elem] : data.Elems) {
    ConfigElem c = elem;
    // Options named "secret-..." and options marked sensitive never leave
    // the host with their values.
    bool secret = c.Sensitive || (name.size() > 6 && name.compare(0, 7, "secret-") == 0);
    // An absent or empty value stays as it is, so a report still shows that the option has no
    // value. The bare seven-character name "secret-" counts as a match too.
    if (secret && c.Value && !c.Value->empty()) c.Value = "secret";
    copy.Elems.emplace(name, std::move(c));
  }
  return copy;
}

ApiResult AgentsService::CheckIn(uint64_t hostId, std::string_view agent, AgentStatus status) const {
  return client->makeRequest("POST", agentPath(hostId, agent, "/checkin"), kNoParams,
                             JsonValue([&status](base::JsonWriter& w) { WriteJson(w, status); }), nullptr);
}

ConfigAnswer AgentsService::GetConfig(uint64_t hostId, std::string_view agent) const {
  ConfigAnswer a;
  std::map<std::string, std::string> decoded;
  auto place = [&decoded](const nlohmann::json& v) { return DecodeStringTable(v, decoded); };
  // This GET carries a body, the empty object {}.
  a.result = client->makeRequest("GET", agentPath(hostId, agent, "/config"), kNoParams, JsonValue([](base::JsonWriter& w) {
                                   w.BeginObject();
                                   w.EndObject();
                                 }),
                                 place);
  // The table is moved out even when the request failed and may then be empty or partial, so
  // callers check result before using values.
  a.values = std::move(decoded);
  return a;
}

ApiResult AgentsService::ReportConfig(uint64_t hostId, std::string_view agent, const ConfigData& data) const {
  ConfigData masked = MaskConfig(data);
  // The decoded table is dropped; decoding serves only to check the shape of the answer.
  std::map<std::string, std::string> ignored;
  auto place = [&ignored](const nlohmann::json& v) { return DecodeStringTable(v, ignored); };
  return client->makeRequest("PUT", agentPath(hostId, agent, "/config/current?version=1"), kNoParams,
                             JsonValue([&masked](base::JsonWriter& w) { WriteJson(w, masked); }), place);
}

ApiResult AgentsService::SendProfile(uint64_t hostId, std::string_view agent, std::string_view profileType,
                                     std::string_view data) const {
  // A JSON string cannot hold arbitrary bytes, hence Base64, which makes 4 characters of every 3
  // bytes.
  std::string encoded = base::Base64Encode(data);
  return client->makeRequest("POST", agentPath(hostId, agent, "/profiles/" + std::string(profileType)), kNoParams,
                             JsonValue([&encoded](base::JsonWriter& w) { w.String(encoded); }), nullptr);
}

ApiResult EventsService::Create(Event& event) const {
  if (event.Group.empty()) event.Group = "system";
  return client->makeRequest("POST", "/events", kNoParams,
                             JsonValue([&event](base::JsonWriter& w) { WriteJson(w, event); }), nullptr);
}

// The bytes are labelled gzip because GetSeriesCompressed has already compressed them; compressing
// them again here would break that label.
ApiResult MetricsService::AddSeriesCompressed(std::string_view seriesBody) const {
  return client->makeRequest("POST", "/metrics/series", kNoParams,
                             stream::Over(seriesBody, "application/json", "gzip", false), nullptr);
}

ApiResult MetricsService::AddSeriesCompressed(const std::vector<HostMetrics>& series) const {
  return client->makeRequest("POST", "/metrics/series", kNoParams,
                             JsonValue([&series](base::JsonWriter& w) { WriteJson(w, series); }), nullptr);
}

Result<std::string> MetricsService::GetSeriesCompressed(const std::vector<HostMetrics>& series) const {
  // The JSON goes straight from the records into the compressor's input.
  std::string json;
  if (auto e = AppendSeriesJson(json, series); !e.ok()) return Err(*e);
  return base::GzipCompress(json, client->compressionLevel());
}

// Reverses GetSeriesCompressed step by step; a failed unzip returns before any decoding.
Result<std::vector<HostMetrics>> MetricsService::UncompressSeries(std::string_view body) const {
  auto json = unGzipPayload(body);
  if (!json) return Err(json.error());
  return DecodeSeriesJson(*json);
}

}  // namespace rdz::api
