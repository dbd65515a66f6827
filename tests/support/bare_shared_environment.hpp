// The shared session environment as the desktop program leaves it once prepared, without any
// package: a venv of the shipped runtime under <app data>/sessions/agentic-session-shared, for
// tests about requests and processes rather than about fetching Python. Registering it is left to
// the caller, whose metadata may not exist yet.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "support/python_env.hpp"
#include "support/text_files.hpp"

namespace kestrin::test {

// Makes the environment and answers its folder through `shared`.
inline ::testing::AssertionResult make_bare_shared_environment(
    const std::filesystem::path& app_data, std::filesystem::path& shared) {
  shared = app_data / "sessions" / "agentic-session-shared";
  write_text(shared / "pyproject.toml",
             "[project]\nname = \"shared\"\nversion = \"0.1.0\"\n"
             "requires-python = \">=3.11\"\ndependencies = []\n");
  platform::ChildRegistry children;
  platform::ProcessSpec venv{
      .argv = {KESTRIN_UV_PROGRAM, "venv", "--python", runtime_interpreter().string(),
               "--cache-dir", shared_uv_cache().string(), (shared / ".venv").string()}};
  auto made = platform::run_process(venv, children);
  if (made && made->succeeded()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (made ? made->err.bytes : made.error().message);
}

}  // namespace kestrin::test
