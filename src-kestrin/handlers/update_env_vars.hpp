// UpdateEnvVars: receives new environment variables for an environment. Its first step stops the
// environment's processes, which this backend does not support, so every call is answered with
// an Internal status naming the reason.
//
// Thread-safety: safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "common/status.hpp"

namespace kestrin::handlers::update_env_vars {

struct EnvVarsUpdate {
  std::string env_name;
  std::string env_vars;  // not read
};

struct Environment {
  std::string name;
  std::string path;
};

std::expected<Environment, Status> update_env_vars(const EnvVarsUpdate& request);

}  // namespace kestrin::handlers::update_env_vars
