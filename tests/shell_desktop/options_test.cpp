// The program's command line: folders made absolute when read, the help text, and the refusal of
// options the program does not know, through the parser and through the real executable.
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "headless_child.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio {
namespace {

namespace fs = std::filesystem;

// The working folder is an argument of the parser, so the expected paths hold wherever the test is
// run.
TEST(OptionsTest, FolderOptionsAreMadeAbsoluteAgainstTheWorkingFolder) {
  const fs::path cwd = "/home/user/clone";
  struct Case {
    std::vector<std::string> args;
    std::optional<fs::path> sidecar, resources;
  };
  // Both spellings are covered, the value as the next argument and the value after "=". A relative
  // folder is joined to cwd with its dots kept: "../res" gives /home/user/clone/../res. An
  // absolute one replaces cwd altogether.
  const Case cases[] = {
      {{"--sidecar-path", ".tools/uv-0.9/bin", "--resources-path", "build/resources"},
       cwd / ".tools/uv-0.9/bin",
       cwd / "build/resources"},
      {{"--sidecar-path=bin", "--resources-path=../res"}, cwd / "bin", cwd / "../res"},
      {{"--sidecar-path", "/opt/uv", "--resources-path=/opt/res"}, "/opt/uv", "/opt/res"},
      // Links and other arguments that are no option are left to the plug-ins.
      {{"vexora-studio://open?project=1", "--headless"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The parser expects the program name at index 0, so args[1] is the first argument of the case
    // and labels a failure.
    std::vector<std::string> args{"vexora-studio"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args[1]);
    auto parsed = parse_options(args, cwd);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->paths.sidecar_dir, c.sidecar);
    EXPECT_EQ(parsed->paths.resources_dir, c.resources);
    // The link case leaves both folders unset, and an empty optional must not be dereferenced.
    if (c.sidecar) {
      EXPECT_TRUE(parsed->paths.sidecar_dir->is_absolute());
    }
    EXPECT_FALSE(parsed->help);
  }
}

TEST(OptionsTest, HelpIsAnOptionAndUnknownOrIncompleteOnesAreErrors) {
  // The flag comes after --headless, so help has to be found behind another option too.
  for (const char* help : {"-h", "--help"}) {
    auto parsed = parse_options({"vexora-studio", "--headless", help}, "/");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->help);
  }
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The message names the argument as it was typed, so --headless=yes is refused whole: that flag
  // takes no value. The last two cases lack a folder in both spellings, with no argument following
  // and with nothing after "=".
  const Case cases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      {{"-x"}, "unknown option: -x"},
      {{"--headless=yes"}, "unknown option: --headless=yes"},
      {{"--sidecar-path"}, "--sidecar-path needs a folder"},
      {{"--resources-path="}, "--resources-path needs a folder"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"vexora-studio"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args[1]);
    auto parsed = parse_options(args, "/");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// A file that cannot be opened gives the same empty string as an empty file.
std::string options_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole standard output of a child, until it ends.
std::string options_child_output(test::HeadlessChild& child) {
  // Each line gets its own wait of ten seconds. The newline is put back so that the result can be
  // compared with the help text as a whole.
  std::string out;
  while (auto l = child.line(std::chrono::seconds(10))) out += *l + "\n";
  return out;
}

TEST(OptionsTest, TheProgramPrintsItsHelpOrRefusesAWrongOptionAndTouchesNothing) {
  kestrin::test::TempDir tmp("shell-options");
  const fs::path runtime = tmp / "runtime";
  fs::create_directories(runtime);
  // The XDG specification wants the runtime folder open to its owner alone.
  fs::permissions(runtime, fs::perms::owner_all);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.string(),
                                        "XDG_DATA_HOME=" + (tmp / "data").string()};
  // The expected output comes from the same function the program is linked with. The check of its
  // first words keeps an empty text on both sides from passing.
  const std::string help(help_text());
  ASSERT_TRUE(help.starts_with("Usage: vexora-studio"));
  const fs::path err = tmp / "stderr.log";
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    test::HeadlessChild child({"--headless", flag}, env, err.string());
    ASSERT_TRUE(child.started());
    EXPECT_EQ(options_child_output(child), help);
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_EQ(options_file_text(err), "");
  }
  {
    test::HeadlessChild child({"--headless", "--no-such-option"}, env, err.string());
    EXPECT_EQ(options_child_output(child), "");
    EXPECT_EQ(child.wait_exit(), 2);
    // A wrong option exits with 2 instead of 0, and the message, a blank line and the help all go
    // to standard error. Standard output stays empty.
    EXPECT_EQ(options_file_text(err), "vexora-studio: unknown option: --no-such-option\n\n" + help);
  }
  // No data folder, no instance socket: nothing was started.
  EXPECT_FALSE(fs::exists(tmp / "data"));
  // The test made this folder itself, so it is checked for being empty, while the data folder must
  // not exist at all.
  EXPECT_TRUE(fs::is_empty(runtime));
}

}  // namespace
}  // namespace vexora_studio
