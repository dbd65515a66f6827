#include "handlers/preview_restart.hpp"

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "json/record_reader.hpp"

namespace kestrin::handlers::preview_restart {

void RestartFlarnAppRequestDto::read(RecordFields& f) {
  f.required("filename", filename)
      .with("env_vars", false, [this](const nlohmann::json& v) -> json::FieldResult {
        if (v.is_null()) {
          env_vars.reset();
          return std::nullopt;
        }
        if (!v.is_object()) return json::invalid_type("env_vars", json::kind_name(v), "a map");
        std::map<std::string, std::string> vars;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!it.value().is_string()) {
            return json::nested(
                json::invalid_type(it.key(), json::kind_name(it.value()), "a string"), it.key());
          }
          vars[it.key()] = it.value().get<std::string>();
        }
        env_vars = std::move(vars);
        return std::nullopt;
      });
}

std::expected<RestartFlarnAppRequestDto, Response> extract_restart_flarn_app_request(
    const Request& request) {
  return json_body<RestartFlarnAppRequestDto>(request);
}

Response restart_flarn_app(const RestartFlarnAppRequestDto&, std::string_view) {
  nlohmann::ordered_json body;
  body["port"] = nullptr;
  body["error"] = kPreviewUnavailable;
  body["preview_log"] = nullptr;
  return Response::json(200, body);
}

}  // namespace kestrin::handlers::preview_restart
