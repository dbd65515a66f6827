#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/logging.hpp"
#include "shell_client/shell_backend_fixture.hpp"
#include "shell_client/silent_socket.hpp"

namespace vexora_studio::commands {
namespace {

using kestrin::log::CaptureSink;

struct Cells {
  std::optional<std::string> device, session;
  std::optional<uint16_t> port;
  StartupEvents events;
  int acknowledged = 0;
  std::atomic<bool> pending{false};

  CommandContext context() {
    CommandContext c;
    c.device_id = [this] { return device; };
    c.session_id = [this] { return session; };
    c.http_port = [this] { return port; };
    c.startup_events = &events;
    c.pending_update = &pending;
    return c;
  }
};

Json answer(const CommandContext& c, std::string_view name, const Json& args = Json::object()) {
  auto a = invoke(c, name, args);
  EXPECT_TRUE(a.has_value()) << name;
  if (!a) return "not handled";
  return a->has_value() ? **a : Json{{"error", a->error()}};
}

TEST(DesktopCommands, IdsFallBackFromDeviceToSessionToEmpty) {
  Cells cells;
  auto c = cells.context();
  EXPECT_EQ(answer(c, "get_device_id"), "");
  EXPECT_EQ(answer(c, "get_backend_session_id"), "");
  cells.session = "5d1c";
  EXPECT_EQ(answer(c, "get_device_id"), "5d1c");
  cells.device = "dev-1";
  EXPECT_EQ(answer(c, "get_device_id"), "dev-1");
  EXPECT_EQ(answer(c, "get_backend_session_id"), "5d1c");
  // Arguments are ignored.
  EXPECT_EQ(answer(c, "get_device_id", Json{{"x", 1}}), "dev-1");
  EXPECT_EQ(answer(CommandContext{}, "get_device_id"), "");
}

TEST(DesktopCommands, HttpPortIsAnErrorUntilTheBackendHasChosenIt) {
  Cells cells;
  auto c = cells.context();
  CaptureSink logs;
  EXPECT_EQ(answer(c, "get_kestrin_http_port"), (Json{{"error", "HTTP port not yet initialized"}}));
  EXPECT_TRUE(logs.contains("Kestrin HTTP port not yet initialized", "vexora_studio_lib"));
  cells.port = 8123;
  EXPECT_EQ(answer(c, "get_kestrin_http_port"), 8123);
  EXPECT_TRUE(logs.contains("Returning Kestrin HTTP port: 8123"));
}

TEST(DesktopCommands, StartupEventsComeBackInOrderAndEscaped) {
  Cells cells;
  auto c = cells.context();
  EXPECT_EQ(answer(c, "get_startup_events"), Json::array());
  EXPECT_EQ(answer(c, "get_latest_app_event"), nullptr);
  cells.events.append("backend:step-complete", "Fresh install");
  cells.events.append("backend:step-complete", "say \"hi\"\\\n\x01");
  EXPECT_EQ(answer(c, "get_startup_events").dump(),
            R"([["backend:step-complete","Fresh install"],)"
            R"(["backend:step-complete","say \"hi\"\\\n\u0001"]])");
  EXPECT_EQ(answer(c, "get_latest_app_event"),
            Json::array({"backend:step-complete", "say \"hi\"\\\n\x01"}));
}

TEST(DesktopCommands, AcknowledgementIsRecordedWhenTheFlagExists) {
  Cells cells;
  auto c = cells.context();
  EXPECT_EQ(answer(c, "acknowledge_preflight_failures"), nullptr);
  bool flag = false;
  c.acknowledge_preflight = [&] { flag = true; };
  EXPECT_EQ(answer(c, "acknowledge_preflight_failures"), nullptr);
  EXPECT_EQ(answer(c, "acknowledge_preflight_failures"), nullptr);
  EXPECT_TRUE(flag);
}

