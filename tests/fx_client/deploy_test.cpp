// The git upload with the real git program against the platform's stand-in, which runs git's own
// http-backend: what arrives on the platform, the failures, and where the token never goes.
#include "fx_client/deploy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "common/logging.hpp"
#include "fakes/fx_platform.hpp"
#include "fx_client/test_client.hpp"
#include "platform/file.hpp"
#include "platform/process_info.hpp"
#include "support/assert_ok.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::fx_client {
namespace {

namespace fs = std::filesystem;
using fakes::FakeFxPlatform;
using Doc = FakeFxPlatform::Doc;

// Set before main, while this process has no other thread: variables with which a git child
// that inherited them would write its exchange, headers included, to these places.
const std::string kTraceFile = fmt::format("/tmp/kestrin-fx-git-trace-{}", ::getpid());
// Initializers at namespace scope run in declaration order within a source file, so kTraceFile has
// to stay above this one, which reads its c_str(). The bool exists only to run the lambda.
// GIT_TRACE_REDACT=0 turns off git's masking of authorization headers, so a trace that did get
// written would show the token in full.
const bool kTracesSet = [] {
  ::setenv("GIT_TRACE", kTraceFile.c_str(), 1);
  ::setenv("GIT_TRACE_CURL", kTraceFile.c_str(), 1);
  ::setenv("GIT_TRACE_PACKET", kTraceFile.c_str(), 1);
  ::setenv("GIT_TRACE_REDACT", "0", 1);
  ::setenv("GIT_CURL_VERBOSE", "1", 1);
  return true;
}();

// The stream is a temporary, closed at the end of its statement, so the content is in the file
// when this returns.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Reads until the stream ends rather than asking for the size first, which matters for
// command_line: files under /proc report a size of zero.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// git in `dir`, standard output trimmed.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  platform::ChildRegistry children;
  platform::ProcessSpec spec;
  spec.argv = {"git", "-C", dir.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // This process carries the trace variables set above. Without these unsets the helper's own git
  // calls would create kTraceFile, and the test that expects no such file would fail.
  spec.environment.unset("GIT_TRACE")
      .unset("GIT_TRACE_CURL")
      .unset("GIT_TRACE_PACKET")
      .unset("GIT_CURL_VERBOSE");
  auto r = platform::run_process(spec, children);
  // A failure is returned as text beginning "<failed: ", so a comparison with the expected output
  // fails and shows git's own message. The failure test relies on this prefix.
  if (!r || !r->succeeded()) return "<failed: " + (r ? r->err.bytes : r.error().message) + ">";
  std::string out = r->out.bytes;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Runs uploads from package_ to a platform of the test's own and reads back what arrived. The
// client is built from the platform's address and the child registry, so both are declared before
// it. package_ is only a path until a test writes into it.
class FxUploadTest : public ::testing::Test {
 protected:
  // Distinctive enough that finding it in a command line, log line or error text is no
  // coincidence.
  static constexpr const char* kToken = "tok-Zq8-never-shown";
  kestrin::test::TempDir dir_{"fx-upload"};
  FakeFxPlatform platform_{dir_ / "repos", kToken, "Ada Lovelace"};
  std::shared_ptr<platform::ChildRegistry> children_ = std::make_shared<platform::ChildRegistry>();
  FxClient client_ = test::client_for(platform_.base_url(), kToken, children_);
  fs::path package_ = dir_ / "package";
  int clones_ = 0;

  // The trace path is the same for every test in this process, so a file left by one would fail a
  // later check for its absence. With the error code, a missing file is no failure.
  void TearDown() override {
    std::error_code ec;
    fs::remove(kTraceFile, ec);
  }

  // The files of the branch main as pushed, path -> content.
  std::map<std::string, std::string> pushed_tree(const std::string& slug) {
    // The counter gives each call a new folder, clone-sales-1 and then clone-sales-2, because git
    // refuses to clone into a folder that has content.
    const fs::path clone = dir_ / fmt::format("clone-{}-{}", slug, ++clones_);
    git(dir_.path(),
        {"clone", "-q", "-b", "main", platform_.repository(slug).string(), clone.string()});
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(clone); it != fs::end(it); ++it) {
      // Only the clone's own .git, at depth 0, is skipped. One deeper down would appear in the
      // result and so show up as wrongly uploaded. Disabling the recursion keeps the walk from
      // entering the folder.
      if (it->path().filename() == ".git" && it.depth() == 0) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) {
        // The generic form separates with forward slashes, as the expected paths do.
        files[fs::relative(it->path(), clone).generic_string()] = read_file(it->path());
      }
    }
    return files;
  }
};

