#include "uv_commands/failure_text.hpp"

#include <gtest/gtest.h>

namespace kestrin::uv_commands {
namespace {

TEST(UvFailureText, UvsErrorLineAndItsCausesMakeOneSentence) {
  struct Case {
    const char* name;
    std::string stderr_text;
    std::string sentence;
  };
  const Case cases[] = {
      {"a find-links folder that is not there",
       "Using CPython 3.13.1\nerror: Failed to read `--find-links` directory: "
       "/data/build/resources/resources\n  Caused by: No such file or directory (os error 2)\n",
       "uv could not read the find-links folder /data/build/resources/resources: No such file or "
       "directory (os error 2)"},
      {"another error with two causes",
       "error: Failed to fetch: `https://pypi.org/simple/pandas/`\n  Caused by: Request failed\n"
       "  Caused by: dns error\n",
       "uv sync failed: Failed to fetch: `https://pypi.org/simple/pandas/`: Request failed: dns "
       "error"},
      {"no error line", "warning: something odd\nthe last words\n",
       "uv sync failed: the last words"},
      {"nothing written", "", "uv sync exited with code 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_uv_failure("sync", c.stderr_text, "exited with code 2"), c.sentence);
  }
  const std::string long_error = "error: " + std::string(2000, 'x');
  EXPECT_LE(describe_uv_failure("sync", long_error, "").size(), 504u);
}

}  // namespace
}  // namespace kestrin::uv_commands
