// The command bridge and the framework's application, in process.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "desktop/app.hpp"
#include "desktop/modules.hpp"
#include "desktop/plugins.hpp"
#include "desktop/updater.hpp"
#include "fakes/fake_file_manager.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_update_server.hpp"
#include "platform/file.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio::desktop {
namespace {

using nlohmann::json;

class RecordingFrontEnd : public FrontEnd {
 public:
  void deliver_event(std::string_view name, const json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), payload);
  }
  // Dialogs answer `dialog_answer` once it is set, as the user who chose it would.
  std::expected<json, std::string> carry_out(std::string_view module, std::string_view command,
                                             const json& args, std::stop_token stop) override {
    {
      std::lock_guard lock(mu);
      carried.emplace_back(fmt::format("{}|{}", module, command), args);
      if (module == "dialog" && dialog_answer) return *dialog_answer;
    }
    return FrontEnd::carry_out(module, command, args, std::move(stop));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  std::optional<json> dialog_answer;                  // guarded by mu
  std::vector<std::pair<std::string, json>> carried;  // guarded by mu: what was carried out
};

// A plug-in command that tells whether its scope admits the call's "path" or "url".
Command scope_probe() {
  return Command{
      CommandRun::AtOnce, [](CommandCall& c) -> CommandResult {
        if (c.scope == nullptr) return std::unexpected(std::string("no scope"));
        if (c.args.contains("path")) {
          return json(c.scope->allows_path(c.args["path"].get<std::string>(), c.app.path()));
        }
        return json(c.scope->allows_url(c.args["url"].get<std::string>()));
      }};
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The resolver reads these once, when the application is built.
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (tmp_ / "docs").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    ::unsetenv("XDG_DOWNLOAD_DIR");
    ::unsetenv("XDG_DESKTOP_DIR");
    // No command reaches the session bus of whoever runs the tests.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp_ / "no-bus").string()).c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    if (saved_bus_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ::unsetenv("XDG_DOCUMENTS_DIR");
    ::unsetenv("XDG_DATA_HOME");
  }

  App build(CommandRegistry commands = {}) {
    Builder b;
    for (auto& p : core_plugins()) b.plugin(std::move(p));
    Plugin fs{"fs", {}, nullptr};
    fs.commands["write_file"] = scope_probe();
    fs.commands["read_file"] = scope_probe();
    fs.commands["mkdir"] = scope_probe();
    Plugin opener{"opener", {}, nullptr};
    opener.commands["open_path"] = scope_probe();
    opener.commands["open_url"] = scope_probe();
    Plugin http{"http", {}, nullptr};
    http.commands["fetch"] = scope_probe();
    b.plugin(std::move(fs)).plugin(std::move(opener)).plugin(std::move(http));
    b.plugin(named_plugin("updater"));
    b.invoke_handler(std::move(commands));
    auto app = b.build(app_config::create_generated_context({}), {}, front_);
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
  }

  static CommandResult call(AppHandle app, Invocation inv) {
    std::promise<CommandResult> done;
    auto f = done.get_future();
    app.invoke(std::move(inv), [&](CommandResult r) { done.set_value(std::move(r)); });
    return f.get();
  }

  kestrin::test::TempDir tmp_{"shell-bridge"};
  std::optional<std::string> saved_home_ =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  std::optional<std::string> saved_bus_ =
      std::getenv("DBUS_SESSION_BUS_ADDRESS")
          ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
          : std::nullopt;
  std::shared_ptr<RecordingFrontEnd> front_ = std::make_shared<RecordingFrontEnd>();
};

TEST_F(BridgeTest, GrantedCommandsRunOnlyForTheMainWindowAndLocalPages) {
  App app = build();
  auto h = app.handle();
  EXPECT_EQ(call(h, {"plugin:app|version"}), json("0.0.97"));
  auto other = call(h, {"plugin:app|version", json::object(), "settings"});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "plugin:app|version not allowed on window \"settings\"");
  auto remote = call(h, {"plugin:app|version", json::object(), "main", false});
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error(), "plugin:app|version not allowed on window \"main\" from a remote page");
  // A plug-in may carry a command that is not granted: it is still refused.
  auto mkdir = call(h, {"plugin:fs|mkdir", {{"path", "/tmp"}}});
  ASSERT_FALSE(mkdir.has_value());
  EXPECT_EQ(mkdir.error(), "plugin:fs|mkdir not allowed: it is not granted to the user interface");
  for (const char* odd : {"plugin:", "plugin:|x", "plugin:app|", "plugin:app"}) {
    auto r = call(h, {odd});
    ASSERT_FALSE(r.has_value()) << odd;
    EXPECT_EQ(r.error(), fmt::format("Command {} not found", odd));
  }
}

