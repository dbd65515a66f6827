// An application data folder for the program checks: the built runtime linked in as the
// unpacked interpreter (or a small script in its place), the recording stand-in for uv in the
// sidecar folder, and the threads a check leaves behind, ended before the folder goes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "preflight/runtime_checks.hpp"
#include "support/eventually.hpp"
#include "support/python_env.hpp"

namespace vexora_studio::preflight_checks {

inline void PrintTo(const PreflightCheckResult& r, std::ostream* os) {
  *os << "{" << r.id << ", " << (r.status == CheckStatus::Passed ? "Passed" : "Failed") << ", \""
      << r.message << "\"}";
}

class PreflightTest : public kestrin::test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Fake); }
  void TearDown() override {
    // A worker whose uv outlived its check ends once that uv does.
    EXPECT_TRUE(kestrin::test::eventually([&] { return children_.live_count() == 0; }));
    PythonEnvTest::TearDown();
  }

  CheckProcesses processes() { return {children_, workers_, stop_.get_token()}; }

  // The built runtime as the interpreter that EnsurePython would have unpacked.
  void link_runtime() {
    std::filesystem::create_directory_symlink(kestrin::test::build_dir() / "python-runtime-tree",
                                              app_ / "python-runtime");
  }

  // A shell script in the interpreter's place: it answers "--version" with `version_out` and
  // `version_exit`, and every other call with `out`, `err` and `exit`.
  void fake_interpreter(const std::string& version_out, int version_exit, const std::string& out,
                        const std::string& err, int exit) {
    write_script(python_interpreter_path(app_),
                 "#!/bin/sh\n"
                 "if [ \"$1\" = \"--version\" ]; then printf '%s' '" +
                     version_out + "'; exit " + std::to_string(version_exit) +
                     "; fi\n"
                     "printf '%s' '" +
                     out + "'; printf '%s' '" + err + "' >&2; exit " + std::to_string(exit) + "\n");
  }

  static void write_script(const std::filesystem::path& path, const std::string& text,
                           mode_t mode = 0755) {
    kestrin::test::write_text(path, text);
    ::chmod(path.c_str(), mode);
  }

  PreflightSettings settings_;
  WorkerThreads workers_;
};

}  // namespace vexora_studio::preflight_checks
