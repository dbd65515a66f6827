// Golden files of the agent tests: the expected text lives in tests/agent/golden/. Run a test
// with KESTRIN_UPDATE_GOLDEN=1 to write the text it produced instead, then review the diff.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrin::agent::test {

inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::filesystem::path file =
      std::filesystem::path(KESTRIN_SOURCE_DIR) / "tests" / "agent" / "golden" / name;
  if (const char* update = std::getenv("KESTRIN_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(file, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "no golden file " << file;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

}  // namespace kestrin::agent::test
