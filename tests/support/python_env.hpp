// A fresh application data folder for the Python environment tests, with the metadata file
// initialised, the resources slot on the tests' studio wheels, the shipped runtime's interpreter
// entry in the Python binary slot and a child registry. uv is either the real pinned program or
// the recording fake (tests/fakes/fake_uv.py), copied into a private sidecar folder so that
// each test has its own plan and record. The real uv keeps its cache outside the clone
// ($KESTRIN_UV_CACHE, else ~/.cache/kestrin-uv) so that runs reuse what earlier runs downloaded.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/app_data.hpp"
#include "common/counting_gate.hpp"
#include "common/logging.hpp"
#include "environments/create_env.hpp"
#include "metadata/init.hpp"
#include "metadata/store.hpp"
#include "platform/process.hpp"
#include "support/text_files.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/command.hpp"
#include "uv_commands/python_runner.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace kestrin::test {

namespace fs = std::filesystem;

inline fs::path build_dir() { return KESTRIN_BUILD_DIR; }
inline fs::path test_resources() { return build_dir() / "test-resources"; }
inline fs::path runtime_interpreter() {
  return build_dir() / "python-runtime-tree" / "python" / "bin" / "python3";
}
inline fs::path shared_uv_cache() {
  if (const char* c = std::getenv("KESTRIN_UV_CACHE"); c != nullptr && *c != '\0') return c;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/tmp") / ".cache" / "kestrin-uv";
}

class PythonEnvTest : public ::testing::Test {
 protected:
  enum class Uv { Fake, Real };

  // Call from SetUp of the test (or its fixture).
  void prepare(Uv uv) {
    char tmpl[] = "/tmp/kestrin-py-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    app_ = root_ / "app data";
    fs::create_directories(app_);
    set_app_data_path(app_.string());
    ASSERT_TRUE(metadata::initialize_metadata(app_).has_value());
    utils::set_global_resources_path(test_resources().string());
    utils::set_global_python_binary_path(runtime_interpreter().string());
    sidecar_ = root_ / "sidecar";
    fs::create_directories(sidecar_);
    if (uv == Uv::Fake) {
      fs::copy_file(test_resources() / "fake-uv" / "uv", sidecar_ / "uv");
    } else {
      fs::create_symlink(KESTRIN_UV_PROGRAM, sidecar_ / "uv");
      fs::create_directories(shared_uv_cache());
      fs::create_directory_symlink(shared_uv_cache(), app_ / "uv-cache");
    }
    utils::set_global_sidecar_path(sidecar_.string());
    log::set_stderr_enabled(false);
  }

  void TearDown() override {
    set_app_data_path("");
    utils::set_global_sidecar_path("");
    utils::set_global_resources_path("");
    utils::set_global_python_binary_path("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Forgets the fake's plan and record and empties the metadata file.
  void reset_fake() {
    fs::remove(sidecar_ / "plan.json");
    fs::remove(sidecar_ / "calls.jsonl");
    write_text(app_ / ".kestrin-metadata", "");
  }

  uv_commands::UvContext ctx() { return {children_, stop_.get_token(), {}}; }

  // The fake's answers, one per call in order.
  void plan(const nlohmann::json& answers) { write_text(sidecar_ / "plan.json", answers.dump()); }
  // What the fake was called with: {"argv": [...], "env": {...}} per call.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(sidecar_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  static std::vector<std::string> argv_of(const nlohmann::json& call) {
    return call["argv"].get<std::vector<std::string>>();
  }

  metadata::EnvData registry() const { return metadata::read_env_metadata(); }

  // Makes an environment without packages in `folder` with the real uv (no package index
  // needed); fails the test when uv does.
  void make_empty_env(const fs::path& folder, const std::string& name) {
    write_text(folder / "pyproject.toml",
               "[project]\nname = \"" + name +
                   "\"\nversion = \"0.1.0\"\nrequires-python = \">=3.11\"\n"
                   "dependencies = []\n");
    auto made = uv_commands::run_uv_command_with_ssl_fallback(
        ctx(), "venv", {"--directory", folder.string()}, name);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    ASSERT_TRUE(made->succeeded()) << made->err.bytes;
  }

  // Installs `args` (package names and options of "uv pip install") into the environment of
  // the folder `env` with the real uv and its shared cache; fails the test when uv does.
  void pip_install(const fs::path& env, const std::vector<std::string>& args) {
    platform::ProcessSpec spec;
    spec.argv = {KESTRIN_UV_PROGRAM, "pip", "install", "--python",
                 (env / ".venv" / "bin" / "python").string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.environment.set("UV_CACHE_DIR", shared_uv_cache().string());
    auto r = platform::run_process(spec, children_);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_TRUE(r->succeeded()) << r->err.bytes;
  }

  // Writes `dependencies` (a TOML array's items) into the pyproject.toml of `folder`, with the
  // tests' wheels as uv's find-links, and makes its environment with the real uv as the product
  // does: `uv venv`, then `uv sync` with the product's arguments (the installed libraries
  // compiled to bytecode). False when uv fails.
  bool make_env_as_product(const fs::path& folder, const std::string& name,
                           const std::string& dependencies) {
    write_text(folder / "pyproject.toml",
               "[project]\nname = \"" + name +
                   "\"\nversion = \"0.1.0\"\nrequires-python = \">=3.11\"\ndependencies = [" +
                   dependencies + "]\n\n[tool.uv]\nfind-links = [\"" +
                   (test_resources() / "resources").string() + "\"]\n");
    auto venv = uv_commands::run_uv_command_with_ssl_fallback(
        ctx(), "venv", {"--directory", folder.string()}, name);
    if (!venv || !venv->succeeded()) return false;
    auto sync = uv_commands::run_uv_command_with_ssl_fallback(
        ctx(), "sync", environments::uv_sync_args(folder.string()), name);
    return sync && sync->succeeded();
  }

  // Registers an environment without uv: a folder with the given pyproject.toml.
  fs::path register_env(const std::string& name, metadata::EnvType kind, const fs::path& folder,
                        const std::string& pyproject) {
    fs::create_directories(folder);
    if (!pyproject.empty()) write_text(folder / "pyproject.toml", pyproject);
    metadata::EnvDetails d;
    d.path = folder.string();
    d.env_type = kind;
    d.services = std::vector<metadata::Service>{metadata::Service{}};
    metadata::add_environment_to_metadata(name, d);
    return folder;
  }

  fs::path root_, app_, sidecar_;
  platform::ChildRegistry children_;
  // The gate of Python runs, as wide as the backend's by default.
  CountingGate python_runs_{uv_commands::kPythonRunLimit};
  std::stop_source stop_;
};

// The fixture's folder handling outside a test, for benchmarks: prepared on construction,
// cleaned up on destruction.
class PythonWorkspace : public PythonEnvTest {
 public:
  // make_env_as_product for a benchmark, which cannot go on without it: aborts when uv fails.
  void sync_env(const fs::path& folder, const std::string& dependencies = "") {
    if (!make_env_as_product(folder, "bench", dependencies)) std::abort();
  }

  using PythonEnvTest::Uv;
  explicit PythonWorkspace(Uv uv) { prepare(uv); }
  ~PythonWorkspace() override { TearDown(); }
  void TestBody() override {}
  using PythonEnvTest::app_;
  using PythonEnvTest::children_;
  using PythonEnvTest::ctx;
  using PythonEnvTest::python_runs_;
  using PythonEnvTest::root_;
  using PythonEnvTest::sidecar_;
};

}  // namespace kestrin::test
