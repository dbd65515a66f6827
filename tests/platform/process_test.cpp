// Real children, mostly /bin/sh scripts: what they get from us, what we get back from them, and
// that none is left running or unreaped whatever ends it.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_proxy.hpp"
#include "platform/process_info.hpp"
#include "support/assert_ok.hpp"
#include "support/eventually.hpp"
#include "support/proxy_environment.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;

ProcessSpec sh(std::string script) { return ProcessSpec{.argv = {"/bin/sh", "-c", script}}; }

// True once the child is reaped: nothing of it is left in the process table as our child.
bool reaped(uint32_t pid) {
  errno = 0;
  return ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) < 0 && errno == ECHILD;
}

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(registry_.live_count(), 0u); }

  ProcessResult run(const ProcessSpec& spec, const WaitLimits& limits = {},
                    std::stop_token st = {}) {
    auto r = run_process(spec, registry_, limits, st);
    EXPECT_OK(r);
    return r ? std::move(*r) : ProcessResult{};
  }

  // Waits until the script has created `name` in the scratch folder.
  bool appears(const std::string& name) {
    return eventually([&] { return fs::exists(dir_ / name); });
  }

  test::TempDir temp_{"proc"};
  const fs::path dir_ = temp_.path();
  ChildRegistry registry_;
};

TEST_F(ProcessTest, ReportsHowTheChildEndedAndWhatItWrote) {
  struct Case {
    const char* script;
    Outcome outcome;
    std::optional<int> code, signal;
    const char* out;
    const char* err;
    const char* described;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", Outcome::Exited, 0, {}, "out", "err", "exited with code 0"},
      {"echo partial; exit 3", Outcome::Exited, 3, {}, "partial\n", "", "exited with code 3"},
      {"kill -9 $$", Outcome::Killed, {}, SIGKILL, "", "", "killed by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = run(sh(c.script));
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out.bytes, c.out);
    EXPECT_EQ(r.err.bytes, c.err);
    EXPECT_EQ(r.describe(), c.described);
    EXPECT_FALSE(r.forced);
  }
}

TEST_F(ProcessTest, OutputPastTheLimitIsDrainedDroppedAndCounted) {
  // Far more than a pipe holds: the child finishes only because the excess is read.
  ProcessSpec spec = sh("head -c 300000 /dev/zero; printf tail >&2");
  spec.stdout_limit = 1000;
  spec.stderr_limit = 2;
  ProcessResult r = run(spec);
  EXPECT_TRUE(r.succeeded()) << r.describe();
  EXPECT_EQ(r.out.bytes, std::string(1000, '\0'));
  EXPECT_EQ(r.out.dropped, 299000u);
  EXPECT_TRUE(r.out.truncated());
  EXPECT_EQ(r.err.bytes, "ta");
  EXPECT_EQ(r.err.dropped, 2u);

  ProcessSpec quiet = sh("echo hidden; echo hidden >&2");
  quiet.stdout_mode = quiet.stderr_mode = Output::Discard;
  ProcessResult q = run(quiet);
  EXPECT_TRUE(q.succeeded());
  EXPECT_EQ(q.out.bytes, "");
  EXPECT_EQ(q.err.bytes, "");
}

TEST_F(ProcessTest, StandardInputIsTheGivenBytesOrNothing) {
  // Larger than a pipe in both directions: feeding and draining must interleave.
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "line " + std::to_string(i) + "\n";
  ProcessSpec spec{.argv = {"cat"}, .input = big};
  ProcessResult fed = run(spec);
  EXPECT_TRUE(fed.succeeded());
  EXPECT_EQ(fed.out.bytes, big);

  // No input: reading ends at once instead of waiting on ours.
  ProcessResult none = run(ProcessSpec{.argv = {"cat"}});
  EXPECT_TRUE(none.succeeded());
  EXPECT_EQ(none.out.bytes, "");

  // A child that never reads its input does not make the wait fail or hang.
  ProcessResult ignored = run(ProcessSpec{.argv = {"true"}, .input = big});
  EXPECT_TRUE(ignored.succeeded());
}

