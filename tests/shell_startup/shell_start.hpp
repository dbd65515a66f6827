// What a test needs to start vexora-studio as an installed copy starts: a data folder
// (XDG_DATA_HOME), a runtime folder of its own (XDG_RUNTIME_DIR, so that no other running copy
// takes the start over as a second instance), a sidecar folder holding uv, the built resources, and
// the system checks' addresses on a closed loopback port; and the reading of what a headless start
// tells its front end. REQUIRES: KESTRIN_UV_PROGRAM and KESTRIN_BUILD_DIR (kestrin_python_test).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell_desktop/headless_child.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio::test {

class ShellStartFolders {
 public:
  ShellStartFolders() {
    std::filesystem::create_directories(sidecar_);
    std::filesystem::create_symlink(KESTRIN_UV_PROGRAM, sidecar_ / "uv");
    std::filesystem::create_directories(runtime_);
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& sidecar() const { return sidecar_; }
  std::filesystem::path app_data() const { return dir_.path() / "data" / "com.vexora.studio"; }
  std::filesystem::path stderr_log() const { return dir_.path() / "stderr.log"; }

  // The arguments after the front end's own.
  static std::vector<std::string> args(const std::filesystem::path& sidecar) {
    return {"--sidecar-path", sidecar.string(), "--resources-path",
            std::string(KESTRIN_BUILD_DIR) + "/resources"};
  }
  std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + (dir_.path() / "data").string(),
            "XDG_RUNTIME_DIR=" + runtime_.string(), "PREFLIGHT_INDEX_URL=http://127.0.0.1:9",
            "PREFLIGHT_FILES_URL=http://127.0.0.1:9"};
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  kestrin::test::TempDir dir_{"shell-start"};
  std::filesystem::path sidecar_ = dir_.path() / "sidecars";
  std::filesystem::path runtime_ = dir_.path() / "runtime";
};

// What a headless start sent its front end, up to the line a test waited for.
struct Seen {
  std::vector<std::pair<std::string, std::string>> events;  // without log lines
  std::vector<std::string> log_lines;
  std::vector<nlohmann::json> replies;
  int unparsable = 0;  // lines on standard output that are not the front end's JSON
  bool found = false;
};

// Reads lines until an event `name` with `payload` (any payload when empty) has come, the program
// has ended, or `limit` has passed.
inline Seen read_until(HeadlessChild& child, std::string_view name, std::string_view payload,
                       std::chrono::seconds limit = std::chrono::seconds(240)) {
  Seen seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    nlohmann::json line = child.json_line(std::chrono::seconds(5));
    if (line.is_null() && child.wait_exit(std::chrono::milliseconds(1))) return seen;
    if (line.is_string()) ++seen.unparsable;
    if (line.is_null() || !line.is_object()) continue;
    if (line.contains("id")) {
      seen.replies.push_back(line);
      continue;
    }
    const std::string event = line.value("event", "");
    const std::string text = line["payload"].is_string() ? line["payload"].get<std::string>() : "";
    if (event == "backend:log-line") {
      seen.log_lines.push_back(text);
      continue;
    }
    seen.events.emplace_back(event, text);
    if (event == name && (payload.empty() || text == payload)) {
      seen.found = true;
      return seen;
    }
  }
  return seen;
}

inline std::vector<std::string> steps(const Seen& seen) {
  std::vector<std::string> out;
  for (const auto& [e, p] : seen.events) {
    if (e == "backend:step-complete") out.push_back(p);
  }
  return out;
}

// `expected` appears in `steps` in this order (other steps may stand between).
inline bool in_order(const std::vector<std::string>& steps,
                     const std::vector<std::string>& expected) {
  size_t i = 0;
  for (const auto& s : steps) {
    if (i < expected.size() && s == expected[i]) ++i;
  }
  return i == expected.size();
}

// The answers of get_latest_app_event and get_startup_events (`ask` sends a command and gives its
// result), read again until the list is the same before and after the latest event was asked for:
// the shared environment's install goes on in the background after "Backend ready" and may record
// its steps at any moment. Null answers when the list never held still.
template <class Ask>
std::pair<nlohmann::json, nlohmann::json> latest_event_and_list(Ask ask) {
  for (int i = 0; i < 100; ++i) {
    nlohmann::json before = ask("get_startup_events");
    nlohmann::json latest = ask("get_latest_app_event");
    if (ask("get_startup_events") == before) return {latest, before};
  }
  return {nullptr, nullptr};
}

// What get_startup_events listed after "Backend ready", which it must list: the steps of the
// shared environment's install ("Downloading dependencies", "Installing dependencies"), each
// as [event, payload].
inline std::optional<std::vector<nlohmann::json>> after_backend_ready(const nlohmann::json& list) {
  if (!list.is_array()) return std::nullopt;
  const nlohmann::json ready = {"backend:step-complete", "Backend ready"};
  auto at = std::find(list.begin(), list.end(), ready);
  if (at == list.end()) return std::nullopt;
  return std::vector<nlohmann::json>(at + 1, list.end());
}

inline bool is_dependency_step(const nlohmann::json& event) {
  return event == nlohmann::json({"backend:step-complete", "Downloading dependencies"}) ||
         event == nlohmann::json({"backend:step-complete", "Installing dependencies"});
}

}  // namespace vexora_studio::test
