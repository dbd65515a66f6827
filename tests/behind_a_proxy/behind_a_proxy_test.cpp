// The released programs behind a proxy, as an office machine runs them: every proxy variable, in
// both letter cases, names a proxy that cannot reach this machine's loopback (a stand-in that
// records what it hears and refuses it), and no_proxy names only the package index's hosts and
// "localhost", without 127.0.0.1. vexora-studio --headless reaches "Backend ready", and a session
// against an AI provider on loopback runs a chart and an app, whose thumbnail and screenshot are
// taken, while the proxy hears nothing: not the shell's gRPC channel, the agent's calls with the
// token, a preview's health checks and its call back to the backend, nor the browser. Then the
// provider is named by a host name that only the proxy knows: the next session runs through it.
// kestrind alone starts and serves the same way.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_gateway.hpp"
#include "fakes/fake_proxy.hpp"
#include "kestrin_client/client.hpp"
#include "shell_desktop/headless_child.hpp"
#include "shell_startup/shell_start.hpp"
#include "support/http_client.hpp"
#include "support/proxy_environment.hpp"
#include "support/run_kestrind.hpp"

namespace vexora_studio::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kToken = "office-token";
// Known to the proxy alone, which forwards it to the stand-in provider.
constexpr std::string_view kNamedProvider = "llm.office.example.test";

kestrin::fakes::GatewayReply text_reply(std::string_view text) {
  namespace sse = kestrin::fakes::sse;
  return kestrin::fakes::GatewayReply::stream(
      {sse::text(text), sse::finish("stop"), std::string(sse::kDone)});
}

const std::string kChart =
    "<execute_python><title>Sales chart</title><filename>charts/sales_chart.py</filename><code>\n"
    "import pandas as pd\n"
    "import vexora.express as vx\n"
    "def display():\n"
    "    df = pd.read_csv('uploads/sales.csv')\n"
    "    return vx.bar(df.groupby('city', as_index=False)['sales'].sum(), x='city', y='sales')\n"
    "</code></execute_python>";
const std::string kApp =
    "<flarn_app>\n<title>Sales explorer</title>\n<filename>apps/sales_explorer.py</filename>\n"
    "<code>\n"
    "import flarn\n"
    "from flarn import html\n"
    "app = flarn.Flarn(__name__)\n"
    "app.layout = html.Div([html.H1('Sales explorer')], style={'height': '300px'})\n"
    "</code>\n</flarn_app>";
const std::string kDone =
    "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n<follow_up_questions>\n- One\n- Two\n- "
    "Three\n</follow_up_questions>\n</done>";
const std::string kReview =
    "```json\n{\"description\": \"Bars.\", \"has_issues\": false, \"issue_summary\": null, "
    "\"fix_suggestion\": null}\n```";

// The provider: names, reviews and notes by prompt source; the agent's turns from a queue.
class Provider {
 public:
  Provider()
      : server_([this](const kestrin::fakes::RecordedRequest& r)
                    -> std::optional<kestrin::fakes::FakeReply> {
          if (r.header("authorization") != fmt::format("Bearer {}", kToken)) {
            return kestrin::fakes::json_reply(401, {{"error", "invalid token"}});
          }
          auto body = json::parse(r.body, nullptr, false);
          std::string source;
          if (body.is_object() && body.contains("additional_properties")) {
            source = body["additional_properties"].value("studio_prompt_source", "");
          }
          if (source == "generate_session_name") return text_reply("Sales");
          if (source == "CHART_REVIEW" || source == "FLARN_APP_REVIEW") return text_reply(kReview);
          if (source == "agent_notes") return text_reply("Oslo sells most.");
          std::lock_guard lock(mu_);
          if (agent_.empty()) return text_reply(kDone);
          std::string next = agent_.front();
          agent_.pop_front();
          return text_reply(next);
        }) {}

  void then(std::string reply) {
    std::lock_guard lock(mu_);
    agent_.push_back(std::move(reply));
  }
  uint16_t port() const { return server_.port(); }
  std::string base_url() const { return server_.base_url(); }
  std::vector<kestrin::fakes::RecordedRequest> requests() const { return server_.requests(); }

 private:
  std::mutex mu_;
  std::deque<std::string> agent_;
  kestrin::fakes::FakeHttpServer server_;
};