TEST_F(FxUploadTest, PushesTheFolderAsOneFreshCommitOnMain) {
  platform_.add_app("sales", "A1");
  write_file(package_ / "app.py", "import flarn\n");
  write_file(package_ / "lib" / "util.py", "X = 1\n");
  write_file(package_ / ".gitignore", "*.log\n");
  write_file(package_ / "debug.log", "ignored by the package's own rules\n");
  write_file(package_ / ".git" / "HEAD", "a repository inside the package is not uploaded\n");
  // A .git can also be a plain file, as in worktrees and submodules; it has to be left out just
  // like the folder.
  write_file(package_ / "lib" / ".git", "gitdir: elsewhere\n");
  write_file(package_ / ".github" / "ci.yml", "kept: only the exact name .git is left out\n");

  log::CaptureSink logs;
  auto commit = fx_check_token(client_, package_, "sales");
  ASSERT_OK(commit);
  // A SHA-1 commit id written in hex has 40 digits.
  EXPECT_EQ(commit->size(), 40u) << *commit;
  // The one GraphQL document is the query for the current user, whose name becomes the commit's
  // author below.
  EXPECT_EQ(platform_.documents(), std::vector<Doc>{Doc::Me});

  const std::map<std::string, std::string> expected = {
      {".github/ci.yml", "kept: only the exact name .git is left out\n"},
      {".gitignore", "*.log\n"},
      {"app.py", "import flarn\n"},
      {"lib/util.py", "X = 1\n"}};
  EXPECT_EQ(pushed_tree("sales"), expected);
  const fs::path repo = platform_.repository("sales");
  EXPECT_EQ(git(repo, {"rev-parse", "main"}), *commit);
  EXPECT_EQ(git(repo, {"rev-list", "--count", "main"}), "1");
  // The format prints author name, email and subject; the two bars in a row show that the email is
  // empty.
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%an|%ae|%s", "main"}),
            "Ada Lovelace||Deploy triggered by Vexora Studio");

  // A second upload replaces the history rather than adding to it.
  fs::remove(package_ / "lib" / "util.py");
  auto second = fx_check_token(client_, package_, "sales");
  ASSERT_OK(second);
  EXPECT_NE(*second, *commit);
  // Still one commit: the second upload has no parent, so main was replaced by an unrelated commit
  // and not fast-forwarded.
  EXPECT_EQ(git(repo, {"rev-list", "--count", "main"}), "1");
  EXPECT_FALSE(pushed_tree("sales").contains("lib/util.py"));

  EXPECT_TRUE(logs.contains(fmt::format("[fx_client] deployed slug=sales at commit={}", *commit),
                            "kestrin::fx_client::deploy"));
  EXPECT_TRUE(
      logs.contains("[fx_client] deployed to " + platform_.base_url() + "/GIT/sales at commit="));
}