TEST_F(ProcessTest, EnvironmentIsExactlyTheOneGiven) {
  // Ours with changes: inherited entries stay, a set replaces, an unset removes.
  ProcessSpec spec =
      sh("echo \"$KESTRIN_TEST_SET|$PATH|${HOME-unset}\"; env | grep -c '^KESTRIN_TEST_SET='");
  spec.environment = Environment::inherited()
                         .set("KESTRIN_TEST_SET", "first")
                         .set("KESTRIN_TEST_SET", "a=b c")
                         .unset("HOME");
  EXPECT_EQ(run(spec).out.bytes, "a=b c|" + std::string(::getenv("PATH")) + "|unset\n1\n");

  ProcessSpec exact{.argv = {"/usr/bin/env"}, .environment = Environment::exactly({"ONLY=1"})};
  EXPECT_EQ(run(exact).out.bytes, "ONLY=1\n");

  // A bare program name is looked up in the child's PATH, not ours.
  ProcessSpec found{.argv = {"sh", "-c", "echo found"},
                    .environment = Environment::exactly({"PATH=/nonexistent:/bin"})};
  EXPECT_EQ(run(found).out.bytes, "found\n");
}

// Children behind the user's proxy keep this machine's loopback off it: what they call back on
// (the backend, a preview's port) comes first in no_proxy, before the user's own list.
TEST_F(ProcessTest, ChildrenBehindAProxyReachLoopbackStraight) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string seen;
  };
  const std::string loopback =
      "localhost,127.0.0.1,127.0.0.0/8,::1,::ffff:127.0.0.1,localhost.,.localhost";
  const std::vector<Case> cases = {
      {"no list", {{"https_proxy", "http://p:3128"}}, loopback + "|" + loopback},
      {"a list without 127.0.0.1",
       {{"HTTP_PROXY", "http://p:3128"}, {"no_proxy", "localhost,corp.example"}},
       loopback + ",localhost,corp.example|" + loopback + ",localhost,corp.example"},
      {"the capitals' list",
       {{"all_proxy", "http://p:3128"}, {"NO_PROXY", "corp.example"}},
       loopback + ",corp.example|" + loopback + ",corp.example"},
      {"everything exempt already",
       {{"http_proxy", "http://p:3128"}, {"no_proxy", "*"}},
       "*|unset"},
      {"no proxy", {{"no_proxy", "corp.example"}}, "corp.example|unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProxyEnvironment env(c.env);
    ProcessSpec spec = sh("echo \"${no_proxy-unset}|${NO_PROXY-unset}\"");
    spec.environment = Environment::inherited();
    EXPECT_EQ(run(spec).out.bytes, c.seen + "\n");
  }
}