// The environment entries of a user behind `proxy`.
std::vector<std::string> behind(const kestrin::fakes::FakeProxy& proxy) {
  std::vector<std::string> env;
  for (const auto& [name, value] : kestrin::test::every_proxy(proxy.url())) {
    env.push_back(name + "=" + value);
  }
  env.push_back("grpc_proxy=" + proxy.url());
  // The office's exemptions: its package index, and "localhost" without 127.0.0.1.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    env.push_back(std::string(name) + "=localhost,pypi.org,files.pythonhosted.org");
  }
  // The outside services the program would call on its own are on a closed loopback port.
  for (const char* name :
       {"HOSTED_SERVICE_BASE_URL", "SELF_HOSTED_PLATFORM_BASE_URL", "TELEMETRY_COLLECTOR_URL"}) {
    env.push_back(std::string(name) + "=http://127.0.0.1:9");
  }
  return env;
}

std::string heard_list(const kestrin::fakes::FakeProxy& proxy) {
  std::string out;
  for (const auto& r : proxy.heard()) out += r.method + " " + r.target + "\n";
  return out;
}

json command(HeadlessChild& child, int id, std::string_view name) {
  child.send_line(json{{"id", id}, {"command", name}, {"args", json::object()}}.dump());
  for (int i = 0; i < 20000; ++i) {
    json line = child.json_line(std::chrono::seconds(10));
    if (line.is_null()) break;
    if (line.is_object() && line.value("id", -1) == id) return line;
  }
  return nullptr;
}

json post_json(uint16_t port, std::string_view target, const json& body) {
  auto r = kestrin::test::request(port, "POST", target, {{"Content-Type", "application/json"}},
                                  body.dump());
  EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  return json::parse(r.body, nullptr, false);
}

// A new session on a small CSV, followed until it ends; its final state.
json run_session(uint16_t port, std::string_view prompt) {
  const std::string boundary = "proxyboundary";
  const std::string form = fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n{1}\r\n--{0}\r\n"
      "Content-Disposition: form-data; name=\"files\"; filename=\"sales.csv\"\r\nContent-Type: "
      "text/csv\r\n\r\ncity,sales\nOslo,4\nRome,2\nOslo,5\n\r\n--{0}--\r\n",
      boundary, prompt);
  auto created =
      kestrin::test::request(port, "POST", "/api/research-sessions",
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, form);
  EXPECT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body, nullptr, false).value("id", "");
  json shown;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(15);
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    shown = json::parse(kestrin::test::request(port, "GET", "/api/research-sessions/" + id).body,
                        nullptr, false);
    if (shown.value("status", "") != "running") break;
  }
  return shown;
}

// The steps' contents of a session, and its last system message, for failure reports.
std::vector<json> step_contents(uint16_t port, const std::string& id) {
  std::vector<json> out;
  auto steps = json::parse(
      kestrin::test::request(port, "GET", "/api/research-sessions/" + id + "/steps").body, nullptr,
      false);
  if (steps.is_array()) {
    for (const auto& s : steps) out.push_back(s["content"]);
  }
  return out;
}

