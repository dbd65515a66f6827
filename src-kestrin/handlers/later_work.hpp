// The long work of a route (an app preview's start and health checks, a stop that waits for a
// process) as a task of the backend's task group with a later answer: the route holds no worker
// of the HTTP server while the work waits, so that slow previews never keep other requests
// waiting. The work gets one stop token for its task's stop and the backend's. Outside a running
// backend (a bare router without a task group) the worker does the work itself.
//
// Thread-safety: safe from any thread.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "handlers/request.hpp"

namespace kestrin::handlers {

Response answer_later(std::string_view task, std::function<Response(std::stop_token)> work);

}  // namespace kestrin::handlers