TEST_F(BridgeTest, ScopesLimitPathsAndAddressesOfGrantedCommands) {
  std::filesystem::create_directories(tmp_ / "home");
  App app = build();
  auto h = app.handle();
  const std::string home = (tmp_ / "home").string();
  const std::string docs = (tmp_ / "docs").string();
  const std::string logs = (tmp_ / "data" / "com.vexora.studio" / "logs").string();
  struct Case {
    std::string command;
    json args;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"plugin:fs|write_file", {{"path", docs + "/report.csv"}}, true},
      {"plugin:fs|write_file", {{"path", home + "/Downloads/a/b.txt"}}, true},
      {"plugin:fs|write_file", {{"path", "/etc/passwd"}}, false},
      {"plugin:fs|write_file", {{"path", home + "/../outside.txt"}}, false},
      {"plugin:fs|write_file", {{"path", docs + "/../../x"}}, false},
      {"plugin:fs|write_file", {{"path", "relative.txt"}}, false},
      {"plugin:fs|write_file", {{"path", home + "x/y"}}, false},
      {"plugin:fs|read_file", {{"path", "/etc/hostname"}}, true},
      {"plugin:opener|open_path", {{"path", logs + "/Vexora Studio.log"}}, true},
      {"plugin:opener|open_path", {{"path", logs + "/other.log"}}, false},
      {"plugin:opener|open_path", {{"path", home + "/notes.txt"}}, true},
      {"plugin:opener|open_url", {{"url", "mailto:someone@example.com"}}, true},
      {"plugin:opener|open_url", {{"url", "tel:+123"}}, true},
      {"plugin:opener|open_url", {{"url", "http://example.com/"}}, true},
      {"plugin:opener|open_url", {{"url", "HTTPS://example.com/"}}, true},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, false},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, false},
      {"plugin:opener|open_url", {{"url", "https://example.com/a b"}}, false},
      {"plugin:http|fetch",
       {{"url", "https://api.signin.vexora.cloud/user_management/users/1"}},
       true},
      {"plugin:http|fetch", {{"url", "https://api.signin.vexora.cloud/admin"}}, false},
      {"plugin:http|fetch",
       {{"url", "https://api.signin.vexora.cloud/user_management/../admin"}},
       false},
      {"plugin:http|fetch",
       {{"url", "https://api.signin.vexora.cloud.evil.io/user_management/x"}},
       false},
      {"plugin:http|fetch", {{"url", "https://example.com/"}}, false},
      {"plugin:fs|write_file", {{"path", 7}}, false},
      {"plugin:opener|open_url", {{"url", nullptr}}, false},
  };
  // An admitted call reaches the command, which sees its scope admit it too; the bridge refuses
  // any other before the command runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = call(h, {c.command, c.args});
    if (c.allowed) {
      EXPECT_EQ(r, json(true));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.command + " refused: the ")) << r.error();
      EXPECT_TRUE(r.error().ends_with(" is outside the allowed scope")) << r.error();
    }
  }
}

TEST_F(BridgeTest, ShellCommandsAnswerAtOnceOrAsTasksThatStopWithTheApplication) {
  CommandRegistry commands;
  ASSERT_TRUE(commands.add("echo", CommandRun::AtOnce,
                           [](CommandCall& c) -> CommandResult { return c.args; }));
  EXPECT_FALSE(commands.add("echo", CommandRun::Task,
                            [](CommandCall&) -> CommandResult { return json("second"); }));
  ASSERT_TRUE(commands.add("slow", CommandRun::Task, [](CommandCall& c) -> CommandResult {
    while (!c.stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return json("stopped");
  }));
  ASSERT_TRUE(commands.add("throws", CommandRun::Task, [](CommandCall&) -> CommandResult {
    throw std::runtime_error("boom");
  }));
  App app = build(std::move(commands));
  auto h = app.handle();
  EXPECT_EQ(call(h, {"echo", {{"a", 1}}}), (json{{"a", 1}}));
  EXPECT_EQ(call(h, {"throws"}),
            CommandResult(std::unexpected(std::string("command failed: boom"))));
  // The shell's own commands need no grant, from whichever window, but only a page of the
  // application's own assets reaches them.
  EXPECT_EQ(call(h, {"echo", json::object(), "other"}), json::object());
  EXPECT_EQ(call(h, {"echo", json::object(), "main", false}),
            CommandResult(std::unexpected(std::string("echo not allowed from a remote page"))));

  std::promise<CommandResult> slow;
  auto slow_result = slow.get_future();
  h.invoke({"slow"}, [&](CommandResult r) { slow.set_value(std::move(r)); });
  EXPECT_EQ(slow_result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  int code = app.run([](AppHandle&) {}, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slow_result.get(), json("stopped"));
  // Once the application has ended, tasks are refused.
  auto late = call(h, {"slow"});
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().find("could not start"), std::string::npos);
}

TEST_F(BridgeTest, EventsNamesPluginsAndTheUpdater) {
  App app = build();
  auto h = app.handle();
  ASSERT_TRUE(h.emit("backend:step-complete", "Fresh install \"quoted\"\n").has_value());
  auto bad = h.emit("backend step", nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("Event name must include only"), std::string::npos);
  {
    std::lock_guard lock(front_->mu);
    ASSERT_EQ(front_->events.size(), 1u);
    EXPECT_EQ(front_->events[0].second, json("Fresh install \"quoted\"\n"));
  }
  auto updater = h.updater();
  ASSERT_FALSE(updater.has_value());
  EXPECT_EQ(updater.error().kind, UpdaterError::Kind::EmptyEndpoints);

  Builder twice;
  twice.plugin(named_plugin("fs")).plugin(named_plugin("fs"));
  auto refused = twice.build(app_config::create_generated_context({}), {}, front_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "plug-in fs is registered twice");

  int ready = 0, exits = 0;
  Builder failing;
  failing.setup([](AppHandle&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no folder"));
  });
  auto failed = failing.build(app_config::create_generated_context({}), {}, front_);
  ASSERT_TRUE(failed.has_value());
  bool looped = false;
  EXPECT_EQ(failed->run([&](AppHandle&) { looped = true; },
                        [&](AppHandle&, const RunEvent& e) -> std::optional<int> {
                          if (e.kind == RunEventKind::Ready) ++ready;
                          if (e.kind == RunEventKind::Exit) ++exits;
                          return std::nullopt;
                        }),
            101);
  EXPECT_FALSE(looped);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(exits, 0);
}

TEST_F(BridgeTest, PathsFollowTheUsersFoldersAndTheGivenSidecarAndResourceFolders) {
  const PathResolver given("com.vexora.studio", {"/opt/sidecars", "/opt/resources"});
  EXPECT_EQ(given.app_data_dir(), tmp_ / "data" / "com.vexora.studio");
  EXPECT_EQ(given.app_log_dir(), tmp_ / "data" / "com.vexora.studio" / "logs");
  EXPECT_EQ(given.document_dir(), tmp_ / "docs");
  EXPECT_EQ(given.download_dir(), tmp_ / "home" / "Downloads");
  EXPECT_EQ(given.sidecar_dir(), "/opt/sidecars");
  EXPECT_EQ(given.resource_dir(), "/opt/resources");
  // Beside the program unless given; without XDG_DATA_HOME below the home folder.
  ::unsetenv("XDG_DATA_HOME");
  const PathResolver plain("com.vexora.studio", {});
  const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(plain.sidecar_dir(), program);
  EXPECT_EQ(plain.resource_dir(), program);
  EXPECT_EQ(plain.app_data_dir(), tmp_ / "home" / ".local" / "share" / "com.vexora.studio");
}

TEST(AppLinkTest, OnlyTheConfiguredSchemesAreLinks) {
  const std::vector<std::string> schemes = {"desktop", "vexora-studio"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"vexora-studio://open", true},
      {"Vexora-Studio:x", true},
      {"desktop://a", true},
      {"vexora-studiox://open", false},
      {"vexora-studio", false},
      {"evil://x", false},
      {"://x", false},
      {"-vexora-studio:x", false},
      {"file:///x", false},
  };
  for (const auto& [arg, link] : cases) {
    EXPECT_EQ(app_link(arg, schemes).has_value(), link) << arg;
  }
}

