// vexora-studio opens its window on the display: the page follows the start, reaches the shell
// through the command bridge, and shows up on the screen.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "migrations/startup.hpp"
#include "shell_desktop/headless_child.hpp"
#include "shell_startup/shell_start.hpp"
#include "support/damaged_db.hpp"
#include "window/window_module.hpp"

namespace vexora_studio::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kStartLimit = std::chrono::seconds(180);

// A window dump of xwd: the header is big-endian; pixels in the header's byte order.
struct Screenshot {
  uint32_t width = 0, height = 0;
  struct Rgb {
    int r, g, b;
  };
  std::vector<Rgb> pixels;

  Rgb at(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }

  static std::optional<Screenshot> parse(const std::string& data) {
    auto be32 = [&](size_t at) {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + at;
      return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
    };
    if (data.size() < 100) return std::nullopt;
    const uint32_t header_size = be32(0), byte_order = be32(28), bpp = be32(44), line = be32(48),
                   red = be32(56), green = be32(60), blue = be32(64), colors = be32(76);
    Screenshot s;
    s.width = be32(16);
    s.height = be32(20);
    if (bpp != 32) return std::nullopt;
    const size_t start = header_size + size_t{colors} * 12;
    if (data.size() < start + size_t{line} * s.height) return std::nullopt;
    auto channel = [](uint32_t pixel, uint32_t mask) {
      int shift = 0;
      while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
      }
      return static_cast<int>((pixel >> shift) & mask);
    };
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < s.width; ++x) {
        const auto* p =
            reinterpret_cast<const unsigned char*>(data.data()) + start + size_t{y} * line + x * 4;
        const uint32_t pixel = byte_order == 0 ? uint32_t{p[0]} | uint32_t{p[1]} << 8 |
                                                     uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24
                                               : uint32_t{p[3]} | uint32_t{p[2]} << 8 |
                                                     uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
        s.pixels.push_back({channel(pixel, red), channel(pixel, green), channel(pixel, blue)});
      }
    }
    return s;
  }
};

bool near(Screenshot::Rgb a, Screenshot::Rgb b) {
  return std::abs(a.r - b.r) <= 6 && std::abs(a.g - b.g) <= 6 && std::abs(a.b - b.b) <= 6;
}

std::string text_of(Screenshot::Rgb c) { return fmt::format("rgb({}, {}, {})", c.r, c.g, c.b); }