// What that list does for a real Python child behind a proxy that cannot reach this machine: each
// HTTP client of Python found here (urllib always; requests and httpx where installed) fetches
// loopback in the spellings it keeps off the proxy, and none of them goes to the proxy. What
// a client cannot be told by no_proxy stays out of the list of what it reaches.
TEST_F(ProcessTest, PythonChildrenBehindAProxyReachLoopbackStraight) {
  fakes::FakeProxy proxy;
  auto answering = [](std::string name) {
    return [name](const fakes::RecordedRequest&) { return fakes::FakeReply::with_body(200, name); };
  };
  fakes::FakeHttpServer v4(answering("v4"));
  fakes::FakeHttpServer other_v4(answering("other v4"), 0, "127.0.0.2");
  fakes::FakeHttpServer v6(answering("v6"), 0, "::1");
  const std::string p4 = std::to_string(v4.port());
  struct Address {
    std::string url;
    std::string server;
    std::vector<std::string> clients;  // the ones that keep it off the proxy
  };
  const std::vector<std::string> all = {"urllib", "requests", "httpx"};
  const std::vector<Address> addresses = {
      {v4.base_url() + "/a", "v4", all},
      {"http://localhost:" + p4 + "/a", "v4", all},
      // Not every resolver knows this name: an answer, or a failure to resolve it here.
      {"http://localhost.:" + p4 + "/a", "v4", all},
      {"http://[::ffff:127.0.0.1]:" + p4 + "/a", "v4", {"requests", "httpx"}},
      {v6.base_url() + "/a", "v6", {"requests", "httpx"}},
      {other_v4.base_url() + "/a", "other v4", {"requests"}},
  };
  std::ofstream(dir_ / "fetch.py") << R"(import sys, urllib.request
clients = {"urllib": lambda u: urllib.request.urlopen(u, timeout=10).read().decode()}
try:
    import requests
    clients["requests"] = lambda u: requests.get(u, timeout=10).text
except ImportError:
    pass
try:
    import httpx
    clients["httpx"] = lambda u: httpx.get(u, timeout=10).text
except ImportError:
    pass
for url in sys.argv[1:]:
    for name, fetch in clients.items():
        try:
            said = "answer " + fetch(url)
        except Exception as e:
            said = "failed " + type(e).__name__
        print(name, url, said, flush=True)
)";
  test::ProxyEnvironment env(test::every_proxy(proxy.url()));
  ProcessSpec spec{.argv = {"python3", (dir_ / "fetch.py").string()}};
  for (const Address& a : addresses) spec.argv.push_back(a.url);
  ProcessResult r = run(spec, WaitLimits{.timeout = 60s});
  ASSERT_TRUE(r.succeeded()) << r.describe() << r.err.bytes;

  std::map<std::pair<std::string, std::string>, std::string> said;
  std::istringstream lines(r.out.bytes);
  for (std::string client, url, rest; lines >> client >> url && std::getline(lines, rest);) {
    said[{client, url}] = rest.substr(1);
  }
  std::set<std::pair<std::string, std::string>> direct;  // client, address
  for (const Address& a : addresses) {
    for (const std::string& client : a.clients) {
      auto it = said.find({client, a.url});
      if (it == said.end()) {
        EXPECT_NE(client, "urllib") << "the interpreter has no urllib";
        continue;
      }
      SCOPED_TRACE(client + " " + a.url);
      direct.insert({client, a.url});
      if (a.url.find("localhost.") != std::string::npos && it->second.starts_with("failed ")) {
        continue;
      }
      EXPECT_EQ(it->second, "answer " + a.server);
    }
  }
  // Each client says who it is ("Python-urllib/3.11", "python-requests/2.32", "python-httpx/0.28").
  for (const fakes::ProxiedRequest& heard : proxy.heard()) {
    std::string agent;
    for (const auto& [name, value] : heard.headers) {
      if (ascii_iequals(name, "user-agent")) agent = value;
    }
    std::string client = agent.substr(0, agent.find('/'));
    client = client.substr(client.find_first_of("-") + 1);
    for (char& c : client) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(direct.contains({client, heard.target})) << agent << " " << heard.target;
  }
}

TEST_F(ProcessTest, RunsInTheGivenWorkingFolder) {
  ProcessSpec spec{.argv = {"pwd"}, .working_dir = dir_};
  EXPECT_EQ(run(spec).out.bytes, fs::canonical(dir_).string() + "\n");
}