// The shell's own plug-ins, with an opener program that records what it is asked to open.
class DesktopModulesTest : public BridgeTest {
 protected:
  App build_modules(int opener_exit = 0) {
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "docs");
    opener_ = tmp_ / "opener";
    {
      std::ofstream script(opener_);
      script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_file().string() << "'\n"
             << "echo 'no handler' >&2\nexit " << opener_exit << "\n";
    }
    std::filesystem::permissions(opener_, std::filesystem::perms::owner_all);
    DesktopSettings settings;
    settings.opener_program = opener_.string();
    Builder b;
    for (auto& p : core_plugins()) b.plugin(std::move(p));
    b.plugin(fs_plugin()).plugin(opener_plugin(settings)).plugin(shell_plugin(settings));
    b.plugin(log_plugin()).plugin(dialog_plugin());
    auto app = b.build(app_config::create_generated_context({}), {}, front_);
    EXPECT_TRUE(app.has_value());
    return std::move(*app);
  }
  std::filesystem::path opened_file() const { return tmp_ / "opened.txt"; }
  std::string opened() const {
    std::ifstream in(opened_file());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::filesystem::path opener_;
};

TEST_F(DesktopModulesTest, PathCommandsAnswerAsTheFrameworkDoes) {
  App app = build_modules();
  auto h = app.handle();
  const std::string home = (tmp_ / "home").string();
  struct Case {
    std::string command;
    json args;
    json expected;  // a value, or {"error": text}
  };
  const std::vector<Case> cases = {
      {"join", {{"paths", {"/a", "b", "../c", "d/"}}}, "/a/c/d"},
      {"join", {{"paths", {"a", "/b"}}}, "/b"},
      {"normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
      {"normalize", {{"path", ""}}, "."},
      {"dirname", {{"path", "/a/b.txt"}}, "/a"},
      {"dirname", {{"path", "b.txt"}}, {{"error", "Path has no parent"}}},
      {"extname", {{"path", "/a/data.tar.gz"}}, "gz"},
      {"extname", {{"path", "/a/README"}}, {{"error", "Path has no extension"}}},
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
      {"basename", {{"path", "/a/b.txt/"}}, "b.txt"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a"}}, false},
      {"resolve_directory", {{"directory", 21}, {"path", "x/y"}}, home + "/x/y"},
      {"resolve_directory", {{"directory", 6}}, (tmp_ / "docs").string()},
      {"resolve_directory",
       {{"directory", 17}},
       (tmp_ / "data" / "com.vexora.studio" / "logs").string()},
      {"resolve_directory",
       {{"directory", 21}, {"path", "../x"}},
       {{"error", "path must be relative to the base directory"}}},
      {"resolve_directory", {{"directory", 99}}, {{"error", "unknown base directory 99"}}},
      {"join", {{"paths", "a"}}, {{"error", "command failed: missing list argument \"paths\""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = call(h, {"plugin:path|" + c.command, c.args});
    if (c.expected.is_object()) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error(), c.expected["error"]);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST_F(DesktopModulesTest, FilesAreWrittenAndReadInsideTheScopeAndNeverThroughALinkOutOfIt) {
  App app = build_modules();
  auto h = app.handle();
  const auto docs = tmp_ / "docs";
  const auto target = docs / "report.csv";
  ASSERT_TRUE(
      call(h, {"plugin:fs|write_file", {{"path", target.string()}, {"data", {97, 44, 98}}}}));
  EXPECT_EQ(read(target), "a,b");
  ASSERT_TRUE(
      call(h, {"plugin:fs|write_file",
               {{"path", target.string()}, {"data", "\n1"}, {"options", {{"append", true}}}}}));
  EXPECT_EQ(call(h, {"plugin:fs|read_file", {{"path", target.string()}}}),
            json({97, 44, 98, 10, 49}));

  // A file opened for writing, written in two pieces, then closed: its number is gone.
  auto rid = call(h, {"plugin:fs|open",
                      {{"path", (docs / "log.txt").string()},
                       {"options", {{"write", true}, {"create", true}}}}});
  ASSERT_TRUE(rid.has_value()) << rid.error();
  EXPECT_EQ(call(h, {"plugin:fs|write", {{"rid", *rid}, {"data", "ab"}}}), json(2));
  EXPECT_EQ(call(h, {"plugin:fs|write", {{"rid", *rid}, {"data", {99}}}}), json(1));
  EXPECT_EQ(read(docs / "log.txt"), "abc");
  EXPECT_TRUE(call(h, {"plugin:resources|close", {{"rid", *rid}}}));
  auto closed = call(h, {"plugin:fs|write", {{"rid", *rid}, {"data", "x"}}});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), fmt::format("resource id {} is invalid", rid->get<int>()));
  auto missing = call(h, {"plugin:fs|open", {{"path", (docs / "none.txt").string()}}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("does not exist"), std::string::npos) << missing.error();

  // A link inside the documents folder that leads out of every allowed folder: neither written
  // through nor read through; nothing appears outside.
  const auto outside = tmp_ / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, docs / "escape");
  { std::ofstream(outside / "secret.txt") << "s"; }
  for (const char* command : {"plugin:fs|write_file", "plugin:fs|open"}) {
    auto r = call(h, {command,
                      {{"path", (docs / "escape" / "new.txt").string()},
                       {"data", "x"},
                       {"options", {{"write", true}, {"create", true}}}}});
    ASSERT_FALSE(r.has_value()) << command;
    EXPECT_EQ(r.error(),
              fmt::format("{} refused: the path leads outside the allowed scope", command));
  }
  EXPECT_FALSE(std::filesystem::exists(outside / "new.txt"));
  // A link that stays inside the allowed folders is followed.
  std::filesystem::create_directory_symlink(tmp_ / "home", docs / "to-home");
  ASSERT_TRUE(call(h, {"plugin:fs|write_file",
                       {{"path", (docs / "to-home" / "n.txt").string()}, {"data", "n"}}}));
  EXPECT_EQ(read(tmp_ / "home" / "n.txt"), "n");
  auto outside_write =
      call(h, {"plugin:fs|write_file", {{"path", (outside / "x.txt").string()}, {"data", "x"}}});
  ASSERT_FALSE(outside_write.has_value());
  EXPECT_FALSE(std::filesystem::exists(outside / "x.txt"));
}

TEST_F(DesktopModulesTest, FilesTheUserChoseInADialogAreTheFilePlugInsForTheRun) {
  App app = build_modules();
  auto h = app.handle();
  const auto out = tmp_ / "outside";
  std::filesystem::create_directories(out / "dir" / "deep");
  std::filesystem::create_directories(out / "tree" / "deep");
  std::filesystem::create_directories(tmp_ / "secret");
  std::filesystem::create_directory_symlink(tmp_ / "secret", out / "tree" / "escape");
  { std::ofstream(out / "picked.txt") << "p"; }
  auto write = [&](const std::filesystem::path& path) {
    return call(h, {"plugin:fs|write_file", {{"path", path.string()}, {"data", "w"}}});
  };
  auto before = write(out / "picked.txt");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), "plugin:fs|write_file refused: the path is outside the allowed scope");

  // Each dialog as the user answers it; the page gets the answer as it is.
  const std::vector<std::pair<json, json>> dialogs = {
      {{"plugin:dialog|open", {{"options", {{"title", "Pick"}}}}}, (out / "picked.txt").string()},
      {{"plugin:dialog|open", {{"options", {{"directory", true}}}}}, (out / "dir").string()},
      {{"plugin:dialog|open",
        {{"options", {{"directory", true}, {"recursive", true}, {"multiple", true}}}}},
       json::array({(out / "tree").string()})},
      {{"plugin:dialog|save", {{"options", {{"defaultPath", "saved.csv"}}}}},
       (out / "saved.csv").string()},
      {{"plugin:dialog|open", json::object()}, nullptr},
      {{"plugin:dialog|open", json::object()}, "relative.txt"},
  };
  for (const auto& [invocation, answer] : dialogs) {
    {
      std::lock_guard lock(front_->mu);
      front_->dialog_answer = answer;
    }
    EXPECT_EQ(call(h, {invocation[0].get<std::string>(), invocation[1]}), answer);
  }
  const std::vector<std::pair<std::filesystem::path, bool>> cases = {
      {out / "picked.txt", true},
      {out / "sibling.txt", false},
      {out / "picked.txt" / ".." / "sibling.txt", false},
      {out / "dir" / "new.txt", true},
      {out / "dir" / "deep" / "b.txt", false},
      {out / "tree" / "escape" / "x.txt", false},
      {out / "dirx" / "new.txt", false},
      {out / "tree" / "deep" / "c.txt", true},
      {out / "saved.csv", true},
      {out / "relative.txt", false},
  };
  for (const auto& [path, allowed] : cases) {
    auto r = write(path);
    EXPECT_EQ(r.has_value(), allowed) << path << " " << (r ? "" : r.error());
    EXPECT_EQ(std::filesystem::exists(path), allowed) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "secret" / "x.txt"));
  auto opened_file = call(h, {"plugin:fs|open", {{"path", (out / "picked.txt").string()}}});
  EXPECT_TRUE(opened_file.has_value()) << opened_file.error();
  // The choices are the file plug-in's alone.
  auto opener = call(h, {"plugin:opener|open_path", {{"path", (out / "picked.txt").string()}}});
  ASSERT_FALSE(opener.has_value());
  EXPECT_EQ(opener.error(),
            "plugin:opener|open_path refused: the path is outside the allowed scope");
}

TEST_F(DesktopModulesTest, LinksAndFilesOpenThroughTheOpenerOnlyWhenAllowed) {
  App app = build_modules();
  auto h = app.handle();
  const auto notes = tmp_ / "home" / "notes.txt";
  { std::ofstream(notes) << "n"; }
  struct Case {
    std::string command;
    json args;
    std::string error;  // empty: carried out
  };
  const std::vector<Case> cases = {
      {"plugin:opener|open_url", {{"url", "https://example.com/a?b=1"}}, ""},
      {"plugin:opener|open_url", {{"url", "mailto:someone@example.com"}}, ""},
      {"plugin:opener|open_url",
       {{"url", "file:///etc/passwd"}},
       "plugin:opener|open_url refused: the address is outside the allowed scope"},
      {"plugin:opener|open_url",
       {{"url", "https://example.com/"}, {"with", "/bin/sh"}},
       "plugin:opener|open_url refused: only the user's preferred application opens links"},
      {"plugin:opener|open_path", {{"path", notes.string()}}, ""},
      {"plugin:opener|open_path",
       {{"path", "/etc/passwd"}},
       "plugin:opener|open_path refused: the path is outside the allowed scope"},
      {"plugin:opener|reveal_item_in_dir", {{"path", notes.string()}}, ""},
      {"plugin:shell|open", {{"path", "tel:12345"}}, ""},
      {"plugin:shell|open",
       {{"path", "file:///etc/passwd"}},
       "plugin:shell|open refused: only mailto:, tel:, http:// and https:// addresses open"},
      {"plugin:shell|open",
       {{"path", "-e"}},
       "plugin:shell|open refused: only mailto:, tel:, http:// and https:// addresses open"},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = call(h, {c.command, c.args});
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      expected += c.args.value("url", c.args.value("path", "")) + "\n";
      if (c.command == "plugin:opener|reveal_item_in_dir") {
        expected.replace(expected.rfind(notes.string()), notes.string().size(),
                         notes.parent_path().string());
      }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(opened(), expected);
}

TEST_F(DesktopModulesTest, RevealedItemsShowInTheFileManagerElseTheirFoldersOpen) {
  App app = build_modules();
  auto h = app.handle();
  const auto home = tmp_ / "home";
  std::filesystem::create_directories(home / "sub");
  { std::ofstream(home / "a b.txt") << "a"; }
  { std::ofstream(home / "sub" / "c.txt") << "c"; }
  const std::string a = (home / "a b.txt").string(), c = (home / "sub" / "c.txt").string();
  const std::string a_uri = "file://" + home.string() + "/a%20b.txt";
  const std::string c_uri = "file://" + (home / "sub").string() + "/c.txt";
  kestrin::fakes::FakeSessionBus bus(tmp_.path());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  using Shown = kestrin::fakes::FakeFileManager::ShowItems;
  {
    kestrin::fakes::FakeFileManager files(bus.address());
    EXPECT_EQ(call(h, {"plugin:opener|reveal_item_in_dir", {{"path", a}}}), json(nullptr));
    EXPECT_EQ(call(h, {"plugin:opener|reveal_item_in_dir",
                       {{"paths", {a, home.string() + "/sub/../sub/c.txt"}}}}),
              json(nullptr));
    EXPECT_EQ(files.calls(), (std::vector<Shown>{{{a_uri}, ""}, {{a_uri, c_uri}, ""}}));
    EXPECT_EQ(opened(), "");
  }
  // The bus without a file manager, then no bus at all: the opener opens each folder once.
  for (const std::string& address : {bus.address(), "unix:path=" + (tmp_ / "gone").string()}) {
    SCOPED_TRACE(address);
    std::filesystem::remove(opened_file());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    EXPECT_EQ(call(h, {"plugin:opener|reveal_item_in_dir", {{"paths", {a, c, a}}}}), json(nullptr));
    EXPECT_EQ(opened(), home.string() + "\n" + (home / "sub").string() + "\n");
  }
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"path", "a b.txt"}}, "plugin:opener|reveal_item_in_dir failed: a b.txt does not exist"},
      {{{"path", (home / "none").string()}},
       fmt::format("plugin:opener|reveal_item_in_dir failed: {} does not exist",
                   (home / "none").string())},
      {{{"paths", {a, 7}}},
       "plugin:opener|reveal_item_in_dir failed: \"paths\" holds a value that is not a path"},
      {{{"paths", json::array()}}, "plugin:opener|reveal_item_in_dir failed: no item given"},
  };
  for (const auto& [args, error] : refused) {
    auto r = call(h, {"plugin:opener|reveal_item_in_dir", args});
    ASSERT_FALSE(r.has_value()) << args.dump();
    EXPECT_EQ(r.error(), error);
  }
}