// Runs xwd on the window named `title`; its exit status and the dump.
std::pair<int, std::string> capture_window(const std::string& title, const fs::path& out) {
  std::vector<std::string> args = {"xwd", "-silent", "-name", title, "-out", out.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xwd", nullptr, nullptr, argv.data(), environ) != 0) return {-1, ""};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ShellStartFolders::read_file(out)};
}

class ShellWindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<HeadlessChild> start() {
    std::vector<std::string> args = {"--debug-window-probe"};
    for (auto& a : ShellStartFolders::args(folders_.sidecar())) args.push_back(std::move(a));
    std::vector<std::string> env = folders_.env();
    if (data_home_) {
      std::erase_if(env, [](const std::string& e) { return e.starts_with("XDG_DATA_HOME="); });
      env.push_back("XDG_DATA_HOME=" + data_home_->string());
    }
    // WebKit's sandbox and GPU paths do not run in the test containers; the program itself never
    // sets these.
    for (const char* e : {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
                          "WEBKIT_DISABLE_COMPOSITING_MODE=1", "LIBGL_ALWAYS_SOFTWARE=1"}) {
      env.emplace_back(e);
    }
    // The user's documents folder, and an xdg-open that records what it is asked to open.
    fs::create_directories(documents());
    fs::create_directories(folders_.root() / "bin");
    {
      std::ofstream script(folders_.root() / "bin" / "xdg-open");
      script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_file().string() << "'\n";
    }
    fs::permissions(folders_.root() / "bin" / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env.push_back(fmt::format("PATH={}:{}", (folders_.root() / "bin").string(),
                              path != nullptr ? path : "/usr/bin:/bin"));
    env.push_back("XDG_DOCUMENTS_DIR=" + documents().string());
    env.push_back("VEXORA_STUDIO_SIGN_IN_API_BASE=" + sign_in_.base_url());
    return std::make_unique<HeadlessChild>(args, env, folders_.stderr_log().string());
  }

  // Starts the program and waits until its window has loaded the page; none, with the failure
  // added, when it does not.
  std::unique_ptr<HeadlessChild> start_loaded() {
    auto child = start();
    json loaded;
    for (int i = 0; i < 20 && !(loaded.is_object() && loaded.contains("probe")); ++i) {
      loaded = child->json_line(std::chrono::seconds(3));
    }
    if (loaded != json{{"probe", "load-finished"}}) {
      ADD_FAILURE() << loaded.dump() << stderr_text();
      return nullptr;
    }
    return child;
  }

  // Sends one probe request and gives its answer: {"result":…} or {"error":…}.
  json probe(HeadlessChild& child, json request) {
    const int id = ++next_id_;
    request["id"] = id;
    child.send_line(request.dump());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      json line = child.json_line(std::chrono::seconds(20));
      if (line.is_null()) break;
      if (line.is_object() && line.value("id", -1) == id) return line;
    }
    return json{{"error", "no answer from the probe"}};
  }

  // The page's script, an async function body; its value.
  json page(HeadlessChild& child, const std::string& body) {
    json answer = probe(child, {{"script", body}});
    EXPECT_TRUE(answer.contains("result")) << body << " -> " << answer.dump();
    return answer.value("result", json());
  }

  std::string stderr_text() const {
    return ShellStartFolders::read_file(folders_.stderr_log()).substr(0, 20000);
  }

  fs::path documents() const { return folders_.root() / "docs"; }
  fs::path opened_file() const { return folders_.root() / "opened.txt"; }

  // Invokes each call from the page in turn; each answer as {"ok": value} or {"error": text}.
  json invoke_all(HeadlessChild& child, const json& calls) {
    return page(child, fmt::format(R"(
      const out = [];
      for (const [command, args] of {}) {{
        try {{ out.push(({{ok: await window.__VEXORA__.invoke(command, args)}})); }}
        catch (e) {{ out.push({{error: String(e)}}); }}
      }}
      return out;)",
                                   calls.dump()));
  }

  // Answers the dialog the page opened as soon as it shows; the probe's answer.
  json answer_dialog(HeadlessChild& child, const json& answer) {
    json r;
    for (int i = 0; i < 100; ++i) {
      r = probe(child, {{"dialog", answer}});
      if (!r.contains("error")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }

  kestrin::fakes::FakeHttpServer sign_in_{[](const kestrin::fakes::RecordedRequest& r) {
    return kestrin::fakes::FakeReply::with_body(200, "users of " + r.target, "text/plain");
  }};
  ShellStartFolders folders_;
  std::optional<fs::path> data_home_;  // in place of the folders' own XDG_DATA_HOME
  int next_id_ = 0;
};

TEST_F(ShellWindowTest, ThePageFollowsTheStartReachesTheShellAndShowsOnScreen) {
  auto child = start_loaded();
  ASSERT_TRUE(child);

  // A fresh start runs the system checks; the closed loopback addresses fail the network check,
  // so the page offers to go on, as a user would.
  // `unfit`: the steps whose number ("10. ", as the list draws it) does not fit between the
  // list's edge, which clips, and the step's text.
  const std::string state_script = R"(
    const list = document.getElementById("steps");
    const items = [...list.querySelectorAll("li")];
    const unfit = items.map((li, i) => {
      if (!li.firstChild) return null;
      const number = document.createElement("span");
      number.style.cssText = "position: absolute; white-space: pre; font: " +
                             getComputedStyle(li).font;
      number.textContent = `${i + 1}. `;
      document.body.append(number);
      const width = number.getBoundingClientRect().width;
      number.remove();
      const text = document.createRange();
      text.selectNodeContents(li.firstChild);
      const room = text.getClientRects()[0].left - list.getBoundingClientRect().left;
      return room + 0.5 >= width ? null : i + 1;
    }).filter((n) => n !== null);
    return {state: document.getElementById("status").dataset.state,
            status: document.getElementById("status").textContent,
            offered: !document.getElementById("continue").hidden,
            steps: items.map((li) => li.textContent),
            unfit};)";
  json state;
  bool continued = false;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    state = page(*child, state_script);
    if (!state.is_object() || state["state"] != "starting") break;
    if (state["offered"] == true && !continued) {
      page(*child, R"(document.getElementById("continue").click();)");
      continued = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(state.value("state", ""), "ready") << state.dump() << stderr_text();
  EXPECT_TRUE(continued);
  EXPECT_EQ(state["status"], "Backend ready");
  const auto steps = state["steps"].get<std::vector<std::string>>();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "Fresh install");
  // The shared environment's install goes on in the background from "Backend ready" on: only its
  // steps may follow.
  const auto ready_step = std::find(steps.begin(), steps.end(), "Backend ready");
  ASSERT_NE(ready_step, steps.end()) << state.dump();
  for (auto later = ready_step + 1; later != steps.end(); ++later) {
    EXPECT_TRUE(*later == "Downloading dependencies" || *later == "Installing dependencies")
        << *later;
  }
  EXPECT_NE(std::find(steps.begin(), steps.end(), "Preflight checks failed"), steps.end());
  // Every step's number shows in full, two-digit ones included.
  EXPECT_GE(steps.size(), 10u);
  EXPECT_EQ(state["unfit"], json::array()) << state.dump();
  // A fresh install's list grows to some 25 steps: each one, the last included, lies wholly
  // inside the window and inside the list's box, which clips, without scrolling either.
  json hidden = page(*child, R"(
    const list = document.getElementById("steps");
    const added = [];
    while (list.children.length < 25) {
      const li = document.createElement("li");
      li.textContent = "Installing dependencies";
      list.append(li);
      added.push(li);
    }
    const box = list.getBoundingClientRect();
    const out = [...list.children].map((li, i) => {
      const r = li.getBoundingClientRect();
      const shown = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight + 0.5 &&
                    r.right <= innerWidth + 0.5 && r.top >= box.top - 0.5 &&
                    r.bottom <= box.bottom + 0.5 && r.left >= box.left - 0.5 &&
                    r.right <= box.right + 0.5;
      return shown ? null : i + 1;
    }).filter((n) => n !== null);
    added.forEach((li) => li.remove());
    return {out, scrolled: document.scrollingElement.scrollTop, height: innerHeight};)");
  EXPECT_EQ(hidden["out"], json::array()) << hidden.dump();
  EXPECT_EQ(hidden["scrolled"], 0) << hidden.dump();

  // The addresses: HTTP from the command, gRPC from the start's log lines.
  json port = page(*child, R"(return await window.__VEXORA__.invoke("get_kestrin_http_port");)");
  ASSERT_TRUE(port.is_number_integer()) << port.dump();
  json shown;
  for (int i = 0; i < 50; ++i) {
    shown = page(*child, R"(return [document.getElementById("http-address").textContent,
                                    document.getElementById("grpc-address").textContent];)");
    if (shown.is_array() && shown[0] != "–") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(shown[0], fmt::format("http://127.0.0.1:{}", port.get<int>()));
  EXPECT_TRUE(std::regex_match(shown[1].get<std::string>(), std::regex(R"(127\.0\.0\.1:\d+)")))
      << shown.dump();

  // Round trips through the bridge: an answer, a scope refusal, an unknown command.
  EXPECT_EQ(page(*child, R"(return await window.__VEXORA__.invoke("get_device_id");)"),
            ShellStartFolders::read_file(folders_.app_data() / ".device_id"));
  const std::string refusal = R"(
    try { await window.__VEXORA__.invoke(%s); return "carried out"; }
    catch (e) { return String(e); })";
  auto refused = [&](const std::string& call) {
    std::string body = refusal;
    body.replace(body.find("%s"), 2, call);
    return page(*child, body);
  };
  EXPECT_EQ(refused(R"("plugin:fs|write_file", {path: "/etc/passwd"})"),
            "plugin:fs|write_file refused: the path is outside the allowed scope");
  EXPECT_EQ(refused(R"("plugin:fs|mkdir", {path: "/tmp/x"})"),
            "plugin:fs|mkdir not allowed: it is not granted to the user interface");
  EXPECT_EQ(refused(R"("no_such_command")"), "Command no_such_command not found");

  // The policy admits the app's own files and 127.0.0.1 alone: another address and an inline
  // script are refused by the page itself.
  json policy = page(*child, R"(
    const seen = [];
    document.addEventListener("securitypolicyviolation", (e) => seen.push(e.effectiveDirective));
    let outside = "fetched";
    try { await fetch("http://localhost:9/"); } catch (e) { outside = "refused"; }
    const s = document.createElement("script");
    s.textContent = "window.inlineRan = true;";
    document.head.append(s);
    await new Promise((r) => setTimeout(r, 200));
    return {outside, seen, inline: window.inlineRan === true};)");
  EXPECT_EQ(policy["outside"], "refused");
  EXPECT_EQ(policy["inline"], false);
  const auto seen = policy["seen"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "connect-src"), seen.end()) << policy.dump();

  // On screen: the configured size, the header band with the title's text, the green state.
  auto [status, dump] = capture_window("Vexora Studio", folders_.root() / "window.xwd");
  ASSERT_EQ(status, 0);
  auto shot = Screenshot::parse(dump);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 1280u);
  EXPECT_EQ(shot->height, 720u);
  const Screenshot::Rgb band{29, 41, 81}, white{255, 255, 255}, ready{47, 133, 90},
      background{244, 245, 248};
  EXPECT_TRUE(near(shot->at(8, 8), band)) << text_of(shot->at(8, 8));
  EXPECT_TRUE(near(shot->at(1270, 90), band)) << text_of(shot->at(1270, 90));
  EXPECT_TRUE(near(shot->at(1200, 400), background)) << text_of(shot->at(1200, 400));
  EXPECT_TRUE(near(shot->at(36, 124), ready)) << text_of(shot->at(36, 124));
  size_t text_pixels = 0, band_pixels = 0;
  for (uint32_t y = 20; y < 76; ++y) {
    for (uint32_t x = 32; x < 340; ++x) {
      if (near(shot->at(x, y), white)) ++text_pixels;
      if (near(shot->at(x, y), band)) ++band_pixels;
    }
  }
  // Letters: a good share of white strokes on the band, neither empty nor a white block.
  EXPECT_GT(text_pixels, 800u);
  EXPECT_GT(band_pixels, text_pixels);

  // The granted commands from the page, each checked against what GTK, the files and the
  // recording xdg-open show afterwards.
  const std::string written = (documents() / "from-page.txt").string();
  const std::string outside = (folders_.root() / "outside.txt").string();
  const std::string icon = std::string(KESTRIN_BUILD_DIR) + "/resources/icons/32x32.png";
  struct Case {
    std::string command;
    json args;
    json expected;  // {"ok": value} or {"error": text}
  };
  std::vector<Case> cases = {
      {"plugin:window|set_title", {{"value", "Vexora Studio (page)"}}, {{"ok", nullptr}}},
      {"plugin:window|title", json::object(), {{"ok", "Vexora Studio (page)"}}},
      {"plugin:window|inner_size", json::object(), {{"ok", {{"width", 1280}, {"height", 720}}}}},
      {"plugin:window|is_resizable", json::object(), {{"ok", true}}},
      {"plugin:window|is_maximized", json::object(), {{"ok", false}}},
      {"plugin:window|get_all_windows", json::object(), {{"ok", {"main"}}}},
      {"plugin:window|scale_factor", json::object(), {{"ok", 1.0}}},
      {"plugin:window|title",
       {{"label", "settings"}},
       {{"error", "plugin:window|title: window not found"}}},
      {"plugin:window|activity_name",
       json::object(),
       {{"error", "plugin:window|activity_name is not available on this platform"}}},
      {"plugin:window|set_size",
       {{"value", 1}},
       {{"error", "plugin:window|set_size not allowed: it is not granted to the user interface"}}},
      {"plugin:webview|set_webview_zoom", {{"value", 1.5}}, {{"ok", nullptr}}},
      {"plugin:webview|webview_size", json::object(), {{"ok", {{"width", 1280}, {"height", 720}}}}},
      {"plugin:clipboard-manager|write_text",
       {{"text", "copied from the page"}},
       {{"ok", nullptr}}},
      {"plugin:path|join", {{"paths", {"/a", "b", "../c"}}}, {{"ok", "/a/c"}}},
      {"plugin:path|resolve_directory", {{"directory", 6}}, {{"ok", documents().string()}}},
      {"plugin:fs|write_file",
       {{"path", written}, {"data", "written by the page"}},
       {{"ok", nullptr}}},
      {"plugin:fs|write_file",
       {{"path", outside}, {"data", "x"}},
       {{"error", "plugin:fs|write_file refused: the path is outside the allowed scope"}}},
      {"plugin:opener|open_url", {{"url", "https://example.com/help"}}, {{"ok", nullptr}}},
      {"plugin:opener|open_url",
       {{"url", "file:///etc/passwd"}},
       {{"error", "plugin:opener|open_url refused: the address is outside the allowed scope"}}},
      {"plugin:shell|open", {{"path", "mailto:help@example.com"}}, {{"ok", nullptr}}},
      {"plugin:app|supports_multiple_windows", json::object(), {{"ok", false}}},
  };
  // No tray host runs beside the virtual display: every tray command says so, whatever it names.
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, json>>{{"new", {{"options", {{"id", "main"}}}}},
                                                 {"get_by_id", {{"id", "main"}}},
                                                 {"set_title", {{"rid", 999999}, {"title", "x"}}},
                                                 {"remove_by_id", {{"id", "main"}}}}) {
    cases.push_back({"plugin:tray|" + command,
                     args,
                     {{"error", fmt::format("plugin:tray|{} cannot be carried out: no system tray "
                                            "host runs on the session bus",
                                            command)}}});
  }
  json calls = json::array();
  for (const auto& c : cases) calls.push_back({c.command, c.args});
  const json answers = invoke_all(*child, calls);
  ASSERT_EQ(answers.size(), cases.size()) << answers.dump();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i], cases[i].expected) << cases[i].command << " " << cases[i].args.dump();
  }
  const json seen_by_gtk = probe(*child, {{"inspect", true}}).value("result", json());
  EXPECT_EQ(seen_by_gtk["title"], "Vexora Studio (page)");
  EXPECT_EQ(seen_by_gtk["width"], 1280);
  EXPECT_EQ(seen_by_gtk["height"], 720);
  EXPECT_EQ(seen_by_gtk["clipboard"], "copied from the page");
  EXPECT_EQ(seen_by_gtk["zoom"], 1.5);
  // The bundle icons of the configuration that the resources folder holds.
  EXPECT_EQ(seen_by_gtk["icons"], json({{32, 32}, {128, 128}, {256, 256}})) << seen_by_gtk.dump();
  EXPECT_EQ(ShellStartFolders::read_file(written), "written by the page");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(ShellStartFolders::read_file(opened_file()),
            "https://example.com/help\nmailto:help@example.com\n");

  // A menu the page builds becomes the window's menu bar, whose item can be chosen.
  EXPECT_EQ(page(*child, R"(
    const invoke = window.__VEXORA__.invoke;
    const [item] = await invoke("plugin:menu|new", {kind: "MenuItem",
                                                    options: {id: "export", text: "Export"}});
    const [file] = await invoke("plugin:menu|new", {kind: "Submenu",
                                                    options: {text: "File", items: [[item]]}});
    const [bar] = await invoke("plugin:menu|new", {kind: "Menu", options: {items: [[file]]}});
    return await invoke("plugin:menu|set_as_app_menu", {rid: bar});)"),
            json(nullptr));
  EXPECT_EQ(probe(*child, {{"menu", "export"}}).value("result", json("none")), json(nullptr));

  // An image decoded by the window's decoder.
  json image =
      invoke_all(*child, json::array({json::array({"plugin:image|from_path", {{"path", icon}}})}));
  ASSERT_TRUE(image[0].contains("ok")) << image.dump();
  EXPECT_EQ(
      invoke_all(*child,
                 json::array({json::array({"plugin:image|size", {{"rid", image[0]["ok"]}}})})),
      json::array({{{"ok", {{"width", 32}, {"height", 32}}}}}));

  // HTTP from the page reaches the sign-in provider's user-management API, and nothing else.
  const std::string fetch_script = R"(
    const text = (bytes) => String.fromCharCode(...bytes);
    const fetchText = async (url) => {
      try {
        const rid = await window.__VEXORA__.invoke("plugin:http|fetch",
                                                   {clientConfig: {method: "GET", url}});
        const head = await window.__VEXORA__.invoke("plugin:http|fetch_send", {rid});
        const body = await window.__VEXORA__.invoke("plugin:http|fetch_read_body",
                                                    {rid: head.rid});
        return {status: head.status, body: text(body)};
      } catch (e) { return {error: String(e)}; }
    };
    return [await fetchText(%s + "/user_management/users?page=2"),
            await fetchText(%s + "/admin")];)";
  std::string fetch_body = fetch_script;
  const std::string base = json(sign_in_.base_url()).dump();
  fetch_body.replace(fetch_body.find("%s"), 2, base);
  fetch_body.replace(fetch_body.find("%s"), 2, base);
  EXPECT_EQ(
      page(*child, fetch_body),
      json::array(
          {{{"status", 200}, {"body", "users of /user_management/users?page=2"}},
           {{"error", "plugin:http|fetch refused: the address is outside the allowed scope"}}}));
  EXPECT_EQ(sign_in_.request_count(), 1u);

  // Dialogs wait for the user; the probe answers them as the user would.
  const std::string open_dialog = R"(
    window.dialogAnswer = window.__VEXORA__.invoke(%s)
        .then((v) => ({ok: v}), (e) => ({error: String(e)}));
    return null;)";
  auto dialog_case = [&](const std::string& call, const json& answer) {
    std::string body = open_dialog;
    body.replace(body.find("%s"), 2, call);
    page(*child, body);
    EXPECT_EQ(answer_dialog(*child, answer).value("result", json("none")), json(nullptr));
    return page(*child, "return await window.dialogAnswer;");
  };
  EXPECT_EQ(dialog_case(R"("plugin:dialog|open", {options: {title: "Pick a file"}})",
                        {{"path", written}}),
            (json{{"ok", written}}));
  EXPECT_EQ(
      dialog_case(R"("plugin:dialog|save", {options: {defaultPath: "out.csv"}})", json::object()),
      (json{{"ok", nullptr}}));
  EXPECT_EQ(dialog_case(R"("plugin:dialog|message", {message: "Go on?", buttons: "YesNo"})",
                        {{"button", "Yes"}}),
            (json{{"ok", "Yes"}}));
  EXPECT_NE(probe(*child, {{"dialog", json::object()}}).value("error", ""), "");
  // A file the user picks outside the files' scope is the page's to write from then on; the one
  // beside it stays out.
  const std::string picked = (folders_.root() / "picked.txt").string();
  const std::string beside = (folders_.root() / "beside.txt").string();
  { std::ofstream(picked) << "p"; }
  EXPECT_EQ(
      dialog_case(R"("plugin:dialog|open", {options: {title: "Pick a file"}})", {{"path", picked}}),
      (json{{"ok", picked}}));
  EXPECT_EQ(
      invoke_all(
          *child,
          json::array({json::array({"plugin:fs|write_file",
                                    {{"path", picked}, {"data", "chosen by the user"}}}),
                       json::array({"plugin:fs|write_file", {{"path", beside}, {"data", "x"}}})})),
      json::array(
          {{{"ok", nullptr}},
           {{"error", "plugin:fs|write_file refused: the path is outside the allowed scope"}}}));
  EXPECT_EQ(ShellStartFolders::read_file(picked), "chosen by the user");
  EXPECT_FALSE(fs::exists(beside));

  // A restart from the page starts the program afresh in the same process: its window loads
  // its page again.
  page(*child, R"(window.__VEXORA__.invoke("plugin:process|restart"); return null;)");
  json reloaded;
  for (int i = 0; i < 40 && reloaded != json{{"probe", "load-finished"}}; ++i) {
    reloaded = child->json_line(std::chrono::seconds(3));
  }
  ASSERT_EQ(reloaded, (json{{"probe", "load-finished"}})) << stderr_text();
  EXPECT_EQ(page(*child, R"(return await window.__VEXORA__.invoke("plugin:window|title");)"),
            "Vexora Studio");

  // Closing the window ends the program as the end of input does without one.
  EXPECT_EQ(probe(*child, {{"close", true}}).value("result", json("none")), json(nullptr));
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0) << stderr_text();
}

