// What a test needs to start vexora-studio as an installed copy starts: a data folder
// (XDG_DATA_HOME), a runtime folder of its own (XDG_RUNTIME_DIR, so that no other running copy
// takes the start over as a second instance), a sidecar folder holding uv, the built resources, and
// the system checks' addresses on a closed loopback port. REQUIRES: KESTRIN_UV_PROGRAM and
// KESTRIN_BUILD_DIR (kestrin_python_test).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace vexora_studio::test