TEST_F(DesktopModulesTest, AFailingOpenerIsAnErrorWithItsWords) {
  App app = build_modules(3);
  auto r = call(app.handle(), {"plugin:opener|open_url", {{"url", "https://example.com/"}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            fmt::format("plugin:opener|open_url failed: {} exited with code 3: no handler",
                        opener_.string()));
}

TEST_F(DesktopModulesTest, WithoutAWindowItsCommandsSaySoAndOthersOfThisPlatformAreNamed) {
  App app = build_modules();
  auto h = app.handle();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plugin:window|set_title",
       "plugin:window|set_title cannot be carried out: the program runs without a window"},
      {"plugin:webview|set_webview_zoom",
       "plugin:webview|set_webview_zoom cannot be carried out: the program runs without a window"},
      {"plugin:image|from_bytes",
       "plugin:image|from_bytes cannot be carried out: the program runs without a window"},
      {"plugin:window|activity_name",
       "plugin:window|activity_name is not available on this platform"},
      {"plugin:menu|set_as_help_menu_for_nsapp",
       "plugin:menu|set_as_help_menu_for_nsapp is not available on this platform"},
  };
  for (const auto& [command, error] : cases) {
    auto r = call(h, {command, {{"value", "x"}, {"bytes", {1}}}});
    ASSERT_FALSE(r.has_value()) << command;
    EXPECT_EQ(r.error(), error);
  }
  // Images made from their pixels need no window.
  auto rid = call(
      h, {"plugin:image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}}});
  ASSERT_TRUE(rid.has_value()) << rid.error();
  EXPECT_EQ(call(h, {"plugin:image|size", {{"rid", *rid}}}), (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(call(h, {"plugin:image|rgba", {{"rid", *rid}}}), json({1, 2, 3, 4, 5, 6, 7, 8}));
  auto wrong = call(h, {"plugin:image|new", {{"rgba", {1, 2}}, {"width", 2}, {"height", 1}}});
  ASSERT_FALSE(wrong.has_value());
  // Events from the page reach the front end; the page's log lines reach the log.
  ASSERT_TRUE(call(h, {"plugin:event|emit", {{"event", "saved"}, {"payload", {{"n", 1}}}}}));
  ASSERT_TRUE(call(h, {"plugin:event|emit_to", {{"target", "other"}, {"event", "lost"}}}));
  auto bad = call(h, {"plugin:event|emit", {{"event", "no spaces"}}});
  ASSERT_FALSE(bad.has_value());
  {
    std::lock_guard lock(front_->mu);
    ASSERT_EQ(front_->events.size(), 1u);
    EXPECT_EQ(front_->events[0], (std::pair<std::string, json>{"saved", {{"n", 1}}}));
  }
  EXPECT_TRUE(call(h, {"plugin:log|log", {{"level", 3}, {"message", "page says hi"}}}));
  auto level = call(h, {"plugin:log|log", {{"level", 9}, {"message", "x"}}});
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error(), "plugin:log|log: \"level\" must be a number 1 to 5");
}

TEST_F(DesktopModulesTest, HttpRequestsReachOnlyTheSignInProvidersUserManagementApi) {
  kestrin::fakes::FakeHttpServer server;
  Builder b;
  for (auto& p : core_plugins()) b.plugin(std::move(p));
  HttpSettings settings;
  settings.sign_in_api_base = server.base_url();
  b.plugin(http_plugin(settings));
  auto built = b.build(app_config::create_generated_context({}), {}, front_);
  ASSERT_TRUE(built.has_value());
  auto h = built->handle();
  auto fetch = [&](const json& config) {
    return call(h, {"plugin:http|fetch", {{"clientConfig", config}}});
  };
  const std::string api = server.base_url() + "/user_management";

  server.push(kestrin::fakes::FakeReply::with_body(201, "made", "text/plain", {{"X-Id", "7"}}));
  auto rid = fetch({{"method", "post"},
                    {"url", api + "/users"},
                    {"headers", {{"Content-Type", "application/json"}}},
                    {"data", "{\"a\":1}"}});
  ASSERT_TRUE(rid.has_value()) << rid.error();
  auto head = call(h, {"plugin:http|fetch_send", {{"rid", *rid}}});
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ((*head)["status"], 201);
  EXPECT_EQ((*head)["statusText"], "Created");
  EXPECT_EQ((*head)["url"], api + "/users");
  EXPECT_NE((*head)["headers"].dump().find("[\"X-Id\",\"7\"]"), std::string::npos) << *head;
  EXPECT_EQ(call(h, {"plugin:http|fetch_read_body", {{"rid", (*head)["rid"]}}}),
            json({'m', 'a', 'd', 'e'}));
  ASSERT_EQ(server.request_count(), 1u);
  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/user_management/users");
  EXPECT_EQ(sent.body, "{\"a\":1}");
  EXPECT_EQ(sent.header("content-type"), "application/json");

  // Outside the pattern nothing is sent: another path of the host, another host, the
  // configured address itself.
  for (const std::string& url :
       {server.base_url() + "/admin", server.base_url() + "/user_managementx", api + "/../admin",
        std::string("https://example.com/user_management/x"),
        std::string(app_config::kSignInApiBase) + "/user_management/x"}) {
    auto refused = fetch({{"url", url}});
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error(),
              "plugin:http|fetch refused: the address is outside the allowed scope");
  }
  // A redirect is followed inside the pattern and refused out of it.
  server.push(
      kestrin::fakes::FakeReply::with_body(302, "", "", {{"Location", "/user_management/b"}}));
  server.push(kestrin::fakes::FakeReply::with_body(200, "b"));
  server.push(kestrin::fakes::FakeReply::with_body(302, "", "", {{"Location", "/admin"}}));
  auto followed = fetch({{"url", api + "/a"}, {"maxRedirections", 2}});
  ASSERT_TRUE(followed.has_value());
  auto b_head = call(h, {"plugin:http|fetch_send", {{"rid", *followed}}});
  ASSERT_TRUE(b_head.has_value()) << b_head.error();
  EXPECT_EQ((*b_head)["url"], api + "/b");
  auto out = fetch({{"url", api + "/c"}, {"maxRedirections", 2}});
  auto out_head = call(h, {"plugin:http|fetch_send", {{"rid", *out}}});
  ASSERT_FALSE(out_head.has_value());
  EXPECT_EQ(out_head.error(),
            "plugin:http|fetch_send refused: the redirect leads outside the allowed scope");
  EXPECT_EQ(server.request_count(), 4u);

  // A request that hangs is cancelled.
  kestrin::fakes::FakeReply stalled;
  stalled.stall = kestrin::fakes::FakeReply::Stall::BeforeHead;
  server.push(stalled);
  auto slow = fetch({{"url", api + "/slow"}});
  std::promise<CommandResult> done;
  h.invoke({"plugin:http|fetch_send", {{"rid", *slow}}},
           [&](CommandResult r) { done.set_value(std::move(r)); });
  ASSERT_TRUE(server.wait_for_stalls(1));
  EXPECT_TRUE(call(h, {"plugin:http|fetch_cancel", {{"rid", *slow}}}));
  auto cancelled = done.get_future().get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "Request canceled");
}

TEST_F(DesktopModulesTest, TheOauthListenerHandsTheRedirectToThePageOnceAndStops) {
  Builder b;
  for (auto& p : core_plugins()) b.plugin(std::move(p));
  b.plugin(oauth_plugin());
  auto built = b.build(app_config::create_generated_context({}), {}, front_);
  ASSERT_TRUE(built.has_value());
  auto h = built->handle();
  auto port = call(h, {"plugin:oauth|start", {{"config", {{"response", "<p>done</p>"}}}}});
  ASSERT_TRUE(port.has_value()) << port.error();
  const auto p = port->get<uint16_t>();
  // Whether something listens on the port.
  auto listens = [p] {
    kestrin::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(p);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  };
  auto reply = kestrin::test::request(p, "GET", "/callback?code=abc&state=1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<p>done</p>");
  ASSERT_TRUE(kestrin::test::eventually([&] {
    std::lock_guard lock(front_->mu);
    return !front_->events.empty();
  }));
  {
    std::lock_guard lock(front_->mu);
    EXPECT_EQ(front_->events[0],
              (std::pair<std::string, json>{
                  "oauth://url", fmt::format("http://localhost:{}/callback?code=abc&state=1", p)}));
  }
  // Once delivered the listener is gone: its port answers no more and cannot be cancelled.
  EXPECT_TRUE(kestrin::test::eventually([&] {
    return !call(h, {"plugin:oauth|cancel", {{"port", p}}}).has_value() && !listens();
  }));
  // A listener that is cancelled hands nothing on.
  auto second = call(h, {"plugin:oauth|start", {{"config", {{"ports", {p}}}}}});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, json(p));
  EXPECT_TRUE(call(h, {"plugin:oauth|cancel", {{"port", p}}}));
  EXPECT_TRUE(kestrin::test::eventually([&] { return !listens(); }));
  std::lock_guard lock(front_->mu);
  EXPECT_EQ(front_->events.size(), 1u);
}

