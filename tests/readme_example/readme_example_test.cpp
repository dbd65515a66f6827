// The lines of the README's section on the way in, taken from README.md and run as they stand, as
// the README tells a user to: on the standard input of a `bash` without options (as pasted), and
// as `bash FILE`. They run against the real program started with the options scripts/run.sh ends
// with, on an empty data folder, without a desktop session: under a session bus of its own with
// the keyring daemon started unlocked. It is started twice: from the repository root with folder
// options relative to it, and from a working folder elsewhere with options relative to that one
// ("../../.."). Another program holds port 8080 meanwhile (a listener of the test's own when the
// port is free), so the lines must find the program they mean themselves. Before the start, the
// data folder holds the address file of a backend that crashed, whose port a listener of the
// test's own holds: the lines must send it nothing but their challenge and stop. The AI provider
// is a stand-in that names the session, runs a pandas step and a chart step on the uploaded CSV,
// and finishes; a token it does not know it refuses with 401. After the run that succeeds, the
// lines run with a blank token and with a wrong one, each both ways, and must stop there saying
// why. Every run has every proxy setting of the environment and of ~/.curlrc aimed at a listener
// of the test's own, which must hear nothing. Against a stand-in that proves the address file's key
// and refuses one call after another, the lines stop at each with curl's words and the answer's
// body; they refuse an unset or empty TOKEN or PROVIDER before they send anything, also under
// `set -u`, carry a TOKEN and a PROVIDER of quotes and backslashes as they are, and tell a
// /health that does not answer within 5 s as slow, not as an ended program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_gateway.hpp"
#include "platform/process.hpp"
#include "shell_desktop/headless_child.hpp"
#include "shell_startup/shell_start.hpp"
#include "support/http_client.hpp"

namespace vexora_studio::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kReadmeHeading = "## The way in";
constexpr std::string_view kSignedInToken = "your-access-token";

// The code block of the README's section: its lines indented by four spaces, without them.
std::string readme_example_lines() {
  std::stringstream readme(
      ShellStartFolders::read_file(fs::path(KESTRIN_SOURCE_DIR) / "README.md"));
  std::string line, code;
  bool in_section = false, in_block = false;
  while (std::getline(readme, line)) {
    if (line.starts_with("## ")) {
      if (in_section) break;
      in_section = line == kReadmeHeading;
      continue;
    }
    if (!in_section) continue;
    if (line.starts_with("    ")) {
      in_block = true;
      code += line.substr(4) + "\n";
    } else if (in_block && !line.empty()) {
      break;
    } else if (in_block) {
      code += "\n";
    }
  }
  return code;
}

// The paragraph (its lines joined by blanks) of the page `doc` of the source tree that begins with
// `start`; empty when none.
std::string doc_paragraph(std::string_view doc, std::string_view start) {
  std::stringstream readme(ShellStartFolders::read_file(fs::path(KESTRIN_SOURCE_DIR) / doc));
  std::string line, paragraph;
  while (std::getline(readme, line)) {
    if (paragraph.empty() && !line.starts_with(start)) continue;
    if (line.empty()) break;
    paragraph += (paragraph.empty() ? "" : " ") + line;
  }
  return paragraph;
}

