// The operations of the Norrith API and the series body.
//
// Each operation is a thin wrapper over Client::makeRequest: it forms the
// path, picks the method and hands over the body. JSON bodies go out
// gzip-compressed. The series body is the gzip-compressed JSON array of
// HostMetrics; GetSeriesCompressed makes it and AddSeriesCompressed sends
// it unchanged.
//
// Threading: no state of their own; any thread may call them. Create writes
// the default group into the caller's event.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/records.h"
#include "api/response.h"

namespace rdz::api {

class Client;

// The answer of GetConfig: the request's result and the option table.
struct ConfigAnswer {
  ApiResult result;
  std::map<std::string, std::string> values;
};

struct AgentsService {
  Client* client;

  // POST /hosts/%d/agents/%s/checkin with the status.
  ApiResult CheckIn(uint64_t hostId, std::string_view agent, AgentStatus status) const;
  // GET /hosts/%d/agents/%s/config; the answer must be a JSON object of
  // strings.
  ConfigAnswer GetConfig(uint64_t hostId, std::string_view agent) const;
  // PUT /hosts/%d/agents/%s/config/current?version=1 with the masked copy
  // of the data (MaskConfig); the answer must be a JSON object of strings.
  ApiResult ReportConfig(uint64_t hostId, std::string_view agent, const ConfigData& data) const;
  // POST /hosts/%d/agents/%s/profiles/%s with the profile bytes as one
  // Base64 JSON string.
  ApiResult SendProfile(uint64_t hostId, std::string_view agent, std::string_view profileType,
                        std::string_view data) const;
};

struct EventsService {
  Client* client;

  // POST /events; an empty group in the caller's event becomes "system".
  ApiResult Create(Event& event) const;
};

struct MetricsService {
  Client* client;

  // POST /metrics/series with a series body, sent exactly as given.
  ApiResult AddSeriesCompressed(std::string_view seriesBody) const;
  // POST /metrics/series with a list, written as JSON and compressed on the
  // way out.
  ApiResult AddSeriesCompressed(const std::vector<HostMetrics>& series) const;
  // The series body of the list at the client's compression level; nothing
  // is sent. A value that is not finite, or a level the compressor refuses,
  // is the error.
  Result<std::string> GetSeriesCompressed(const std::vector<HostMetrics>& series) const;
  // The list back from a series body.
  Result<std::vector<HostMetrics>> UncompressSeries(std::string_view body) const;
};

// The copy that ReportConfig sends: the value of every option marked
// sensitive or whose name starts with "secret-" becomes "secret" when it is
// present and not empty.
ConfigData MaskConfig(const ConfigData& data);

// Decodes a JSON object whose members are all strings into out.
Status DecodeStringTable(const nlohmann::json& v, std::map<std::string, std::string>& out);

}  // namespace rdz::api