TEST_F(DesktopModulesTest, UpdatesAreCheckedDownloadedVerifiedAndInstalledThroughTheUpdater) {
  kestrin::fakes::FakeUpdateServer server;
  server.offer("0.0.98", pack_update_package({{"vexora-studio", "#!/bin/sh\necho new\n"},
                                              {"libvexora-window.so", "new module"}}));
  const auto target = tmp_ / "installed" / "vexora-studio";
  const auto module = target.parent_path() / "libvexora-window.so";
  std::filesystem::create_directories(target.parent_path());
  { std::ofstream(target) << "old"; }
  { std::ofstream(module) << "old module"; }
  auto build_with = [&](std::string pubkey) {
    Builder b;
    for (auto& p : core_plugins()) b.plugin(std::move(p));
    b.plugin(updater_plugin());
    LaunchOptions launch;
    launch.updater.endpoints = {server.manifest_url()};
    launch.updater.pubkey = std::move(pubkey);
    launch.updater.allow_loopback_http = true;
    launch.updater.target = target;
    launch.updater.companions = {"libvexora-window.so"};
    auto built = b.build(app_config::create_generated_context({}), std::move(launch), front_);
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  };
  {
    // A package signed by another key is never installed.
    App app = build_with(kestrin::fakes::FakeUpdateServer::other_public_key_base64());
    auto h = app.handle();
    auto offer = call(h, {"plugin:updater|check"});
    ASSERT_TRUE(offer.has_value() && offer->is_object()) << (offer ? offer->dump() : offer.error());
    auto bad = call(h, {"plugin:updater|download", {{"rid", (*offer)["rid"]}}});
    ASSERT_FALSE(bad.has_value());
    auto install = call(h, {"plugin:updater|install", {{"rid", (*offer)["rid"]}}});
    ASSERT_FALSE(install.has_value());
    EXPECT_EQ(install.error(),
              "plugin:updater|install refused: the update has not been downloaded");
    EXPECT_EQ(read(target), "old");
  }
  App app = build_with(server.public_key_base64());
  auto h = app.handle();
  auto offer = call(h, {"plugin:updater|check"});
  ASSERT_TRUE(offer.has_value()) << offer.error();
  EXPECT_EQ((*offer)["version"], "0.0.98");
  EXPECT_EQ((*offer)["currentVersion"], "0.0.97");
  ASSERT_TRUE(call(h, {"plugin:updater|download", {{"rid", (*offer)["rid"]}}}));
  EXPECT_EQ(read(target), "old");
  ASSERT_TRUE(call(h, {"plugin:updater|install", {{"rid", (*offer)["rid"]}}}));
  EXPECT_EQ(read(target), "#!/bin/sh\necho new\n");
  EXPECT_EQ(read(module), "new module");
  {
    std::lock_guard lock(front_->mu);
    ASSERT_FALSE(front_->events.empty());
    EXPECT_EQ(front_->events.back().first, "updater://download");
  }
  // Nothing offered: null.
  server.set_manifest_status(204);
  EXPECT_EQ(call(h, {"plugin:updater|check"}), json(nullptr));
}