// A library found damaged or missing at the start: its sentence stands once, in the notice above
// the steps, wrapped inside the window however long its paths are, and the status says what the
// sentence says: a repair only where rows were carried.
TEST_F(ShellWindowTest, ADamagedLibraryIsToldOnceInTheNoticeAndTheStatusSaysWhatCameOfIt) {
  struct Case {
    std::string name;
    // Makes the data folder's library as the case finds it.
    std::function<void(const fs::path& database)> make;
    std::string told;  // a part of the notice's sentence
    std::string status;
  };
  const auto with_a_project = [](const fs::path& database) {
    fs::create_directories(database.parent_path().parent_path() / "projects" /
                           "0b6c1f4e-8f5a-4c1e-9a51-4f1d2b7c9e10");
  };
  const Case cases[] = {
      {"an index lost: every row reads",
       [](const fs::path& database) {
         ASSERT_TRUE(kestrin::db::run_global_migrations(database).has_value());
         kestrin::test::damage_table_page(database, "sqlite_autoindex_kestrin_schema_migrations_1");
       },
       "carried into a new one", "Backend ready — library repaired"},
      {"a table's page lost",
       [](const fs::path& database) {
         ASSERT_TRUE(kestrin::db::run_global_migrations(database).has_value());
         kestrin::test::damage_table_page(database, "research_projects");
       },
       "what stood on the unreadable pages could not be read",
       "Backend ready — library repaired in part"},
      {"nothing reads",
       [](const fs::path& database) {
         fs::create_directories(database.parent_path());
         std::ofstream(database, std::ios::binary) << std::string(8192, '\xff');
       },
       "a new, empty one was made in its place",
       "Backend ready — library replaced by an empty one"},
      {"an empty file beside a project",
       [&](const fs::path& database) {
         with_a_project(database);
         fs::create_directories(database.parent_path());
         std::ofstream(database, std::ios::binary).flush();
       },
       "was empty although the data folder holds 1 project",
       "Backend ready — library lost; projects listed again"},
      {"no file beside a project", with_a_project,
       "was missing although the data folder holds 1 project",
       "Backend ready — library missing; a new one was made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A data folder whose paths are wider than the window.
    data_home_ = folders_.root() / c.name /
                 "a-data-folder-whose-name-alone-takes-up-a-good-part-of-a-line-and-then-some-more";
    const fs::path database = *data_home_ / "com.vexora.studio" / "databases" / "vexora_studio.db";
    c.make(database);

    auto child = start_loaded();
    ASSERT_TRUE(child);
    // `overflowing`: the texts (notice, status, steps) that reach past their own box or the
    // window; `hidden`: the steps that do not lie wholly inside the list's box, which clips.
    const std::string state_script = R"(
      const notice = document.getElementById("notice");
      const status = document.getElementById("status");
      const list = document.getElementById("steps");
      const items = [...list.querySelectorAll("li")];
      const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 &&
                                 r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
      const window_box = {left: 0, top: 0, right: innerWidth, bottom: innerHeight};
      const overflowing = [notice, status, ...items].filter((el) => {
        if (el.hidden || !el.firstChild) return false;
        const box = el.getBoundingClientRect();
        const text = document.createRange();
        text.selectNodeContents(el);
        return [...text.getClientRects()].some((r) => !inside(r, box) || !inside(r, window_box));
      }).map((el) => el.id || el.textContent);
      const hidden = items.filter((li) => !inside(li.getBoundingClientRect(),
                                                  list.getBoundingClientRect()))
                          .map((li) => li.textContent);
      return {state: status.dataset.state, status: status.textContent,
              offered: !document.getElementById("continue").hidden,
              notice: notice.hidden ? null : notice.textContent,
              steps: items.map((li) => li.textContent), overflowing, hidden,
              events: await window.__VEXORA__.invoke("get_startup_events")};)";
    json state;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      state = page(*child, state_script);
      if (!state.is_object() || state["state"] != "starting") break;
      if (state["offered"] == true) page(*child, R"(document.getElementById("continue").click();)");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(state.value("state", ""), "ready") << state.dump() << stderr_text();
    std::string sentence;
    for (const auto& e : state["events"]) {
      if (e[0] == "backend:database-damaged") sentence = e[1].get<std::string>();
    }
    ASSERT_TRUE(sentence.starts_with("The database " + database.string() + " was "))
        << state.dump();
    EXPECT_NE(sentence.find(c.told), std::string::npos) << sentence;
    EXPECT_EQ(state["notice"], sentence);
    const auto steps = state["steps"].get<std::vector<std::string>>();
    EXPECT_EQ(std::find(steps.begin(), steps.end(), sentence), steps.end()) << state.dump();
    EXPECT_NE(std::find(steps.begin(), steps.end(), "Backend ready"), steps.end()) << state.dump();
    EXPECT_EQ(state["status"], c.status) << sentence;
    EXPECT_EQ(state["overflowing"], json::array()) << state.dump();
    EXPECT_EQ(state["hidden"], json::array()) << state.dump();
    EXPECT_EQ(probe(*child, {{"close", true}}).value("result", json("none")), json(nullptr));
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0) << stderr_text();
  }
}