TEST(DesktopCommands, DeferUpdateKeepsThePendingFlagWhateverFails) {
  struct Case {
    const char* name;
    bool resolves;
    bool writes;
    Json expected;
  };
  for (const auto& k : {
           Case{"no app data dir", false, true,
                Json{{"error", "Failed to resolve app data dir: no home folder"}}},
           Case{"write fails", true, false, Json{{"error", "Failed to write .studio: disk full"}}},
           Case{"written", true, true, nullptr},
       }) {
    SCOPED_TRACE(k.name);
    Cells cells;
    auto c = cells.context();
    std::vector<std::pair<std::filesystem::path, bool>> writes;
    c.app_data_dir = [&]() -> std::expected<std::filesystem::path, std::string> {
      if (!k.resolves) return std::unexpected(std::string("no home folder"));
      return std::filesystem::path("/data/app");
    };
    c.write_studio_state = [&](const std::filesystem::path& dir,
                               bool pending) -> std::expected<void, std::string> {
      writes.emplace_back(dir, pending);
      if (!k.writes) return std::unexpected(std::string("Failed to write .studio: disk full"));
      return {};
    };
    EXPECT_EQ(answer(c, "defer_update"), k.expected);
    EXPECT_TRUE(cells.pending.load());
    if (k.resolves) {
      EXPECT_EQ(writes, (std::vector<std::pair<std::filesystem::path, bool>>{{"/data/app", true}}));
    }
  }
}

TEST(DesktopCommands, OnlyTheNineExactNamesAreHandled) {
  Cells cells;
  auto c = cells.context();
  EXPECT_FALSE(invoke(c, "Get_Device_Id", Json::object()));
  EXPECT_FALSE(invoke(c, "get_device_id ", Json::object()));
  EXPECT_FALSE(invoke(c, "open_window", Json::object()));
  for (auto name : kCommandNames) EXPECT_TRUE(invoke(c, name, Json::object())) << name;
  EXPECT_EQ(answer(c, "install_update_now"),
            (Json{{"error", "Updates are not available in this build"}}));
  EXPECT_TRUE(is_task_command("update_env_vars"));
  EXPECT_FALSE(is_task_command("get_device_id"));
}

TEST(DesktopCommands, SecondInstanceIsLoggedInDebugForm) {
  CaptureSink logs;
  on_second_instance({"/opt/vexora-studio", "vexora://open?x=\"1\""});
  EXPECT_TRUE(logs.contains(
      R"(Prevented new instance with args: ["/opt/vexora-studio", "vexora://open?x=\"1\""])",
      "vexora_studio_lib"));
}

TEST(UpdateEnvVarsCommand, UnusableArgumentsAreRefusedBeforeAnyCall) {
  kestrin_client::KestrinClient client;
  CommandContext c;
  c.client = &client;
  for (const auto& args : {Json::object(), Json{{"envName", "data"}},
                           Json{{"envName", "data"}, {"envVars", Json::object()}},
                           Json{{"envName", 3}, {"envVars", "A=1"}}}) {
    SCOPED_TRACE(args.dump());
    CaptureSink logs;
    auto a = update_env_vars(c, args);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().get<std::string>().starts_with("invalid args `env"));
    EXPECT_TRUE(a.error().get<std::string>().find("update_env_vars") != std::string::npos);
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST(UpdateEnvVarsCommand, AnUnreachableBackendIsAnsweredAsAFailedUpdate) {
  test::LoopbackSocket refusing(/*listening=*/false);
  kestrin_client::KestrinClient client;
  client.set_backend_grpc_port(refusing.port());
  CommandContext c;
  c.client = &client;
  CaptureSink logs;
  EXPECT_EQ(update_env_vars(c, Json{{"envName", ""}, {"envVars", ""}}),
            Json("Failed to update environment variables"));
  EXPECT_TRUE(logs.contains("Failed to connect to Kestrin: "));
}

class UpdateEnvVarsBackendTest : public test::ShellBackendTest {};

// This backend cannot stop an environment's processes, so it refuses every update: the command
// still answers with its fixed failure text, and the name reaches the log as received and, in
// the client's record, quoted.
TEST_F(UpdateEnvVarsBackendTest, TheBackendsRefusalIsAFailedUpdate) {
  start_backend();
  ASSERT_FALSE(HasFatalFailure());
  CommandContext c;
  c.client = &shell();
  CaptureSink logs;
  EXPECT_EQ(update_env_vars(c, Json{{"envName", "data"}, {"envVars", "A=1"}}),
            Json("Failed to update environment variables"));
  EXPECT_TRUE(logs.contains("Updating environment variables for `data`", "vexora_studio_lib"));
  EXPECT_TRUE(logs.contains("Updating environment variables for `\"data\"`",
                            "vexora_studio_lib::kestrin_client::update_env_vars"));
  EXPECT_FALSE(logs.contains("update_env_vars Response"));
}

}  // namespace
}  // namespace vexora_studio::commands
