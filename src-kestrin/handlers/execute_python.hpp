// ExecutePython: runs a Python script, or a module, in the environment registered for a project
// and answers what it printed and its exit code. The script, and a working folder when one is
// given, must resolve (links followed) to a place inside the application data folder; the
// comparison is by whole path components. The run gets those resolved paths, and without a
// working folder runs in the resolved script's folder. An environment whose last sync was cut
// short is synced again before the script runs. There is no time-out; a stop of the calling work
// ends the run and its processes. A script that runs and fails is answered normally.
//
// Thread-safety: safe from any thread; calls are independent.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "common/counting_gate.hpp"
#include "common/status.hpp"
#include "platform/process.hpp"

namespace kestrin::handlers::execute_python {

struct ExecutePythonRequest {
  std::string project_id;
  std::string script_path;
  std::optional<int32_t> env_type;  // accepted, not used
  std::optional<std::string> request_id;
  std::map<std::string, std::string> env_vars;
  std::optional<std::string> working_dir;
  std::optional<std::string> module_spec;
};

struct ExecutePythonResponse {
  std::string stdout_text;
  std::string stderr_text;
  int32_t exit_code = 0;
  std::optional<std::string> error;
};

// A path between double quotes, a backslash before every backslash and double quote in it.
std::string quoted_path(const std::string& path);

// The run waits for its turn at `python_runs` as every Python run does; a stop ends that wait.
std::expected<ExecutePythonResponse, Status> execute_python(platform::ChildRegistry& children,
                                                            CountingGate& python_runs,
                                                            const ExecutePythonRequest& request,
                                                            std::stop_token stop = {});

}  // namespace kestrin::handlers::execute_python