TEST(BehindAProxy, TheStudioKeepsLoopbackToItselfAndReachesANamedProviderThroughTheProxy) {
  kestrin::fakes::FakeProxy proxy;
  Provider provider;
  provider.then(kChart);
  provider.then(kApp);
  provider.then(kDone);

  ShellStartFolders folders;
  kestrin::test::TempDir uv_cache("proxy-uv-cache");
  fs::create_directories(folders.app_data());
  fs::create_directory_symlink(uv_cache.path(), folders.app_data() / "uv-cache");
  std::vector<std::string> env = folders.env();
  for (auto& e : behind(proxy)) env.push_back(std::move(e));
  env.push_back("E2E_KEYRING_PATH=" + (folders.root() / "keyring.json").string());
  env.push_back("HOME=" + (folders.root() / "home").string());
  fs::create_directories(folders.root() / "home");
  std::vector<std::string> args = {"--headless"};
  for (auto& a : ShellStartFolders::args(folders.sidecar())) args.push_back(a);
  HeadlessChild child(args, env, folders.stderr_log().string());
  ASSERT_TRUE(child.started());
  child.send_line(R"({"id":1,"command":"acknowledge_preflight_failures","args":{}})");
  child.skip_startup_events = false;
  const Seen start = read_until(child, "backend:step-complete", "Backend ready");
  ASSERT_TRUE(start.found) << ShellStartFolders::read_file(folders.stderr_log()).substr(0, 20000);
  EXPECT_EQ(proxy.heard_count(), 0u) << heard_list(proxy);

  const json port_answer = command(child, 2, "get_kestrin_http_port");
  ASSERT_TRUE(port_answer["result"].is_number_integer()) << port_answer.dump();
  const auto port = port_answer["result"].get<uint16_t>();
  post_json(port, "/auth/access-token", {{"token", kToken}});
  post_json(port, "/api/ai-provider/save", {{"custom_ai_provider_url", provider.base_url()}});

  // A chart and an app on loopback: the thumbnail, the preview, its screenshot.
  const json first = run_session(port, "Chart the sales and make an app");
  const std::string first_id = first.value("id", "");
  ASSERT_EQ(first.value("status", ""), "done") << json(step_contents(port, first_id)).dump();
  std::set<std::string> kinds;
  for (const auto& t : first["thumbnails"]) kinds.insert(t.value("type", ""));
  EXPECT_TRUE(kinds.contains("screenshot")) << first["thumbnails"].dump().substr(0, 2000);
  EXPECT_GE(first["thumbnails"].size(), 2u) << first["thumbnails"].dump().substr(0, 2000);
  bool app_ran = false;
  for (const auto& c : step_contents(port, first_id)) {
    if (c.value("content_type", "") == "result_flarn_app") {
      app_ran = c.value("status", "") == "success" && c["screenshot"].is_string();
    }
  }
  EXPECT_TRUE(app_ran) << json(step_contents(port, first_id)).dump().substr(0, 20000);
  EXPECT_EQ(proxy.heard_count(), 0u) << heard_list(proxy);

  // The provider by a host name that only the proxy can reach.
  proxy.forward(std::string(kNamedProvider), provider.port());
  const std::string named = fmt::format("http://{}", kNamedProvider);
  post_json(port, "/api/ai-provider/save", {{"custom_ai_provider_url", named}});
  const size_t before = provider.requests().size();
  const json second = run_session(port, "Just finish");
  EXPECT_EQ(second.value("status", ""), "done")
      << json(step_contents(port, second.value("id", ""))).dump();
  EXPECT_GT(provider.requests().size(), before);
  const auto heard = proxy.heard();
  ASSERT_FALSE(heard.empty());
  for (const auto& r : heard) {
    EXPECT_EQ(r.method + " " + r.target, fmt::format("POST {}/api/ai/chat/completions", named));
  }

  child.close_input();
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 0);
}

// The backend alone: it starts, serves HTTP and gRPC on loopback, and the proxy hears nothing.
TEST(BehindAProxy, KestrindStartsAndServesWithEveryProxyVariableSet) {
  kestrin::fakes::FakeProxy proxy;
  kestrin::test::TempDir dir("proxy-kestrind");
  kestrin::test::TempDir uv_cache("proxy-kestrind-uv");
  const fs::path app_data = dir.path() / "data";
  fs::create_directories(app_data);
  fs::create_directory_symlink(uv_cache.path(), app_data / "uv-cache");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const char* p : kestrin::test::kProxyVariables) replaced = replaced || name == p;
    if (!replaced) env.push_back(entry);
  }
  for (auto& e : behind(proxy)) env.push_back(std::move(e));
  ShellStartFolders folders;
  kestrin::test::Running backend(dir.path(),
                                 {"--app-data", app_data.string(), "--grpc-port", "0",
                                  "--sidecar-path", folders.sidecar().string(), "--resources-path",
                                  std::string(KESTRIN_BUILD_DIR) + "/resources"},
                                 {.env = env, .stderr_file = dir.path() / "stderr.txt"});
  ASSERT_NE(backend.port(), 0)
      << kestrin::test::slurp_file(dir.path() / "stderr.txt").substr(0, 20000);
  EXPECT_EQ(kestrin::test::request(backend.port(), "GET", "/health").status, 200);
  constexpr std::string_view kGrpcLine = "grpc listening on 127.0.0.1:";
  std::string out;
  for (int i = 0; i < 500 && out.find(kGrpcLine) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    out = kestrin::test::slurp_file(dir.path() / "running-stdout.txt");
  }
  const size_t at = out.find(kGrpcLine);
  ASSERT_NE(at, std::string::npos) << out;
  {
    // The shell's client, outside the backend's process, with the same variables.
    auto values = kestrin::test::every_proxy(proxy.url());
    values["grpc_proxy"] = proxy.url();
    kestrin::test::ProxyEnvironment shell_env(values);
    kestrin_client::ClientSettings settings;
    settings.token = [&] { return kestrin_client::read_token_file(app_data); };
    kestrin_client::KestrinClient client(settings);
    client.set_backend_grpc_port(
        static_cast<uint16_t>(std::stoi(out.substr(at + kGrpcLine.size()))));
    EXPECT_TRUE(client.is_kestrin_running());
  }
  EXPECT_EQ(proxy.heard_count(), 0u) << heard_list(proxy);
  backend.end(SIGTERM);
}

}  // namespace
}  // namespace vexora_studio::test