TEST_F(DesktopModulesTest, MenusAreBuiltAsResourcesAndBecomeTheApplicationMenu) {
  App app = build_modules();
  auto h = app.handle();
  auto make = [&](const std::string& kind, const json& options) {
    auto r = call(h, {"plugin:menu|new", {{"kind", kind}, {"options", options}}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r.value_or(json::array({0, ""}));
  };
  const json exp = make("MenuItem", {{"id", "export"}, {"text", "Export"}});
  const json check = make("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}});
  const json sep = make("Predefined", {{"item", "Separator"}});
  const json file = make("Submenu", {{"id", "file"}, {"text", "File"}, {"items", {exp}}});
  const json bar = make("Menu", json::object());
  EXPECT_EQ(exp[1], "export");
  ASSERT_TRUE(call(h, {"plugin:menu|append", {{"rid", file[0]}, {"items", {sep, check}}}}));
  ASSERT_TRUE(call(h, {"plugin:menu|append", {{"rid", bar[0]}, {"items", {file}}}}));
  EXPECT_EQ(call(h, {"plugin:menu|items", {{"rid", file[0]}}}),
            json({{exp[0], "export", "MenuItem"},
                  {sep[0], sep[1], "Predefined"},
                  {check[0], "wrap", "Check"}}));
  EXPECT_EQ(call(h, {"plugin:menu|get", {{"rid", file[0]}, {"id", "wrap"}}}),
            json({check[0], "wrap", "Check"}));
  ASSERT_TRUE(call(h, {"plugin:menu|set_text", {{"rid", exp[0]}, {"text", "Export…"}}}));
  EXPECT_EQ(call(h, {"plugin:menu|text", {{"rid", exp[0]}}}), json("Export…"));
  ASSERT_TRUE(call(h, {"plugin:menu|set_checked", {{"rid", check[0]}, {"checked", false}}}));
  EXPECT_EQ(call(h, {"plugin:menu|is_checked", {{"rid", check[0]}}}), json(false));
  EXPECT_FALSE(call(h, {"plugin:menu|is_checked", {{"rid", exp[0]}}}).has_value());
  ASSERT_TRUE(call(h, {"plugin:menu|set_enabled", {{"rid", exp[0]}, {"enabled", false}}}));
  EXPECT_EQ(call(h, {"plugin:menu|remove_at", {{"rid", file[0]}, {"position", 1}}}),
            json({sep[0], sep[1], "Predefined"}));
  auto other =
      call(h, {"plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}}});
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().find("\"Quit\" is not available on this platform"), std::string::npos);

  // Without a window the menu still becomes the application's, and the answer says what is
  // missing.
  auto shown = call(h, {"plugin:menu|set_as_app_menu", {{"rid", bar[0]}}});
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(),
            "plugin:menu|set_as_app_menu cannot be carried out: the program runs without a window");
  auto menu = h.app_menu();
  ASSERT_TRUE(menu.has_value());
  ASSERT_EQ(menu->items.size(), 1u);
  EXPECT_EQ(menu->items[0].text, "File");
  ASSERT_EQ(menu->items[0].items.size(), 2u);
  EXPECT_EQ(menu->items[0].items[0].text, "Export…");
  EXPECT_FALSE(menu->items[0].items[0].enabled);
  EXPECT_EQ(menu->items[0].items[1].checked, std::optional<bool>(false));
  // A context menu goes to the front end with the menu's items and the position given.
  auto popup = call(h, {"plugin:menu|popup", {{"rid", bar[0]}, {"at", {{"x", 40}, {"y", 12}}}}});
  ASSERT_FALSE(popup.has_value());
  EXPECT_EQ(popup.error(),
            "plugin:menu|popup cannot be carried out: the program runs without a window");
  std::lock_guard lock(front_->mu);
  ASSERT_FALSE(front_->carried.empty());
  // Each item carries its own key, by which later changes of it find it on screen: the first
  // item made has the first.
  const json item_json = {{"id", "export"},     {"text", "Export…"}, {"enabled", false},
                          {"separator", false}, {"key", 1},          {"items", json::array()}};
  EXPECT_EQ(front_->carried.back().first, "menu|popup");
  EXPECT_EQ(front_->carried.back().second["at"], (json{{"x", 40}, {"y", 12}}));
  EXPECT_EQ(front_->carried.back().second["items"][0]["text"], "File");
  EXPECT_EQ(front_->carried.back().second["items"][0]["items"][0], item_json);
  EXPECT_EQ(front_->carried.back().second["items"][0]["items"][1]["checked"], false);
}

TEST_F(DesktopModulesTest, IconItemsCarryTheirImageIntoTheMenusTheWindowShows) {
  App app = build_modules();
  auto h = app.handle();
  auto image = [&](const json& rgba, int width) {
    auto r = call(h, {"plugin:image|new", {{"rgba", rgba}, {"width", width}, {"height", 1}}});
    EXPECT_TRUE(r.has_value());
    return r.value_or(json(0));
  };
  const json red = image({255, 0, 0, 255}, 1), blue = image({0, 0, 255, 255, 0, 0, 255, 0}, 2);
  auto icon =
      call(h, {"plugin:menu|new",
               {{"kind", "Icon"}, {"options", {{"id", "copy"}, {"text", "Copy"}, {"icon", red}}}}});
  ASSERT_TRUE(icon.has_value()) << icon.error();
  auto plain = call(h, {"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "x"}}}}});
  auto menu = call(h, {"plugin:menu|new", {{"kind", "Menu"}, {"options", json::object()}}});
  ASSERT_TRUE(plain && menu);
  ASSERT_TRUE(call(h, {"plugin:menu|append", {{"rid", (*menu)[0]}, {"items", {*icon, *plain}}}}));
  auto popup_icon = [&]() -> json {
    call(h, {"plugin:menu|popup", {{"rid", (*menu)[0]}}});
    std::lock_guard lock(front_->mu);
    return front_->carried.back().second["items"][0].value("icon", json());
  };
  EXPECT_EQ(popup_icon(), (json{{"width", 1}, {"height", 1}, {"rgba", {255, 0, 0, 255}}}));
  EXPECT_TRUE(call(h, {"plugin:menu|set_icon", {{"rid", (*icon)[0]}, {"icon", blue}}}));
  EXPECT_EQ(popup_icon(),
            (json{{"width", 2}, {"height", 1}, {"rgba", {0, 0, 255, 255, 0, 0, 255, 0}}}));
  EXPECT_TRUE(call(h, {"plugin:menu|set_icon", {{"rid", (*icon)[0]}, {"icon", nullptr}}}));
  EXPECT_EQ(popup_icon(), json());
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"rid", (*plain)[0]}, {"icon", red}}, "the menu item is not an icon item"},
      {{{"rid", (*icon)[0]}, {"icon", (*plain)[0]}},
       fmt::format("command failed: resource id {} is not an image", (*plain)[0].get<int>())},
      {{{"rid", (*icon)[0]}, {"icon", "/tmp/icon.png"}},
       "command failed: a menu item's icon is given as an image resource"},
  };
  for (const auto& [args, error] : refused) {
    auto r = call(h, {"plugin:menu|set_icon", args});
    ASSERT_FALSE(r.has_value()) << args.dump();
    EXPECT_EQ(r.error(), error);
  }
}

}  // namespace
}  // namespace vexora_studio::desktop
