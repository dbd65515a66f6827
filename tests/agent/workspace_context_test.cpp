// The per-turn workspace context built from a real folder tree.
#include "agent/context/workspace_context/workspace_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace kestrin::agent::context::workspace_context {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders, writes the bytes unchanged and then sets a fixed UTC
// modification time, which the expected listings contain. The stream is a temporary that closes at
// the end of its statement; the time has to be set after that, because writing would change it
// again.
void write(const fs::path& p, std::string text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                             std::chrono::sys_days(std::chrono::year(2025) / 6 / 1) +
                             std::chrono::hours(14) + std::chrono::minutes(3))));
}

// Returns the texts of the message parts in order, or an empty list when there is no message. A
// message of another kind, or a part that is not text, makes std::get throw and fails the test. It
// also checks that no part asks for caching.
std::vector<std::string> part_texts(const std::optional<llm::LlmMessage>& m) {
  std::vector<std::string> out;
  if (!m) return out;
  for (const auto& p :
       std::get<std::vector<llm::ContentPart>>(std::get<llm::UserMessage>(*m).content)) {
    const auto& t = std::get<llm::TextPart>(p);
    EXPECT_FALSE(t.cache_control);
    out.push_back(t.text);
  }
  return out;
}

// A scanner that names the module and its prefix, so the order and prefixes show.
WorkspaceSources sources(std::vector<std::string> credentials = {}) {
  WorkspaceSources s;
  s.scan_project_modules = [](std::string_view source, std::string_view module,
                              std::string_view prefix) {
    // A source without a function yields no import line, so the stub separates modules with
    // something to import from those without.
    if (source.find("def ") == std::string_view::npos) return std::vector<std::string>{};
    return std::vector<std::string>{"from " + std::string(prefix) + std::string(module) +
                                    " import f"};
  };
  // The names are captured by value, since the callback runs after this function has returned.
  s.project_credential_names = [credentials](std::string_view) { return credentials; };
  return s;
}

TEST(WorkspaceContext, AProjectFolder) {
  kestrin::test::TempDir dir("workspace");
  const fs::path project = dir.path() / "projects" / "p1";
  const fs::path artifacts = project / "artifacts";
  write(artifacts / "load.py", "def f(): pass\n");
  // Names with a leading underscore, and the upper-case extension below, are absent from the
  // expected listing; of these top-level modules only load.py appears.
  write(artifacts / "_private.py", "def f(): pass\n");
  write(artifacts / "__init__.py", "def f(): pass\n");
  write(artifacts / "REPORT.PY", "def f(): pass\n");
  write(artifacts / "top.csv", "a\n");  // data files at the top are not listed
  write(artifacts / "data" / "loader.py", "def f(): pass\n");
  // 1572864 bytes are 1.5 times 1048576, which the listing shows as 1.5 MB.
  write(artifacts / "data" / "sales.csv", std::string(1572864, 'x'));
  write(artifacts / "data" / "raw" / "b.json", "{}");
  write(artifacts / "data" / "__pycache__" / "x.pyc", "x");
  write(artifacts / "data" / ".hidden", "x");
  // Z is listed before data, so upper case sorts ahead of lower case.
  write(artifacts / "Z" / "z.txt", "z");
  // Each of these folders gets a module and a data file, so one entered by mistake would show in
  // either kind of listing.
  for (const char* skipped : {".venv", "__pycache__", "utils", "uploads", "node_modules"}) {
    write(artifacts / skipped / "m.py", "def f(): pass\n");
    write(artifacts / skipped / "d.csv", "x");
  }
  write(project / "uploads" / "orders.xlsx", std::string(512, 'x'));
  write(project / "uploads" / ".DS_Store", "x");
  // Uploads are listed from their top level only, so this nested file must not appear, nor the dot
  // file above it.
  write(project / "uploads" / "sub" / "inner.csv", "x");
  // An empty utils folder is enough to bring in the Utils section with its two import lines.
  fs::create_directories(project / "utils");

  // A named string keeps the path alive as long as the input built from it.
  const std::string root = dir.path().string();
  WorkspaceContextInput in{root, "s1", "p1", "Existing project artifacts:\n- x"};
  auto parts = part_texts(build_workspace_context(in, sources({"a_key", "b_key"})));
  ASSERT_EQ(parts.size(), 3u) << (parts.empty() ? "" : parts[0]);
  // Top-level modules come first, then each folder with its modules ahead of its data files. Files
  // of nested folders stay under the top folder, as data/raw/b.json does under data/. The import
  // prefix grows with the folder, from artifacts. to artifacts.data. for the loader.
  EXPECT_EQ(parts[0],
            "Working directory (use these exact import paths):\n\n"
            "from artifacts.load import f\n"
            "\nZ/\n"
            "  - Z/z.txt (1 B, modified 2025-06-01 14:03 UTC)\n"
            "from artifacts.data.loader import f\n"
            "\ndata/\n"
            "  - data/raw/b.json (2 B, modified 2025-06-01 14:03 UTC)\n"
            "  - data/sales.csv (1.5 MB, modified 2025-06-01 14:03 UTC)\n\n"
            "Every step needs its own imports (`import pandas as pd`, etc.).\n\n"
            "Uploads (scripts run from the project root — use path strings or "
            "Path('uploads/filename'), NOT Path(__file__).parent):\n"
            "- uploads/orders.xlsx (512 B, modified 2025-06-01 14:03 UTC)\n\n"
            "Utils:\nfrom utils.get_credential_util import get_credential\n"
            "from utils.studio_data_util import register_data");
  // The artifacts text from the input passes through unchanged, as a part of its own between the
  // listing and the credentials.
  EXPECT_EQ(parts[1], "Existing project artifacts:\n- x");
  EXPECT_EQ(parts[2], "Available project credentials: a_key, b_key");
}