// A stop signal ends the program with its window, cleanly (the backend's address file goes), and
// says which signal it was; a closing terminal's SIGHUP counts as SIGTERM.
TEST_F(ShellWindowTest, AStopSignalEndsTheProgramWithItsWindowSayingWhy) {
  const std::pair<int, std::string> cases[] = {
      {SIGTERM, "vexora-studio: signal 15 (SIGTERM) received; stopping.\n"},
      {SIGINT, "vexora-studio: signal 2 (SIGINT) received; stopping.\n"},
      {SIGHUP, "vexora-studio: signal 1 (SIGHUP) received; stopping.\n"},
  };
  for (const auto& [signal, said] : cases) {
    SCOPED_TRACE(said);
    auto child = start_loaded();
    ASSERT_TRUE(child);
    const fs::path address_file = folders_.app_data() / ".http-address";
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!fs::exists(address_file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(address_file)) << stderr_text();
    ::kill(child->pid(), signal);
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0) << stderr_text();
    const std::string err = ShellStartFolders::read_file(folders_.stderr_log());
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find("received; stopping."), err.rfind("received; stopping.")) << err;
    EXPECT_FALSE(fs::exists(address_file));
  }
}

// The libraries of the window that a process has mapped.
std::vector<std::string> window_libraries_mapped(pid_t pid) {
  std::vector<std::string> found;
  const std::string maps = ShellStartFolders::read_file(fmt::format("/proc/{}/maps", pid));
  for (const char* library : {"libvexora-window.so", "libwebkit2gtk-4.1.so", "libgtk-3.so"}) {
    if (maps.find(library) != std::string::npos) found.emplace_back(library);
  }
  return found;
}

