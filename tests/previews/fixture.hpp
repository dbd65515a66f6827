// A preview world for tests: an application data folder with its metadata file, a project
// environment whose app is a small HTTP server run by the machine's Python, and the backend's
// preview processes launching it as a detached child of a real child registry.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "metadata/store.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "previews/preview_process/preview_process.hpp"
#include "support/http_client.hpp"
#include "support/port_range.hpp"
#include "support/preview_app.hpp"
#include "support/process_group.hpp"
#include "support/temp_dir.hpp"
#include "support/text_files.hpp"

namespace kestrin::test {

namespace fs = std::filesystem;
namespace pp = previews::preview_process;

inline std::string python_program() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Runs the app file with the machine's Python, in place of uv in the project's environment.
inline uv_commands::UvCommand stand_in_launch(const pp::LaunchPaths& paths) {
  uv_commands::UvCommand c;
  c.program = python_program();
  c.args = {"-u", paths.app_file.string()};
  return c;
}

// The body of a GET to 127.0.0.1:port; none when nothing answers.
inline std::optional<std::string> http_get(uint16_t port) {
  try {
    auto reply = request(port, "GET", "/");
    if (reply.status != 200) return std::nullopt;
    return reply.body;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

inline pp::PreviewSettings fast_settings() {
  pp::PreviewSettings s;
  // A range of this process's own, so that test processes running side by side (each with its
  // own reservations, as two backends would be) do not race for one port between its probe and
  // the app's bind.
  s.first_port = test::own_port_range(10000);
  s.last_port = static_cast<uint16_t>(s.first_port + 19);
  s.stop_grace = std::chrono::milliseconds(500);
  s.busy_poll = std::chrono::milliseconds(5);
  s.restart_pause = std::chrono::milliseconds(5);
  return s;
}

class PreviewWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_stderr_enabled(false);
    set_app_data_path(dir_.path().string());
    write_text(dir_ / ".kestrin-metadata", "");
    fs::create_directories(dir_ / "venv");
  }
  void TearDown() override {
    processes_.reset();
    children_->shutdown(std::chrono::milliseconds(0));
    set_app_data_path("");
  }

  // A project environment with the stand-in app.
  void add_project(const std::string& id) {
    const fs::path folder = dir_ / "projects" / id;
    write_text(folder / "app.py", kStandInApp);
    metadata::EnvDetails details{.path = folder.string(),
                                 .env_type = metadata::EnvType::Project,
                                 .services = std::nullopt,
                                 .borrow_venv_from = std::string("venv")};
    metadata::add_environment_to_metadata(id, details);
    metadata::add_environment_to_metadata("venv", {.path = (dir_ / "venv").string(),
                                                   .env_type = metadata::EnvType::Project,
                                                   .services = std::nullopt,
                                                   .borrow_venv_from = std::nullopt});
  }

  fs::path project_dir(const std::string& id) const { return dir_.path() / "projects" / id; }

  std::optional<metadata::Service> preview_service(const std::string& id) {
    auto services = pp::find_environment_services(id);
    if (!services) return std::nullopt;
    for (const auto& s : *services) {
      if (s.service_type == metadata::ServiceType::Preview) return s;
    }
    return std::nullopt;
  }

  pp::PreviewProcesses& processes(pp::LaunchCommand launch = stand_in_launch) {
    if (!processes_) {
      processes_ = std::make_shared<pp::PreviewProcesses>(
          children_, fast_settings(), std::move(launch),
          std::vector<pp::SupportFile>{{"preview_utils.py", "# utils\r\n"},
                                       {"logger.py", "# logger\r\n"}});
    }
    return *processes_;
  }

  TempDir dir_{"previews"};
  std::shared_ptr<platform::ChildRegistry> children_ = std::make_shared<platform::ChildRegistry>();
  std::shared_ptr<pp::PreviewProcesses> processes_;
};

}  // namespace kestrin::test