// A process's command line, NULs and all; empty once it has ended, when reading its file fails
// (the stream library throws on a failed read whatever its exception mask).
std::string command_line(const fs::path& proc_entry) {
  try {
    return read_file(proc_entry / "cmdline");
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Whether the process descends from this one.
bool started_by_this_process(uint32_t pid) {
  const auto self = static_cast<int64_t>(::getpid());
  // Climbs one parent at a time. The bound of 16 ends the walk even if process ids are reused
  // while it runs.
  for (int depth = 0; depth < 16; ++depth) {
    auto st = platform::read_process_stat(pid);
    // No stat means the process has already ended, and a parent of 1 or less means the top was
    // reached without meeting this process.
    if (!st || st->parent <= 1) return false;
    if (st->parent == self) return true;
    pid = static_cast<uint32_t>(st->parent);
  }
  return false;
}

TEST_F(FxUploadTest, TheTokenIsOnNoCommandLineInNoTraceAndInNoLogLine) {
  platform_.add_app("sales", "A1");
  write_file(package_ / "app.py", "print(1)\n");
  // Holds the push for 1.5 seconds, so that a sampler looking about every 20 ms can catch git
  // while it runs.
  platform_.set_push_pause(std::chrono::milliseconds(1500));
  log::CaptureSink logs;

  // The sampler alone writes these two sets and token_seen, and they are read only after join(),
  // so of the shared variables just the done flag has to be atomic.
  std::set<std::string> git_cmdlines;
  std::set<fs::path> working_dirs;
  bool token_seen = false;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    while (!done) {
      for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // In /proc, only the entries whose names are all digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = command_line(e.path());
        // Looks at every readable process, before the filter below, so the token is noticed on any
        // command line and not just on those of git.
        if (cmd.find(kToken) != std::string::npos) token_seen = true;
        // Arguments are separated by NUL in /proc; with spaces instead, "git push" can be matched
        // as a prefix.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        // Other test processes may be pushing at the same time: only this one's children count.
        if ((cmd.starts_with("git push") || cmd.starts_with("git remote-http")) &&
            started_by_this_process(static_cast<uint32_t>(std::stoul(name)))) {
          git_cmdlines.insert(cmd);
          std::error_code ec;
          // The process may end between the two reads; the error code turns that into a skipped
          // sample.
          fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
          if (!ec) working_dirs.insert(cwd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto commit = fx_check_token(client_, package_, "sales");
  done = true;
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable terminates the program.
  sampler.join();
  ASSERT_OK(commit);

  // Without at least one sampled git process, the check on token_seen would prove nothing about
  // the push.
  EXPECT_FALSE(git_cmdlines.empty()) << "the push was sampled while it ran";
  EXPECT_FALSE(token_seen);
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(kToken), std::string::npos);
  EXPECT_FALSE(fs::exists(kTraceFile)) << "no inherited trace variable reached git";
  // The bearer header went to the platform all the same, and the working folder is gone.
  for (const auto& r : platform_.git_requests()) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken) << r.target;
  }
  // Guards the loop below, which would pass without checking anything if no folder had been
  // sampled.
  ASSERT_FALSE(working_dirs.empty());
  for (const fs::path& d : working_dirs) {
    EXPECT_TRUE(d.filename().string().starts_with(".tmp")) << d;
    EXPECT_FALSE(fs::exists(d)) << d;
  }
}

TEST_F(FxUploadTest, FailuresEndTheUploadAndLeaveNothingPushed) {
  platform_.add_app("sales", "A1");
  write_file(package_ / "app.py", "x = 1\n");
  fs::create_directories(dir_ / "empty");

  // The upload is held as a function, so it runs inside the loop and its result is checked before
  // the next one starts.
  struct Case {
    const char* name;
    std::function<std::expected<std::string, FxClientError>()> run;
    FxClientError::Kind kind;
    const char* text;  // in the display text
  };
  // A copy of the client in which only the git program differs, so the failure can come from
  // nothing else.
  FxClient no_git = client_;
  no_git.settings.git.program = (dir_ / "no-such-git").string();
  FxClient wrong_token = test::client_for(platform_.base_url(), "wrong", children_);
  // The exit codes are git's own: 1 from a commit with nothing to commit, 128 from a fatal error
  // such as a refused push. A program that cannot be started has no exit code and is reported as
  // Io.
  const Case cases[] = {
      {"empty folder: nothing to commit",
       [&] { return fx_check_token(client_, dir_ / "empty", "sales"); },
       FxClientError::Kind::GitCommandFailed, "Git command failed (exit 1)"},
      {"unknown slug: the platform refuses the push",
       [&] { return fx_check_token(client_, package_, "ghost"); },
       FxClientError::Kind::GitCommandFailed, "Git command failed (exit 128)"},
      {"no git program", [&] { return fx_check_token(no_git, package_, "sales"); },
       FxClientError::Kind::Io, "IO error: "},
      {"missing folder", [&] { return fx_check_token(client_, dir_ / "missing", "sales"); },
       FxClientError::Kind::Io, "IO error: "},
      {"token refused by the me document",
       [&] { return fx_check_token(wrong_token, package_, "sales"); }, FxClientError::Kind::GraphQl,
       "GraphQL error: Unauthorized"},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().display();
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    EXPECT_EQ(r.error().display().find(kToken), std::string::npos) << c.name;
  }
  // With --verify -q, rev-parse fails when main does not exist, and git() turns that into its
  // "<failed" text. Searching backwards from position 0 matches at the start only.
  EXPECT_EQ(git(platform_.repository("sales"), {"rev-parse", "--verify", "-q", "main"})
                .rfind("<failed", 0),
            0u)
      << "nothing reached the branch";
  // The refused token never reached git.
  for (const auto& r : platform_.git_requests()) {
    EXPECT_NE(r.header("Authorization"), "Bearer wrong");
  }
}

TEST_F(FxUploadTest, ABackendStopEndsARunningPush) {
  platform_.add_app("sales", "A1");
  write_file(package_ / "app.py", "x = 1\n");
  // Far longer than the stop should need, so the push cannot finish by itself first.
  platform_.set_push_pause(std::chrono::seconds(20));
  std::stop_source stop;
  FxClient client = client_;
  client.stop = stop.get_token();
  // The upload blocks the test's own thread, so the stop has to be requested from another one.
  std::thread stopper([&] {
    // Once the pack upload has reached the platform, which holds its answer.
    kestrin::test::eventually(
        [&] {
          for (const auto& r : platform_.git_requests()) {
            // The slash matters: the earlier request for the refs ends in
            // "?service=git-receive-pack" and must not count as the pack upload.
            if (r.target.ends_with("/git-receive-pack")) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    stop.request_stop();
  });
  auto r = fx_check_token(client, package_, "sales");
  // Joined before the assertions, since an early return would destroy a running thread.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FxClientError::Kind::GitCommandFailed) << r.error().display();
  // The kind is the same as for a failed exit, so the word "stopped" is what tells the two apart.
  EXPECT_NE(r.error().display().find("stopped"), std::string::npos) << r.error().display();
  platform_.stop();
}

}  // namespace
}  // namespace kestrin::fx_client