std::string on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const fs::path p = fs::path(d) / name;
    if (!d.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

kestrin::fakes::GatewayReply gateway_text(std::string_view text) {
  namespace sse = kestrin::fakes::sse;
  return kestrin::fakes::GatewayReply::stream(
      {sse::text(text), sse::finish("stop"), std::string(sse::kDone)});
}

std::string python_block(std::string_view title, std::string_view filename, std::string_view code) {
  return fmt::format(
      "<execute_python><title>{}</title><filename>{}</filename><code>\n{}\n</code></"
      "execute_python>",
      title, filename, code);
}

const std::string kTotalsCode =
    "import pandas as pd\n"
    "def display():\n"
    "    df = pd.read_csv('uploads/sales.csv')\n"
    "    return df.groupby('city', as_index=False)['sales'].sum()";
const std::string kChartCode =
    "import pandas as pd\n"
    "import vexora.express as vx\n"
    "def display():\n"
    "    df = pd.read_csv('uploads/sales.csv')\n"
    "    totals = df.groupby('city', as_index=False)['sales'].sum()\n"
    "    return vx.bar(totals, x='city', y='sales', title='Sales by city')";
const std::string kDoneBlock =
    "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n<follow_up_questions>\n- One\n- Two\n- "
    "Three\n</follow_up_questions>\n</done>";

// The gateway: the session's name, the chart review and the notes by prompt source; every other
// call takes the agent's next reply.
class ReadmeGateway {
 public:
  ReadmeGateway()
      : server_([this](const kestrin::fakes::RecordedRequest& r)
                    -> std::optional<kestrin::fakes::FakeReply> {
          if (r.header("authorization") != fmt::format("Bearer {}", kSignedInToken)) {
            return kestrin::fakes::json_reply(401, {{"error", "invalid token"}});
          }
          auto body = json::parse(r.body, nullptr, false);
          std::string source;
          if (body.is_object() && body.contains("additional_properties")) {
            source = body["additional_properties"].value("studio_prompt_source", "");
          }
          if (source == "generate_session_name") return gateway_text("Sales by city");
          if (source == "CHART_REVIEW") {
            return gateway_text(
                "```json\n{\"description\": \"Bars of sales by city.\", \"has_issues\": "
                "\"False\", \"issue_summary\": null, \"fix_suggestion\": null}\n```");
          }
          if (source == "agent_notes") return gateway_text("Oslo sells most.");
          std::lock_guard lock(mu_);
          if (agent_.empty()) return gateway_text("Here is what I found.");
          auto next = std::move(agent_.front());
          agent_.pop_front();
          return next;
        }) {
    agent_.push_back(
        gateway_text(python_block("Sales totals", "data/sales_totals.py", kTotalsCode)));
    agent_.push_back(
        gateway_text(python_block("Sales chart", "charts/sales_chart.py", kChartCode)));
    agent_.push_back(gateway_text(kDoneBlock));
  }

  std::string base_url() const { return server_.base_url(); }
  std::vector<kestrin::fakes::RecordedRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  std::deque<kestrin::fakes::FakeReply> agent_;
  kestrin::fakes::FakeHttpServer server_;
};

// The answer to a command; the lines that come before it are added to `seen`.
json command(HeadlessChild& child, int id, std::string_view name, std::vector<json>& seen) {
  child.send_line(json{{"id", id}, {"command", name}, {"args", json::object()}}.dump());
  for (int i = 0; i < 20000; ++i) {
    json line = child.json_line(std::chrono::seconds(10));
    if (line.is_null()) break;
    if (line.is_object() && line.value("id", -1) == id) return line;
    seen.push_back(std::move(line));
  }
  return nullptr;
}

// The payloads of the start-up steps among `lines`.
std::vector<std::string> steps_of(const std::vector<json>& lines) {
  std::vector<std::string> steps;
  for (const json& l : lines) {
    if (l.is_object() && l.value("event", "") == "backend:step-complete" &&
        l["payload"].is_string()) {
      steps.push_back(l["payload"].get<std::string>());
    }
  }
  return steps;
}

// The shared session environment's file names its find-links folder: it must be absolute and be
// there, whatever the working folder the program was started from.
std::vector<std::string> find_links_of(const fs::path& pyproject) {
  std::stringstream text(ShellStartFolders::read_file(pyproject));
  std::vector<std::string> links;
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with("find-links = [")) continue;
    for (size_t at = line.find('"'); at != std::string::npos;) {
      const size_t end = line.find('"', at + 1);
      if (end == std::string::npos) break;
      links.push_back(line.substr(at + 1, end - at - 1));
      at = line.find('"', end + 1);
    }
  }
  return links;
}

// Where the program is started from, and so what its folder options are relative to.
enum class WorkingFolder { RepositoryRoot, Elsewhere };

// How the user runs the README's lines: pasted into `bash` (its standard input), or saved to a
// file and run as `bash FILE`; neither with options.
enum class RunAs { Pasted, File };
constexpr RunAs kBothWays[] = {RunAs::Pasted, RunAs::File};
std::string_view name_of(RunAs how) { return how == RunAs::Pasted ? "pasted" : "as a file"; }

// The address file a backend that crashed left: its address, a process that has ended, and a key
// of its own.
std::string crashed_backend_address_file(uint16_t port) {
  kestrin::platform::ChildRegistry children;
  auto ended = kestrin::platform::spawn_process({.argv = {"/bin/true"}}, children);
  EXPECT_TRUE(ended.has_value());
  const uint32_t pid = ended ? ended->pid() : 999999;
  if (ended) ended->wait();
  return fmt::format("http://127.0.0.1:{}\npid {} 1\nkey {}\n", port, pid, std::string(64, '5'));
}

// Every way curl and Python could be told to use a proxy, aimed at `proxy`: the variables
// (lower and upper case) and the user's ~/.curlrc; nothing exempts loopback addresses.
void aim_every_proxy_at(kestrin::platform::ProcessSpec& spec, const fs::path& home,
                        const std::string& proxy) {
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    spec.environment.set(name, proxy);
  }
  for (const char* name : {"no_proxy", "NO_PROXY", "CURL_HOME", "XDG_CONFIG_HOME"}) {
    spec.environment.unset(name);
  }
  std::ofstream(home / ".curlrc", std::ios::trunc) << "proxy = \"" << proxy << "\"\n";
}