TEST(WorkspaceContext, MissingFoldersLeaveOutTheirSections) {
  kestrin::test::TempDir dir("workspace");
  // A session without project whose folder was never made: nothing at all.
  EXPECT_FALSE(
      build_workspace_context({dir.path().string(), "s1", std::nullopt, std::nullopt}, sources()));
  // A project without folder still names its credentials.
  EXPECT_EQ(part_texts(build_workspace_context({dir.path().string(), "s1", "p1", std::nullopt},
                                               sources({"k"}))),
            (std::vector<std::string>{"Available project credentials: k"}));
  // A session folder: modules without prefix, the plain uploads heading.
  write(dir.path() / "sessions" / "s2" / "m.py", "def f(): pass\n");
  write(dir.path() / "sessions" / "s2" / "uploads" / "a.csv", "x");
  auto parts = part_texts(
      build_workspace_context({dir.path().string(), "s2", std::nullopt, std::nullopt}, sources()));
  ASSERT_EQ(parts.size(), 1u);
  // The module sits directly in the session folder, so its import line has no artifacts prefix.
  EXPECT_NE(parts[0].find("\n\nfrom m import f\n\n"), std::string::npos);
  EXPECT_NE(parts[0].find("\n\nUploads:\n- uploads/a.csv (1 B,"), std::string::npos);
  // An id that is not one path segment names no folder.
  write(dir.path() / "sessions" / "x.py", "def f(): pass\n");
  EXPECT_FALSE(
      build_workspace_context({dir.path().string(), "..", std::nullopt, std::nullopt}, sources()));
}