TEST_F(ProcessTest, RefusesWhatCannotStart) {
  std::ofstream(dir_ / "not-executable") << "#!/bin/sh\n";
  struct Case {
    ProcessSpec spec;
    ProcessError::Kind kind;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({ProcessSpec{}, ProcessError::Kind::InvalidCommand, "no program to run"});
  cases.push_back({ProcessSpec{.argv = {"no-such-program-here"}},
                   ProcessError::Kind::ProgramNotFound, "program not found: no-such-program-here"});
  cases.push_back({ProcessSpec{.argv = {"sh"}, .environment = Environment::exactly({"PATH=/x"})},
                   ProcessError::Kind::ProgramNotFound, "program not found: sh"});
  cases.push_back(
      {ProcessSpec{.argv = {(dir_ / "not-executable").string()}}, ProcessError::Kind::SpawnFailed,
       "Failed to start " + (dir_ / "not-executable").string() + ": Permission denied"});
  cases.push_back({ProcessSpec{.argv = {"echo", std::string("a\0b", 3)}},
                   ProcessError::Kind::InvalidCommand, "an argument of echo holds a NUL byte"});
  cases.push_back({ProcessSpec{.argv = {"true"}, .environment = Environment::exactly({"=x"})},
                   ProcessError::Kind::InvalidCommand,
                   "environment entry \"=x\" is not of the form NAME=value"});
  cases.push_back({ProcessSpec{.argv = {"true"}, .working_dir = dir_ / "missing"},
                   ProcessError::Kind::InvalidCommand,
                   "working folder " + (dir_ / "missing").string() + " does not exist"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = run_process(c.spec, registry_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndOnlyStandardDescriptors) {
  // What the backend does to itself: SIGPIPE ignored, stop signals blocked, and a descriptor
  // some library opened without close-on-exec.
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(::dup2(leaked, 50), 0);

  ProcessResult status = run(ProcessSpec{.argv = {"cat", "/proc/self/status"}});
  ProcessResult fds = run(sh("[ -e /proc/self/fd/50 ] && echo leaked || echo closed"));

  ::close(50);
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  // The masks as the kernel shows them: no signal blocked, no standard signal ignored (the C
  // library keeps two signals of its own above those).
  auto mask = [&](const std::string& name) {
    size_t at = status.out.bytes.find(name + ":\t");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos
               ? ~0ull
               : std::stoull(status.out.bytes.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0u);
  EXPECT_EQ(mask("SigIgn") & 0x7FFFFFFFull, 0u);  // signals 1 to 31
  EXPECT_EQ(fds.out.bytes, "closed\n");
}

TEST_F(ProcessTest, TimeOutEndsTheWholeGroup) {
  // The time-out counts from the wait, which begins once the grandchild runs; the grandchild
  // would outlive a kill of the child alone.
  ProcessSpec spec = sh("sleep 1000 & echo $!; touch started; wait");
  spec.working_dir = dir_;
  auto child = spawn_process(spec, registry_);
  ASSERT_TRUE(child);
  ASSERT_TRUE(appears("started"));
  ProcessResult r = child->wait({.timeout = 50ms});
  EXPECT_EQ(r.outcome, Outcome::TimedOut);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.forced);
  EXPECT_EQ(r.describe(), "timed out");
  uint32_t grandchild = static_cast<uint32_t>(std::stoul(r.out.bytes));
  EXPECT_TRUE(eventually([&] { return !process_exists(grandchild); }));
}

TEST_F(ProcessTest, ChildIgnoringSigtermIsKilledAfterTheGracePeriod) {
  ProcessSpec spec = sh("trap '' TERM; touch started; sleep 1000 & wait");
  spec.working_dir = dir_;
  auto child = spawn_process(spec, registry_);
  ASSERT_TRUE(child);
  ASSERT_TRUE(appears("started"));
  ProcessResult r = child->wait({.timeout = 10ms, .grace = 100ms});
  EXPECT_EQ(r.outcome, Outcome::TimedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(r.forced);

  // No grace period: SIGKILL at once.
  ProcessResult at_once = run(sh("sleep 1000"), {.timeout = 10ms, .grace = 0ms});
  EXPECT_EQ(at_once.signal, SIGKILL);
  EXPECT_TRUE(at_once.forced);
}

TEST_F(ProcessTest, StopEndsTheRunMidWay) {
  std::stop_source stop;
  std::thread stopper([&] {
    appears("started");
    stop.request_stop();
  });
  ProcessSpec spec = sh("echo before; touch started; sleep 1000 & wait");
  spec.working_dir = dir_;
  ProcessResult r = run(spec, {}, stop.get_token());
  stopper.join();
  EXPECT_EQ(r.outcome, Outcome::Stopped);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out.bytes, "before\n");  // output up to the stop is kept
  EXPECT_EQ(r.describe(), "stopped");

  // Already stopped before the wait began: the child is ended, not waited for.
  std::stop_source early;
  early.request_stop();
  EXPECT_EQ(run(sh("sleep 1000"), {}, early.get_token()).outcome, Outcome::Stopped);
}

TEST_F(ProcessTest, NoChildIsLeftUnreaped) {
  // Waited for.
  auto waited = spawn_process(sh("exit 0"), registry_);
  ASSERT_TRUE(waited);
  uint32_t a = waited->pid();
  EXPECT_TRUE(waited->wait().succeeded());
  EXPECT_TRUE(reaped(a));

  // Dropped without a wait: killed with its group and reaped at once.
  uint32_t b = 0, grandchild = 0;
  {
    ProcessSpec spec = sh("sleep 1000 & echo $! > grandchild; wait");
    spec.working_dir = dir_;
    auto dropped = spawn_process(spec, registry_);
    ASSERT_TRUE(dropped);
    b = dropped->pid();
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      auto size = fs::file_size(dir_ / "grandchild", ec);
      return !ec && size > 0;
    }));
    std::ifstream(dir_ / "grandchild") >> grandchild;
  }
  EXPECT_TRUE(reaped(b));
  EXPECT_TRUE(eventually([&] { return !process_exists(grandchild); }));

  // Ended by itself while what it started still runs: the rest of the group goes with it.
  ProcessResult left = run(sh("sleep 1000 & echo $!"));
  EXPECT_TRUE(left.succeeded());
  uint32_t straggler = static_cast<uint32_t>(std::stoul(left.out.bytes));
  EXPECT_TRUE(eventually([&] { return !process_exists(straggler); }));
}

TEST_F(ProcessTest, ConcurrentRunsDoNotShareDescriptors) {
  // A child holding another child's input pipe would keep that one's cat from ever ending.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string text = "thread " + std::to_string(t) + " run " + std::to_string(i);
        auto r =
            run_process(ProcessSpec{.argv = {"cat"}, .input = text}, registry_, {.timeout = 60s});
        if (!r || !r->succeeded() || r->out.bytes != text) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ProcessTest, DetachedChildrenAreReapedAndCanBeEnded) {
  ProcessSpec quick = sh("exit 0");
  quick.stdout_mode = quick.stderr_mode = Output::Discard;
  auto a = spawn_detached(quick, registry_);
  ASSERT_OK(a);
  EXPECT_TRUE(eventually([&] { return reaped(*a); }));
  EXPECT_TRUE(eventually([&] { return registry_.live_count() == 0; }));

  ProcessSpec stubborn = sh("trap '' TERM; sleep 1000 & wait");
  stubborn.stdout_mode = stubborn.stderr_mode = Output::Discard;
  auto b = spawn_detached(stubborn, registry_);
  ASSERT_TRUE(b);
  EXPECT_TRUE(registry_.terminate_detached(*b, 50ms));
  EXPECT_TRUE(reaped(*b));
  EXPECT_FALSE(registry_.terminate_detached(*b, 50ms));  // no longer ours

  auto captured = spawn_detached(sh("true"), registry_);
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().kind, ProcessError::Kind::InvalidCommand);
}

TEST_F(ProcessTest, ShutdownEndsEveryGroupAndRefusesNewChildren) {
  ProcessSpec detached_spec = sh("sleep 1000 & wait");
  detached_spec.stdout_mode = detached_spec.stderr_mode = Output::Discard;
  auto detached = spawn_detached(detached_spec, registry_);
  ASSERT_TRUE(detached);

  ProcessSpec owned_spec = sh("trap '' TERM; touch started; sleep 1000 & wait");
  owned_spec.working_dir = dir_;
  auto owned = spawn_process(owned_spec, registry_);
  ASSERT_TRUE(owned);
  ProcessResult owned_result;
  std::thread waiter([&] { owned_result = owned->wait(); });
  ASSERT_TRUE(appears("started"));

  registry_.shutdown(100ms);
  waiter.join();
  EXPECT_TRUE(reaped(*detached));
  EXPECT_EQ(owned_result.outcome, Outcome::Killed);
  EXPECT_EQ(owned_result.signal, SIGKILL);  // it ignored the SIGTERM

  auto refused = run_process(sh("true"), registry_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProcessError::Kind::ShuttingDown);
}

}  // namespace
}  // namespace kestrin::platform