// The lines as a user runs them, in `work`, with `home` and `data` as theirs; every proxy aimed at
// `proxy`. TOKEN and PROVIDER unset where none. `bash_options` as the user's shell may have them
// set ("-u").
std::expected<kestrin::platform::ProcessResult, kestrin::platform::ProcessError> run_readme_lines(
    const std::string& code, RunAs how, const fs::path& work, const fs::path& home,
    const fs::path& data, const std::string& proxy, std::optional<std::string_view> token,
    std::optional<std::string_view> provider, kestrin::platform::ChildRegistry& children,
    const std::vector<std::string>& bash_options = {}) {
  kestrin::platform::ProcessSpec spec{.working_dir = work};
  spec.argv = {"bash"};
  spec.argv.insert(spec.argv.end(), bash_options.begin(), bash_options.end());
  if (how == RunAs::Pasted) {
    spec.input = code;
  } else {
    std::ofstream(work / "readme-lines.sh", std::ios::trunc) << code;
    spec.argv.emplace_back("readme-lines.sh");
  }
  spec.environment.unset("ADDRESS_FILE");
  spec.environment.unset("API");
  spec.environment.set("HOME", home.string());
  spec.environment.set("XDG_DATA_HOME", data.string());
  for (auto [name, value] : {std::pair{"TOKEN", token}, std::pair{"PROVIDER", provider}}) {
    if (value) {
      spec.environment.set(name, std::string(*value));
    } else {
      spec.environment.unset(name);
    }
  }
  aim_every_proxy_at(spec, home, proxy);
  return kestrin::platform::run_process(spec, children, {.timeout = std::chrono::minutes(10)});
}

class ReadmeExampleTest : public ::testing::TestWithParam<WorkingFolder> {
 protected:
  // One uv cache for the starts of this suite, one after the other: each start's data folder
  // links to it, so that a later start installs from what an earlier one downloaded. Nothing
  // else uses it, so the program's prune at start takes nothing from another run. The data
  // folders stay until the suite ends: once the environments of an earlier start are gone, uv's
  // prune at the next start removes archives that the install of the find-links wheels then
  // still reads ("failed to read directory archive-v0/..."), and the environment fails.
  static void SetUpTestSuite() { uv_cache_ = new kestrin::test::TempDir("readme-uv-cache"); }
  static void TearDownTestSuite() {
    started_.clear();
    delete uv_cache_;
    uv_cache_ = nullptr;
  }
  static kestrin::test::TempDir* uv_cache_;
  static std::vector<std::unique_ptr<ShellStartFolders>> started_;
};
kestrin::test::TempDir* ReadmeExampleTest::uv_cache_ = nullptr;
std::vector<std::unique_ptr<ShellStartFolders>> ReadmeExampleTest::started_;

