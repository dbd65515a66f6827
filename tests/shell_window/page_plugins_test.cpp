// The page's file and sign-in commands, sent as the page sends them through the bridge of a window
// in this process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "shell_window/window_app.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio::window {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Waits for the page's probe to say that the page has loaded.
void wait_for_page(ProbePipes& probe) {
  for (auto l = probe.line(); l && !l->contains("probe"); l = probe.line()) {
  }
}

// The page's script with `args` as ARGS; its value, or {"error": the probe's}.
json page_script(ProbePipes& probe, const std::string& body, const json& args = nullptr) {
  const json answer = probe.request({{"script", "const ARGS = " + args.dump() + ";\n" + body}});
  return answer.contains("result") ? answer["result"] : json{{"error", answer.value("error", "")}};
}

std::optional<std::string> file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WindowFilesTest, OpenWritesOnlyAsItsOptionsSay) {
  kestrin::test::TempDir documents("window-files");
  // The documents folder is within the files the page may reach; the resolver reads it once.
  ::setenv("XDG_DOCUMENTS_DIR", documents.path().c_str(), 1);
  const fs::path file = documents / "notes.txt";
  const std::string original = "0123456789";
  struct Case {
    json options;
    bool exists;                       // the file holds `original` before
    json answer;                       // {"ok": bytes written} or {"error": text}
    std::optional<std::string> after;  // the file's content afterwards; none: still missing
  };
  const json wrote{{"ok", 2}};
  const json read_only{{"error", "plugin:fs|write failed: the file is not open for writing"}};
  const std::vector<Case> cases = {
      // Writing starts at the beginning and keeps the rest.
      {{{"write", true}}, true, wrote, "ab23456789"},
      {{{"read", true}, {"write", true}}, true, wrote, "ab23456789"},
      {{{"write", true}, {"create", true}}, true, wrote, "ab23456789"},
      {{{"write", true}, {"truncate", true}}, true, wrote, "ab"},
      {{{"write", true}, {"create", true}, {"truncate", true}}, true, wrote, "ab"},
      {{{"append", true}}, true, wrote, "0123456789ab"},
      {{{"write", true}, {"append", true}}, true, wrote, "0123456789ab"},
      {{{"write", true}, {"createNew", true}},
       true,
       {{"error", "plugin:fs|open failed: " + file.string() + " already exists"}},
       original},
      {{{"read", true}}, true, read_only, original},
      {json::object(), true, read_only, original},
      {{{"truncate", true}},
       true,
       {{"error",
         "plugin:fs|open failed: \"truncate\", \"create\" and \"createNew\" need \"write\" or "
         "\"append\""}},
       original},
      {{{"append", true}, {"truncate", true}},
       true,
       {{"error", "plugin:fs|open failed: \"append\" and \"truncate\" exclude each other"}},
       original},
      {{{"write", true}},
       false,
       {{"error", "plugin:fs|open failed: " + file.string() + " does not exist"}},
       std::nullopt},
      {{{"write", true}, {"create", true}}, false, wrote, "ab"},
      {{{"append", true}, {"createNew", true}}, false, wrote, "ab"},
  };
  ProbePipes probe;
  std::vector<std::pair<json, std::optional<std::string>>> seen;
  auto drive = [&] {
    wait_for_page(probe);
    for (const auto& c : cases) {
      std::error_code ec;
      fs::remove(file, ec);
      if (c.exists) std::ofstream(file, std::ios::binary) << original;
      const json answer = page_script(probe, R"(
        const [path, options] = ARGS;
        const invoke = window.__VEXORA__.invoke;
        try {
          const rid = await invoke("plugin:fs|open", {path, options});
          return {ok: await invoke("plugin:fs|write", {rid, data: [97, 98]})};
        } catch (e) {
          return {error: String(e)};
        })",
                                      json::array({file.string(), c.options}));
      seen.emplace_back(answer, file_text(file));
    }
    probe.request({{"close", true}});
  };
  const int code = run_window_app(probe, drive, nullptr, [] {
    std::vector<desktop::Plugin> p;
    p.push_back(desktop::fs_plugin());
    return p;
  }());
  ::unsetenv("XDG_DOCUMENTS_DIR");
  EXPECT_EQ(code, 0);
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].first, cases[i].answer) << cases[i].options.dump();
    EXPECT_EQ(seen[i].second, cases[i].after) << cases[i].options.dump();
  }
}

// A connection to 127.0.0.1:port that sends nothing, as a browser's connection made ahead.
kestrin::platform::UniqueFd idle_connection(uint16_t port) {
  kestrin::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return kestrin::platform::UniqueFd();
  }
  return fd;
}

// Whether the other side closes `fd` without a byte, within a limit no test run comes near.
bool closed_unanswered(const kestrin::platform::UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 60000) <= 0) return false;
  char byte = 0;
  return ::recv(fd.get(), &byte, 1, 0) == 0;
}

TEST(WindowSignInTest, TheRedirectListenerAnswersEveryRequestAndEndsOnlyWithTheRedirect) {
  desktop::OauthSettings settings;
  settings.connection_deadline = std::chrono::milliseconds(300);
  ProbePipes probe;
  json port, urls;
  kestrin::test::HttpReply icon, look, garbage, redirect;
  bool idle_closed = false, gone = false;
  auto drive = [&] {
    wait_for_page(probe);
    port = page_script(probe, R"(
      window.urls = [];
      window.__VEXORA__.listen((name, payload) => {
        if (name === "oauth://url") window.urls.push(payload);
      });
      return await window.__VEXORA__.invoke("plugin:oauth|start",
                                            {config: {response: "<p>Signed in</p>"}});)");
    if (!port.is_number_unsigned()) return (void)probe.request({{"close", true}});
    const auto p = port.get<uint16_t>();
    // A connection that sends nothing holds up no other and is closed at its deadline.
    auto idle = idle_connection(p);
    icon = kestrin::test::request(p, "GET", "/favicon.ico");
    look = kestrin::test::request(p, "GET", "/?state=1");
    garbage = kestrin::test::raw_request(p, "HELLO\r\n\r\n");
    idle_closed = idle.valid() && closed_unanswered(idle);
    redirect = kestrin::test::request(p, "GET", "/callback?code=abc&state=1");
    kestrin::test::eventually([&] {
      urls = page_script(probe, "return window.urls;");
      return urls.is_array() && !urls.empty();
    });
    gone = kestrin::test::eventually([&] { return !idle_connection(p).valid(); });
    probe.request({{"close", true}});
  };
  const int code = run_window_app(probe, drive, nullptr, [&] {
    std::vector<desktop::Plugin> p;
    p.push_back(desktop::oauth_plugin(settings));
    return p;
  }());
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(port.is_number_unsigned()) << port.dump();
  EXPECT_EQ(icon.status, 404);
  EXPECT_EQ(look.status, 404);
  EXPECT_EQ(garbage.status, 400);
  EXPECT_TRUE(idle_closed);
  EXPECT_EQ(redirect.status, 200);
  EXPECT_EQ(redirect.body, "<p>Signed in</p>");
  // The redirect alone reaches the page, and ends the listener.
  EXPECT_EQ(urls, json::array({"http://localhost:" + port.dump() + "/callback?code=abc&state=1"}));
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vexora_studio::window
