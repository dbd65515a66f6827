// Restarting the local preview of a project's app: the request body both app restart routes take
// (`filename`, and `env_vars` as the app's environment, none meaning the project's stored
// credentials) and the restart itself, which runs the app preview of the project's folder and
// always answers 200 with {"port": …, "error": …, "preview_log": …}: the port or why the app
// does not serve, and the newest part of the preview log (null when it is empty or unreadable).
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "handlers/request.hpp"

namespace kestrin::handlers::preview_restart {

struct RestartFlarnAppRequestDto {
  static constexpr std::string_view body_name = "struct RestartFlarnAppRequestDto";
  std::string filename;
  // None: not given (absent or null); the restart then uses the project's stored credentials.
  std::optional<std::map<std::string, std::string>> env_vars;
  void read(RecordFields& f);
};

// The JSON body as the record, or the reader's rejection (415, 400, 422 in plain text).
std::expected<RestartFlarnAppRequestDto, Response> extract_restart_flarn_app_request(
    const Request& request);

// Restarts the app preview of `project_id` and answers with its outcome; blocks until the app
// serves or fails, and ends early when `st` is stopped. The routes run it with answer_later.
Response restart_flarn_app(const RestartFlarnAppRequestDto& request, std::string_view project_id,
                           std::stop_token st);

}  // namespace kestrin::handlers::preview_restart