TEST_F(ShellWindowTest, WithoutAWindowTheWindowsLibrariesStayUnloaded) {
  // Run headless on a display, and with no display named.
  const std::vector<std::vector<std::string>> cases = {{"--headless"}, {}};
  for (const auto& extra : cases) {
    std::vector<std::string> args = extra;
    for (auto& a : ShellStartFolders::args(folders_.sidecar())) args.push_back(std::move(a));
    std::vector<std::string> env = folders_.env();
    if (extra.empty()) {
      env.emplace_back("DISPLAY=");
      env.emplace_back("WAYLAND_DISPLAY=");
    }
    HeadlessChild child(args, env, folders_.stderr_log().string());
    ASSERT_TRUE(child.started());
    child.skip_startup_events = false;
    // The first event comes once the front end runs.
    json first = child.json_line(std::chrono::seconds(60));
    ASSERT_TRUE(first.is_object() && first.contains("event")) << first.dump() << stderr_text();
    EXPECT_EQ(window_libraries_mapped(child.pid()), std::vector<std::string>{})
        << (extra.empty() ? "no display" : "--headless");
    child.close_input();
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << stderr_text();
  }
}

TEST_F(ShellWindowTest, WithoutItsModuleAWantedWindowFailsTheStartSayingWhy) {
  // The program alone in a folder: its window's module is not beside it.
  const fs::path alone = folders_.root() / "alone";
  fs::create_directories(alone);
  std::error_code ec;
  fs::create_hard_link(std::string(KESTRIN_BIN_DIR) + "/vexora-studio", alone / "vexora-studio",
                       ec);
  if (ec) fs::copy_file(std::string(KESTRIN_BIN_DIR) + "/vexora-studio", alone / "vexora-studio");
  std::vector<std::string> args;
  for (auto& a : ShellStartFolders::args(folders_.sidecar())) args.push_back(std::move(a));
  HeadlessChild child(args, folders_.env(), folders_.stderr_log().string(),
                      (alone / "vexora-studio").string());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 1);
  EXPECT_EQ(stderr_text(),
            fmt::format("vexora-studio: the window cannot open because its library could not be "
                        "loaded ({}: cannot open shared object file: No such file or directory); "
                        "start with --headless to run without it\n",
                        (alone / "libvexora-window.so").string()));
}