TEST_P(ReadmeExampleTest, TheWayInRunsAsWrittenAgainstAFreshHeadlessStart) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "curl", "bash", "python3"}) {
    if (on_path(tool).empty())
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const std::string code = readme_example_lines();
  ASSERT_NE(code.find("curl"), std::string::npos) << "no code block under " << kReadmeHeading;

  // Another program on the port the search begins with: when nothing holds it, a listener of the
  // test's own that answers every request with a 500, so that lines reaching it fail.
  // Another test's program may hold it for a moment while tests run side by side; the listener
  // waits for it a while.
  std::unique_ptr<kestrin::fakes::FakeHttpServer> other_on_8080;
  for (int attempt = 0; attempt < 100 && !other_on_8080; ++attempt) {
    try {
      other_on_8080 = std::make_unique<kestrin::fakes::FakeHttpServer>(
          kestrin::fakes::FakeHttpServer::Responder{}, 8080);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Otherwise something else holds it for good, which is the case this test makes.

  started_.push_back(std::make_unique<ShellStartFolders>());
  const ShellStartFolders& folders = *started_.back();
  const fs::path home = folders.root() / "home";
  const fs::path work = folders.root() / "work";
  fs::create_directories(home);
  fs::create_directories(work);

  fs::create_directories(folders.app_data());
  fs::create_directory_symlink(uv_cache_->path(), folders.app_data() / "uv-cache");

  ReadmeGateway gateway;
  // The lines as a user runs them in the same session as the program: its data folder and home,
  // and no address of their own. The program's output, once it runs, is read while they run.
  kestrin::platform::ChildRegistry children;
  std::unique_ptr<HeadlessChild> child;
  std::vector<json> after_ready;
  // Every proxy setting aims at a listener of the test's own: the lines must reach the program
  // straight, so it hears nothing.
  kestrin::fakes::FakeHttpServer proxy(kestrin::fakes::FakeHttpServer::Responder{});
  auto run_lines = [&](std::string_view token, RunAs how) {
    auto pending = std::async(std::launch::async, [&] {
      return run_readme_lines(code, how, work, home, folders.root() / "data", proxy.base_url(),
                              token, gateway.base_url(), children);
    });
    while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (!child) {
        (void)pending.wait_for(std::chrono::milliseconds(200));
      } else if (json l = child->json_line(std::chrono::milliseconds(200)); !l.is_null()) {
        after_ready.push_back(std::move(l));
      }
    }
    return pending.get();
  };
  auto report_of = [&](const kestrin::platform::ProcessResult& r) {
    return "--- stdout\n" + r.out.bytes + "\n--- stderr\n" + r.err.bytes + "\n--- program\n" +
           ShellStartFolders::read_file(folders.stderr_log()).substr(0, 20000);
  };

  // A crash left the address file, and another program holds its port now: one that answers
  // every request as a backend would, proving a key of its own, and records what it hears. The
  // lines send it their challenge and nothing else, and stop with one sentence.
  {
    kestrin::fakes::FakeHttpServer stranger([](const kestrin::fakes::RecordedRequest&) {
      return kestrin::fakes::FakeReply::with_body(
          200, R"({"service":"kestrin-http","status":"ok"})", "application/json",
          {{"Kestrin-Address-Proof", std::string(64, '0')}});
    });
    const fs::path address_file = folders.app_data() / ".http-address";
    std::ofstream(address_file) << crashed_backend_address_file(stranger.port());
    fs::permissions(address_file, fs::perms::owner_read | fs::perms::owner_write);
    for (RunAs how : kBothWays) {
      SCOPED_TRACE(name_of(how));
      auto stale = run_lines(kSignedInToken, how);
      ASSERT_TRUE(stale.has_value()) << stale.error().display();
      EXPECT_EQ(stale->exit_code, 1) << report_of(*stale);
      EXPECT_EQ(stale->out.bytes, "") << report_of(*stale);
      EXPECT_EQ(stale->err.bytes,
                fmt::format("The program that wrote {} no longer answers at {}: it has ended; "
                            "start it again.\n",
                            address_file.string(), stranger.base_url()))
          << report_of(*stale);
    }
    const auto heard = stranger.requests();
    EXPECT_EQ(heard.size(), 2u);
    for (const auto& r : heard) {
      EXPECT_EQ(r.method + " " + r.target, "GET /health");
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.header("authorization"));
      for (const auto& [name, value] : r.headers) {
        EXPECT_EQ(value.find(kSignedInToken), std::string::npos) << name << ": " << value;
        EXPECT_EQ(value.find(std::string(64, '5')), std::string::npos) << name << ": " << value;
      }
    }
    EXPECT_FALSE(fs::exists(work / "session.json"));
  }

  // The folder options scripts/run.sh passes, relative to the working folder the program starts
  // in: the repository root, or a folder outside it.
  const fs::path root = KESTRIN_SOURCE_DIR;
  const fs::path cwd =
      GetParam() == WorkingFolder::RepositoryRoot ? root : folders.root() / "elsewhere" / "deeper";
  fs::create_directories(cwd);
  const fs::path resources_dir = fs::path(KESTRIN_BUILD_DIR) / "resources";
  const std::string sidecar = fs::relative(fs::path(KESTRIN_UV_PROGRAM).parent_path(), cwd);
  const std::string resources = fs::relative(resources_dir, cwd);
  ASSERT_FALSE(fs::path(sidecar).is_absolute());
  if (GetParam() == WorkingFolder::Elsewhere) {
    ASSERT_TRUE(sidecar.starts_with("../..")) << sidecar;
  }
  const std::string program = std::string(KESTRIN_BIN_DIR) + "/vexora-studio";
  // The daemon creates and unlocks its login keyring with the password on its input; exit
  // status 77 says that it could not start.
  const std::string script =
      "cd \"$1\" || exit 1; printf 'readme-example\\n' | gnome-keyring-daemon --unlock "
      "--components=secrets >/dev/null 2>\"$2\" || exit 77; exec \"$3\" --headless "
      "--sidecar-path \"$4\" --resources-path \"$5\"";
  std::vector<std::string> env = folders.env();
  env.push_back("HOME=" + home.string());
  child = std::make_unique<HeadlessChild>(
      std::vector<std::string>{"--", "sh", "-c", script, "sh", cwd.string(),
                               (folders.root() / "keyring.log").string(), program, sidecar,
                               resources},
      env, folders.stderr_log().string(), on_path("dbus-run-session"));
  ASSERT_TRUE(child->started());
  // The system checks' addresses are a closed port; acknowledged up front, their failures do not
  // hold the start.
  child->send_line(R"({"id":1,"command":"acknowledge_preflight_failures","args":{}})");
  child->skip_startup_events = false;
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    json line = child->json_line(std::chrono::seconds(5));
    if (line.is_null() && child->wait_exit(std::chrono::milliseconds(1))) break;
    ready = line.is_object() && line.value("event", "") == "backend:step-complete" &&
            line.value("payload", "") == "Backend ready";
  }
  if (!ready && child->wait_exit(std::chrono::milliseconds(1)) == 77) {
    GTEST_SKIP() << "the keyring daemon cannot start on this machine: "
                 << ShellStartFolders::read_file(folders.root() / "keyring.log");
  }
  ASSERT_TRUE(ready) << ShellStartFolders::read_file(folders.stderr_log()).substr(0, 20000);
  // Every line the program writes from here on.
  json port = command(*child, 2, "get_kestrin_http_port", after_ready);
  ASSERT_TRUE(port["result"].is_number_integer()) << port.dump();
  const auto http_port = static_cast<uint16_t>(port["result"].get<int>());
  // Only a listener of the test's own is known to hold 8080 for the whole start.
  if (other_on_8080) {
    ASSERT_NE(http_port, 8080);
  }

  // The program's own address file: its address, its process and a key of this start, for the
  // user alone.
  {
    std::stringstream file(ShellStartFolders::read_file(folders.app_data() / ".http-address"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(file, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << file.str();
    EXPECT_EQ(lines[0], fmt::format("http://127.0.0.1:{}", http_port));
    EXPECT_TRUE(lines[1].starts_with("pid ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("key ") && lines[2] != "key " + std::string(64, '5'))
        << lines[2];
    EXPECT_EQ(fs::status(folders.app_data() / ".http-address").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // Pasted from the root, as a file from elsewhere.
  const RunAs how = GetParam() == WorkingFolder::RepositoryRoot ? RunAs::Pasted : RunAs::File;
  auto run = run_lines(kSignedInToken, how);
  ASSERT_TRUE(run.has_value()) << run.error().display();
  const std::string out = run->out.bytes;
  const std::string report = report_of(*run);
  ASSERT_EQ(run->outcome, kestrin::platform::Outcome::Exited) << run->describe() << report;
  EXPECT_EQ(run->exit_code, 0) << report;
  // The lines found the program they mean, not the one on 8080.
  if (other_on_8080) {
    EXPECT_EQ(other_on_8080->request_count(), 0u);
  }

  // Sign-in and the provider, each answered on a line of its own.
  std::stringstream lines(out);
  std::vector<json> answers;
  for (std::string l; std::getline(lines, l);) {
    if (auto doc = kestrin::json::parse_strict(l)) answers.push_back(*doc);
  }
  ASSERT_GE(answers.size(), 2u) << report;
  EXPECT_EQ(answers[0]["status"], "success") << report;
  EXPECT_EQ(answers[1]["success"], true) << report;
  EXPECT_EQ(answers[1]["custom_ai_provider_url"], gateway.base_url()) << report;
  EXPECT_NE(out.find("status: done\n"), std::string::npos) << report;
  // The steps' lines: both scripts ran; the artifacts' lines: both are the project's.
  for (const char* shown :
       {"2 result result_execute_python success\n", "4 result result_execute_python success\n",
        "data/sales_totals.py version 1 success\n", "charts/sales_chart.py version 1 success\n"}) {
    EXPECT_NE(out.find(shown), std::string::npos) << shown << report;
  }

  // The results themselves: the totals of the uploaded CSV, then the chart of them.
  const std::string session =
      kestrin::json::parse_strict(ShellStartFolders::read_file(work / "session.json"))
          .value_or(json::object())
          .value("id", "");
  auto steps =
      kestrin::test::request(http_port, "GET", "/api/research-sessions/" + session + "/steps");
  ASSERT_EQ(steps.status, 200) << steps.body;
  std::vector<json> results;
  for (const auto& s : json::parse(steps.body)) {
    if (s["content"].value("content_type", "") == "result_execute_python") {
      results.push_back(s["content"]);
    }
  }
  ASSERT_EQ(results.size(), 2u) << steps.body;
  EXPECT_EQ(results[0]["status"], "success") << results[0].dump();
  EXPECT_NE(results[0]
                .value("summary", "")
                .find("All rows:\n  city: Bern, sales: 1\n  city: Oslo, "
                      "sales: 9\n  city: Rome, sales: 2\n"),
            std::string::npos)
      << results[0].dump();
  EXPECT_TRUE(
      results[1]
          .value("summary", "")
          .starts_with("Vexora figure with 1 trace(s), title: \"Sales by city\", types: [bar]"))
      << results[1].dump();

  // The agent's calls went to the saved provider, with the signed-in token.
  bool authorised = false;
  for (const auto& r : gateway.requests()) {
    EXPECT_EQ(r.target, "/api/ai/chat/completions");
    authorised =
        authorised || r.header("authorization") == fmt::format("Bearer {}", kSignedInToken);
  }
  EXPECT_TRUE(authorised);

  // The paths the backend wrote into the environment's file are absolute: the folder beside the
  // runtime, not one relative to the working folder.
  const auto links =
      find_links_of(folders.app_data() / "sessions" / "agentic-session-shared" / "pyproject.toml");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(fs::path(links[0]).is_absolute()) << links[0];
  EXPECT_TRUE(fs::is_directory(links[0])) << links[0];
  EXPECT_TRUE(fs::equivalent(links[0], resources_dir / "resources")) << links[0];

  // What the headless output carried after "Backend ready" is what the docs say comes there,
  // and the latest start-up event is the last one recorded.
  int id = 100;
  auto [latest, events] = latest_event_and_list(
      [&](std::string_view name) { return command(*child, ++id, name, after_ready)["result"]; });
  const auto later_steps = steps_of(after_ready);
  const std::string headless =
      doc_paragraph("docs/running.md", "A headless start's standard output");
  ASSERT_NE(headless.find("`\"Backend ready\"` is not the last line"), std::string::npos)
      << headless;
  for (const auto& step : later_steps) {
    EXPECT_TRUE(step == "Downloading dependencies" || step == "Installing dependencies") << step;
    EXPECT_NE(headless.find("`\"" + step + "\"`"), std::string::npos) << step;
  }
  for (const json& l : after_ready) {
    ASSERT_TRUE(l.is_object()) << l.dump();
    const std::string event = l.value("event", "");
    EXPECT_TRUE(event == "backend:step-complete" || event == "backend:log-line") << l.dump();
  }
  ASSERT_TRUE(events.is_array()) << events.dump();
  EXPECT_EQ(latest, events.back()) << latest.dump();
  auto later = after_backend_ready(events);
  ASSERT_TRUE(later) << events.dump();
  for (const auto& e : *later) EXPECT_TRUE(is_dependency_step(e)) << e.dump();

  // What the headless start wrote on standard error is what the docs say stands there: the
  // start-up's own lines, not the log, which is in the data folder's daily files.
  {
    const std::string stderr_text = ShellStartFolders::read_file(folders.stderr_log());
    EXPECT_NE(stderr_text.find("[KESTRIN STARTUP] Found available HTTP port: "), std::string::npos)
        << stderr_text.substr(0, 20000);
    const std::string log_line =
        fmt::format("Kestrin HTTP server listening on 127.0.0.1:{}", http_port);
    EXPECT_EQ(stderr_text.find(log_line), std::string::npos) << stderr_text.substr(0, 20000);
    std::string logs;
    for (const auto& f : fs::directory_iterator(folders.app_data() / "logs")) {
      if (f.path().filename().string().starts_with("vexora-studio-")) {
        logs += ShellStartFolders::read_file(f.path());
      }
    }
    EXPECT_NE(logs.find(log_line), std::string::npos);
    EXPECT_NE(headless.find("`logs/vexora-studio-YYYY-MM-DD.log`"), std::string::npos) << headless;
    EXPECT_NE(headless.find("`[KESTRIN STARTUP]`"), std::string::npos) << headless;
  }

  // A blank token is refused where it is sent: the lines stop there, before a session runs with
  // the token signed in earlier, which stays.
  const size_t sessions_before =
      json::parse(kestrin::test::request(http_port, "GET", "/api/research-sessions").body).size();
  for (RunAs how : kBothWays) {
    SCOPED_TRACE(name_of(how));
    fs::remove(work / "session.json");
    run = run_lines("   ", how);
    ASSERT_TRUE(run.has_value()) << run.error().display();
    EXPECT_EQ(run->outcome, kestrin::platform::Outcome::Exited) << report_of(*run);
    EXPECT_NE(run->exit_code, 0) << report_of(*run);
    EXPECT_EQ(run->out.bytes, "") << report_of(*run);
    EXPECT_EQ(run->err.bytes,
              "curl: (22) The requested URL returned error: 400\n"
              "{\"error\":\"The access token is empty or only blanks; nothing was stored\"}\n")
        << report_of(*run);
    EXPECT_FALSE(fs::exists(work / "session.json"));
    auto token = kestrin::test::request(http_port, "GET", "/auth/access-token");
    EXPECT_EQ(json::parse(token.body, nullptr, false).value("token", ""), kSignedInToken)
        << token.body;
    EXPECT_EQ(
        json::parse(kestrin::test::request(http_port, "GET", "/api/research-sessions").body).size(),
        sessions_before);
  }

  // A token the provider refuses: the session fails, and the lines stop there with status 1,
  // saying why and how to mend it, without listing steps or artifacts.
  for (RunAs how : kBothWays) {
    SCOPED_TRACE(name_of(how));
    run = run_lines("not-the-token", how);
    ASSERT_TRUE(run.has_value()) << run.error().display();
    EXPECT_EQ(run->exit_code, 1) << report_of(*run);
    EXPECT_TRUE(run->out.bytes.ends_with("status: error\n")) << report_of(*run);
    const std::string reason = run->err.bytes;
    EXPECT_TRUE(reason.starts_with(
        "error: LLM call failed: Authentication error: WEXEN authentication failed (401): "))
        << report_of(*run);
    EXPECT_TRUE(reason.ends_with("Sign in again with a valid access token.\n")) << report_of(*run);
  }
  if (other_on_8080) {
    EXPECT_EQ(other_on_8080->request_count(), 0u);
  }

  EXPECT_EQ(proxy.request_count(), 0u);

  child->close_input();
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0);
}

// The lowercase hex HMAC-SHA256 of `text` under `key`, as the program proves its address file.
std::string hmac_hex(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &size);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

// The README's lines against a stand-in for the program's API: it holds the address file's key
// and answers each call as the program does, but for the one a case makes fail. No program runs.
class ReadmeLinesTest : public ::testing::Test {
 protected:
  ReadmeLinesTest() {
    fs::create_directories(home_);
    fs::create_directories(work_);
    fs::create_directories(app_data_);
  }

  // The address file names `at` with the stand-in's key.
  void write_address_file(const std::string& at) {
    std::ofstream(app_data_ / ".http-address", std::ios::trunc)
        << at << "\npid " << ::getpid() << " 1\nkey " << kKeyHex << "\n";
  }

  std::expected<kestrin::platform::ProcessResult, kestrin::platform::ProcessError> run(
      RunAs how, std::optional<std::string_view> token = "a-token",
      std::optional<std::string_view> provider = "http://127.0.0.1:9",
      const std::vector<std::string>& bash_options = {}) {
    return run_readme_lines(code_, how, work_, home_, tmp_.path() / "data", proxy_.base_url(),
                            token, provider, children_, bash_options);
  }

  // The calls the lines make, in their order.
  static constexpr std::string_view kCalls[] = {
      "POST /auth/access-token",
      "POST /api/ai-provider/save",
      "POST /api/research-sessions",
      "GET /api/research-sessions/s-1",
      "GET /api/research-sessions/s-1/steps",
      "GET /api/research-projects/p-1/artifacts",
  };

  // A stand-in for the program's API: it proves the address file's key and answers each call as
  // the program does, but `failing` (one of kCalls), which it refuses with a 404 and `refusal`.
  static kestrin::fakes::FakeHttpServer::Responder api_answering(std::string_view failing = {},
                                                                 std::string refusal = {}) {
    return
        [failing, refusal, key = key_bytes()](
            const kestrin::fakes::RecordedRequest& r) -> std::optional<kestrin::fakes::FakeReply> {
          const std::string call = r.method + " " + r.target;
          if (call == "GET /health") {
            return kestrin::fakes::FakeReply::with_body(
                200, R"({"service":"kestrin-http","status":"ok"})", "application/json",
                {{"Kestrin-Address-Proof",
                  hmac_hex(key, r.header("Kestrin-Address-Challenge").value_or(""))}});
          }
          if (call == failing) {
            return kestrin::fakes::FakeReply::with_body(404, refusal, "application/json");
          }
          if (call == kCalls[0]) return kestrin::fakes::json_reply(200, {{"status", "success"}});
          if (call == kCalls[1]) return kestrin::fakes::json_reply(200, {{"success", true}});
          if (call == kCalls[2]) {
            return kestrin::fakes::json_reply(201, {{"id", "s-1"}, {"project_id", "p-1"}});
          }
          if (call == kCalls[3]) return kestrin::fakes::json_reply(200, {{"status", "done"}});
          if (call == kCalls[4]) return kestrin::fakes::json_reply(200, json::array());
          return kestrin::fakes::json_reply(200, {{"artifacts", json::array()}});
        };
  }

  // The key as bytes (the file holds its hex).
  static constexpr std::string_view kKeyHex =
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  static std::string key_bytes() {
    std::string key;
    for (size_t i = 0; i < kKeyHex.size(); i += 2) {
      key += static_cast<char>(std::stoi(std::string(kKeyHex.substr(i, 2)), nullptr, 16));
    }
    return key;
  }

  kestrin::test::TempDir tmp_{"readme-lines"};
  const fs::path home_ = tmp_.path() / "home";
  const fs::path work_ = tmp_.path() / "work";
  const fs::path app_data_ = tmp_.path() / "data" / "com.vexora.studio";
  const std::string code_ = readme_example_lines();
  kestrin::platform::ChildRegistry children_;
  kestrin::fakes::FakeHttpServer proxy_{kestrin::fakes::FakeHttpServer::Responder{}};
};

// Each call the lines make, refused in turn with the program's kind of answer: the lines stop at
// it with curl's words and the answer's body on standard error, no traceback, and send nothing
// after it.
TEST_F(ReadmeLinesTest, EveryFailingCallStopsTheLinesWithCurlsWordsAndTheAnswersBody) {
  const std::pair<const char*, std::string_view> calls[] = {
      {"sign in", kCalls[0]}, {"provider", kCalls[1]}, {"create", kCalls[2]},
      {"poll", kCalls[3]},    {"steps", kCalls[4]},    {"artifacts", kCalls[5]},
  };
  for (const auto& [name, failing] : calls) {
    SCOPED_TRACE(name);
    const std::string body = fmt::format(R"({{"error":"The {} call was refused"}})", name);
    kestrin::fakes::FakeHttpServer api(api_answering(failing, body));
    write_address_file(api.base_url());
    auto r = run(RunAs::Pasted);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_NE(r->exit_code, 0) << r->err.bytes;
    EXPECT_EQ(r->err.bytes, "curl: (22) The requested URL returned error: 404\n" + body + "\n")
        << r->out.bytes;
    const auto heard = api.requests();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().method + " " + heard.back().target, failing);
  }
  EXPECT_EQ(proxy_.request_count(), 0u);
}

// A TOKEN and a PROVIDER of quotes, backslashes and what would be JSON of their own reach the
// program as they are, each the one value of its body; so they do under `set -u`.
TEST_F(ReadmeLinesTest, TokenAndProviderArriveAsTheyAreEachTheOneValueOfItsBody) {
  const std::string token = R"(a"to\ken\" \n with {"quotes"})";
  const std::string provider = R"(http://127.0.0.1:9/v1", "extra": "key\)";
  kestrin::fakes::FakeHttpServer api(api_answering());
  write_address_file(api.base_url());
  // Pasted as they stand, and as a file into a shell that treats unset variables as errors.
  const std::pair<RunAs, std::vector<std::string>> runs[] = {{RunAs::Pasted, {}},
                                                             {RunAs::File, {"-u"}}};
  for (const auto& [how, options] : runs) {
    SCOPED_TRACE(fmt::format("{}{}", name_of(how), options.empty() ? "" : ", under set -u"));
    auto r = run(how, token, provider, options);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->exit_code, 0) << r->err.bytes;
    EXPECT_EQ(r->err.bytes, "");
  }
  std::vector<json> signed_in, saved;
  for (const auto& r : api.requests()) {
    const std::string call = r.method + " " + r.target;
    if (call != kCalls[0] && call != kCalls[1]) continue;
    auto body = kestrin::json::parse_strict(r.body);
    ASSERT_TRUE(body.has_value()) << r.body;
    (call == kCalls[0] ? signed_in : saved).push_back(*body);
  }
  EXPECT_EQ(signed_in, std::vector<json>(2, json{{"token", token}}));
  EXPECT_EQ(saved, std::vector<json>(2, json{{"custom_ai_provider_url", provider}}));
  EXPECT_EQ(proxy_.request_count(), 0u);
}

// Without TOKEN or PROVIDER, or with either empty, the lines send nothing, not even the address
// check, and say what to set.
TEST_F(ReadmeLinesTest, AnUnsetOrEmptyTokenOrProviderIsRefusedBeforeAnythingIsSent) {
  kestrin::fakes::FakeHttpServer api(kestrin::fakes::FakeHttpServer::Responder{});
  write_address_file(api.base_url());
  struct Case {
    const char* name;
    std::optional<std::string_view> token, provider;
    std::vector<std::string> bash_options;
  };
  const Case cases[] = {
      {"TOKEN unset", std::nullopt, "http://127.0.0.1:9", {}},
      {"TOKEN empty", "", "http://127.0.0.1:9", {}},
      {"PROVIDER unset", "a-token", std::nullopt, {}},
      {"PROVIDER empty", "a-token", "", {}},
      // A shell that treats unset variables as errors still gets the sentence.
      {"TOKEN unset under set -u", std::nullopt, "http://127.0.0.1:9", {"-u"}},
      {"PROVIDER unset under set -u", "a-token", std::nullopt, {"-u"}},
  };
  for (const Case& c : cases) {
    for (RunAs how : kBothWays) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, name_of(how)));
      auto r = run(how, c.token, c.provider, c.bash_options);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->exit_code, 1);
      EXPECT_EQ(r->out.bytes, "");
      EXPECT_EQ(r->err.bytes,
                "Set TOKEN to the access token your AI provider accepts and PROVIDER to its "
                "address before these lines.\n");
    }
  }
  EXPECT_EQ(api.request_count(), 0u);
  EXPECT_EQ(proxy_.request_count(), 0u);
}