TEST(WorkspaceContext, DataFilesStopAtTwoHundred) {
  kestrin::test::TempDir dir("workspace");
  // 200 is the last count that fits and must bring no notice; 250 gives the same 200 lines plus
  // the notice. Each count has its own project, so the files do not add up.
  for (int n : {200, 250}) {
    const fs::path pkg = dir.path() / "projects" / ("p" + std::to_string(n)) / "artifacts" / "d";
    for (int i = 0; i < n; ++i) write(pkg / fmt::format("f{:03}.csv", i), "x");
    auto parts = part_texts(build_workspace_context(
        {dir.path().string(), "s", "p" + std::to_string(n), std::nullopt}, sources()));
    ASSERT_EQ(parts.size(), 1u);
    size_t lines = 0;
    // Counts the listed files by their line prefix, searching on from one character past the
    // previous hit.
    for (size_t at = parts[0].find("  - d/"); at != std::string::npos;
         at = parts[0].find("  - d/", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 200u) << n;
    EXPECT_EQ(parts[0].find("file listing truncated at 200 files") != std::string::npos, n > 200);
  }
}

TEST(WorkspaceContext, ALinkPlantedInTheProjectIsNotFollowed) {
  kestrin::test::TempDir dir("workspace");
  const fs::path outside = dir.path() / "outside";
  write(outside / "secret.py", "def secret(): pass\n");
  write(outside / "pkg" / "inner.py", "def secret(): pass\n");
  const fs::path artifacts = dir.path() / "projects" / "p1" / "artifacts";
  // Without the .py extension this file is not a module itself. It supplies the regular content
  // that swap.py is given below.
  write(artifacts / "plain_src", "def plain(): pass\n");
  fs::create_symlink(outside / "secret.py", artifacts / "linked.py");
  fs::create_directory_symlink(outside / "pkg", artifacts / "pkg");
  // The module's source as its one line, so a module read through a link shows.
  WorkspaceSources s;
  s.scan_project_modules = [](std::string_view source, std::string_view module, std::string_view) {
    return std::vector<std::string>{std::string(module) + ": " + std::string(source)};
  };
  const std::string root = dir.path().string();
  const WorkspaceContextInput in{root, "s1", "p1", std::nullopt};
  // Builds the context afresh at each call, so every call reads the folder as it is at that
  // moment. No message becomes an empty string.
  auto text = [&] {
    auto parts = part_texts(build_workspace_context(in, s));
    return parts.empty() ? std::string() : parts[0];
  };
  // Before any swapping, the linked file and the linked folder both contribute nothing.
  EXPECT_EQ(text(), "");

  // swap.py turns between a module and a link to the secret while the context is built, so a
  // reader that checks the name and then opens it is caught reading through the link.
  std::atomic<bool> done = false;
  // Each new entry is made under a temporary name and renamed over swap.py, which replaces it in
  // one step, so after the first rename the name is always there as one kind or the other. Errors
  // go to ec, because an exception leaving the thread would end the program.
  std::thread swapper([&] {
    std::error_code ec;
    while (!done) {
      fs::create_hard_link(artifacts / "plain_src", artifacts / ".file", ec);
      fs::rename(artifacts / ".file", artifacts / "swap.py", ec);
      fs::create_symlink(outside / "secret.py", artifacts / ".link", ec);
      fs::rename(artifacts / ".link", artifacts / "swap.py", ec);
    }
  });
  int plain = 0, secret = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string t = text();
    plain += t.find("def plain") != std::string::npos;
    // The module is named swap, so the word secret can only come from the content behind a link.
    secret += t.find("secret") != std::string::npos;
  }
  // The flag must be set before the join, since the loop has no other end. The join comes before
  // the temporary folder is removed.
  done = true;
  swapper.join();
  // Shows that swap.py was read as a regular module at least once; without that, finding no secret
  // would prove nothing.
  EXPECT_GT(plain, 0);
  EXPECT_EQ(secret, 0);
}

TEST(WorkspaceContext, AProjectFolderPlantedAsALinkShowsNothingFromOutside) {
  // The empty name stands for the project folder itself. The outside folder has modules and data
  // both at its top and in subfolders named like a project's, so each of the four links leads to
  // something that would show if followed.
  const char* const linked[] = {"", "artifacts", "uploads", "utils"};
  for (const char* name : linked) {
    SCOPED_TRACE(std::string("linked: ") + name);
    kestrin::test::TempDir dir("workspace");
    const fs::path outside = dir.path() / "outside";
    write(outside / "secret.py", "def f(): pass\n");
    write(outside / "secret.csv", "a\n");
    write(outside / "artifacts" / "secret.py", "def f(): pass\n");
    write(outside / "uploads" / "secret.csv", "a\n");
    fs::create_directories(outside / "utils");
    const fs::path project = dir.path() / "projects" / "p1";
    // Appending an empty name would leave a trailing separator on the path, so the project path is
    // taken as it is.
    const fs::path link = std::string(name).empty() ? project : project / name;
    // Only the parent is created, as the link needs its own name to be free.
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside, link);
    const std::string root = dir.path().string();
    const WorkspaceContextInput in{root, "s1", "p1", "Existing project artifacts:\n- x"};
    const auto parts = part_texts(build_workspace_context(in, sources()));
    EXPECT_EQ(parts.size(), 1u);  // the artifacts listing alone
    for (const auto& part : parts) {
      EXPECT_EQ(part.find("secret"), std::string::npos) << part;
      EXPECT_EQ(part.find("Utils:"), std::string::npos) << part;
    }
  }
}

// Below 1024 the exact byte count is shown; from there each unit is 1024 times the one before,
// with one decimal. So 1023 stays in bytes, 1024 becomes 1.0 KB, and 24117248 divided by 1048576
// gives 23.0 MB.
TEST(WorkspaceContext, SizeTexts) {
  const std::pair<uint64_t, const char*> cases[] = {{0, "0 B"},
                                                    {1023, "1023 B"},
                                                    {1024, "1.0 KB"},
                                                    {1572864, "1.5 MB"},
                                                    {24117248, "23.0 MB"},
                                                    {1073741824, "1.0 GB"},
                                                    {1099511627776ull, "1.0 TB"},
                                                    {3298534883328ull, "3.0 TB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace kestrin::agent::context::workspace_context