// A module beside the program that another version of it left (an update that replaced the
// program alone, a copy of an older installation) is refused in one sentence before its file is
// opened: the window does not open and the program ends.
TEST_F(ShellWindowTest, AModuleOfAnotherVersionIsRefusedWithoutBeingOpened) {
  const fs::path built = fs::path(KESTRIN_BIN_DIR) / "libvexora-window.so";
  const std::string module = ShellStartFolders::read_file(built);
  const window::WindowModuleTag ours = window::window_module_tag();
  const size_t tag_at =
      module.find(std::string_view(reinterpret_cast<const char*>(&ours), sizeof ours));
  ASSERT_NE(tag_at, std::string::npos);
  const std::string reinstall =
      "so it is not loaded; install the program again, or start with --headless to run without a "
      "window";
  struct Case {
    std::string name;
    std::function<void(const fs::path& module)> make;
    std::string said;  // what follows "the window's module {file} "
  };
  const Case cases[] = {
      {"an earlier version",
       [&](const fs::path& to) {
         std::string other = module;
         window::WindowModuleTag theirs = ours;
         std::fill(std::begin(theirs.program_version), std::end(theirs.program_version), '\0');
         std::string_view("0.0.96").copy(theirs.program_version, 6);
         other.replace(tag_at, sizeof theirs,
                       std::string_view(reinterpret_cast<const char*>(&theirs), sizeof theirs));
         std::ofstream(to, std::ios::binary) << other;
       },
       "belongs to version 0.0.96 of the program, not to this version 0.0.97, " + reinstall},
      {"a version that does not say which",
       [&](const fs::path& to) {
         const std::string command =
             fmt::format("objcopy --remove-section={} '{}' '{}'", window::kWindowModuleTagSection,
                         built.string(), to.string());
         ASSERT_EQ(std::system(command.c_str()), 0) << command;
       },
       "does not say which version of the program it belongs to, " + reinstall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = folders_.root() / "installed";
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::error_code ec;
    fs::create_hard_link(std::string(KESTRIN_BIN_DIR) + "/vexora-studio", folder / "vexora-studio",
                         ec);
    if (ec)
      fs::copy_file(std::string(KESTRIN_BIN_DIR) + "/vexora-studio", folder / "vexora-studio");
    c.make(folder / "libvexora-window.so");
    std::vector<std::string> args;
    for (auto& a : ShellStartFolders::args(folders_.sidecar())) args.push_back(std::move(a));
    HeadlessChild child(args, folders_.env(), folders_.stderr_log().string(),
                        (folder / "vexora-studio").string());
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 1);
    EXPECT_EQ(stderr_text(), fmt::format("vexora-studio: the window's module {} {}\n",
                                         (folder / "libvexora-window.so").string(), c.said));
  }
}

}  // namespace
}  // namespace vexora_studio::test