// A /health that does not answer within the lines' 5 s (the real limit) is told as a busy
// program, not as one that has ended.
TEST_F(ReadmeLinesTest, AHealthCheckThatDoesNotAnswerInTimeIsToldAsSlow) {
  kestrin::fakes::FakeHttpServer api([](const kestrin::fakes::RecordedRequest&) {
    kestrin::fakes::FakeReply stalled;
    stalled.stall = kestrin::fakes::FakeReply::Stall::BeforeHead;
    return std::optional(stalled);
  });
  write_address_file(api.base_url());
  const auto started = std::chrono::steady_clock::now();
  auto r = run(RunAs::Pasted);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err.bytes,
            fmt::format("The program at {} (named in {}) did not answer within 5 s; it may be "
                        "busy: run the lines again in a moment.\n",
                        api.base_url(), (app_data_ / ".http-address").string()));
  EXPECT_EQ(api.request_count(), 1u);
  api.release_stalls();
}

INSTANTIATE_TEST_SUITE_P(WorkingFolders, ReadmeExampleTest,
                         ::testing::Values(WorkingFolder::RepositoryRoot, WorkingFolder::Elsewhere),
                         [](const ::testing::TestParamInfo<WorkingFolder>& info) {
                           return info.param == WorkingFolder::RepositoryRoot ? "FromTheRoot"
                                                                              : "FromElsewhere";
                         });

}  // namespace
}  // namespace vexora_studio::test
