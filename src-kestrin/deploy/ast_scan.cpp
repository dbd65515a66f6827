#include "deploy/ast_scan.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "deploy/deployment_utils.hpp"
#include "json/json.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"
#include "uv_commands/python_runner.hpp"

namespace kestrin::deploy {

namespace texts {
std::string_view deploy_ast_scan_source();
}  // namespace texts

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAstScanTarget = "kestrin::deploy::ast_scan";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Six characters from 62 make a collision with a leftover file rare; a full temporary folder
// shows after a handful of draws.
constexpr int kNameDraws = 64;

std::string random_name() {
  std::array<uint8_t, 6> bytes{};
  platform::fill_random(bytes);
  std::string name = "deploy_ast_scan_";
  // 62 does not divide 256; the slight lean towards the first letters does not matter for a name.
  for (uint8_t b : bytes) name += kAlphabet[b % kAlphabet.size()];
  return name + ".py";
}

// The script lives in a folder of its own that only this user can enter: Python puts the script's
// folder first on its import path, and the shared temporary folder is open to every local user,
// who could leave a module there (a "typing.py") for the scan to import with this user's rights.
struct ScriptFile {
  fs::path folder;
  fs::path path;
  platform::UniqueFd fd;
  ScriptFile() = default;
  ScriptFile(ScriptFile&&) = default;
  ~ScriptFile() {
    if (folder.empty()) return;
    fd.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

std::expected<ScriptFile, std::error_code> create_script_file() {
  std::error_code temp_ec;
  const fs::path temp = fs::temp_directory_path(temp_ec);
  if (temp_ec) return std::unexpected(temp_ec);
  auto folder = platform::create_private_temp_dir(temp, "deploy_ast_scan_");
  if (!folder) return std::unexpected(folder.error());
  ScriptFile file;
  file.folder = std::move(*folder);
  platform::OpenOptions options;
  options.access = platform::Access::Write;
  options.creation = platform::Creation::CreateNew;
  options.follow_symlinks = false;
  options.mode = 0600;
  options.exact_mode = true;
  std::error_code last;
  for (int draw = 0; draw < kNameDraws; ++draw) {
    fs::path path = file.folder / random_name();
    auto fd = platform::open_file(path, options);
    if (fd) {
      file.path = std::move(path);
      file.fd = std::move(*fd);
      return file;
    }
    last = fd.error();
    if (last != std::errc::file_exists) break;
  }
  return std::unexpected(last);
}

// "30s", "1500ms": the duration's short form.
std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::expected<std::vector<std::string>, std::string> string_array(std::string_view text) {
  auto doc = json::parse_strict_located(text);
  if (!doc) return std::unexpected(doc.error().display());
  auto fault = [&](std::string_view what, std::string_view pointer) {
    const json::Position at = doc->end_of(pointer);
    return std::unexpected(fmt::format("{} at line {} column {}", what, at.line, at.column));
  };
  if (!doc->value.is_array()) {
    return fault(fmt::format("invalid type: {}, expected a sequence", json::kind_name(doc->value)),
                 "");
  }
  std::vector<std::string> out;
  out.reserve(doc->value.size());
  for (size_t i = 0; i < doc->value.size(); ++i) {
    auto item = json::as_string(doc->value[i]);
    if (!item) return fault(item.error(), fmt::format("/{}", i));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

const std::string& deploy_ast_scan_script() {
  static const std::string text = with_crlf(texts::deploy_ast_scan_source());
  return text;
}

std::expected<std::vector<std::string>, std::string> run_deploy_ast_scan(
    const ScanContext& ctx, const std::string& project_id, const fs::path& working_dir,
    std::string_view subcommand, const std::vector<std::string>& args) {
  const std::optional<fs::path> env_dir = resolve_environment_dir(project_id);
  if (!env_dir) {
    return std::unexpected(fmt::format(
        "Could not resolve a venv for project '{}' to run deploy_ast_scan.py in", project_id));
  }
  auto script = create_script_file();
  if (!script) {
    return std::unexpected(
        fmt::format("Failed to create temp script file: {}", script.error().message()));
  }
  if (auto written = platform::write_all(script->fd, deploy_ast_scan_script()); !written) {
    return std::unexpected(
        fmt::format("Failed to write deploy_ast_scan.py: {}", written.error().message()));
  }
  script->fd.reset();

  uv_commands::PythonRun run;
  run.env_dir = env_dir->string();
  run.script_path = script->path;
  run.working_dir = working_dir;
  run.args.emplace_back(subcommand);
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.timeout = ctx.time_limit;
  // Isolated: neither the script's folder nor the user's site folder nor PYTHON* variables of the
  // backend's environment shape what the scan imports; it needs only the standard library.
  run.isolated = true;
  auto ran = uv_commands::run_python(run, ctx.children, ctx.python_runs, ctx.stop);
  if (!ran) {
    if (ran.error().kind == uv_commands::PythonRunError::Kind::TimedOut) {
      return std::unexpected(fmt::format("deploy_ast_scan.py subprocess timed out after {}",
                                         short_duration(ctx.time_limit)));
    }
    return std::unexpected(
        fmt::format("Failed to spawn deploy_ast_scan.py subprocess: {}", ran.error().display()));
  }
  if (ran->exit_code != 0) {
    return std::unexpected(fmt::format("deploy_ast_scan.py {} exited with code {}: {}", subcommand,
                                       ran->exit_code, ran->stderr_text));
  }
  if (!ran->stderr_text.empty()) {
    log::error(kAstScanTarget, "[deploy_ast_scan] {} reported warnings: {}", subcommand,
               ran->stderr_text);
  }
  auto listed = string_array(ran->stdout_text);
  if (!listed) {
    return std::unexpected(fmt::format(
        "Failed to parse deploy_ast_scan.py {} output as JSON: {} (stdout: {}, stderr: {})",
        subcommand, listed.error(), debug_quoted(ran->stdout_text),
        debug_quoted(ran->stderr_text)));
  }
  return std::move(*listed);
}

}  // namespace kestrin::deploy
