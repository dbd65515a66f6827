// The start-up's update check and its analytics events in vexora-studio --headless.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_update_server.hpp"
#include "shell_desktop/headless_child.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio::test {
namespace {

namespace fs = std::filesystem;
using kestrin::fakes::FakeAnalyticsCollector;
using kestrin::fakes::FakeUpdateServer;
using nlohmann::json;

// Runs the program headless in a temporary folder, against a fake update server or a fake
// analytics collector, and checks the JSON lines its start-up prints. The update tests read those
// lines up to a marker in the log; the analytics tests read up to a closing event and only then
// send commands. The output is one stream that is read once, so a line passed over by one reader
// is gone for the next. All starts within a test share the same data folder, so what one start
// saves is there for the next unless the test rewrites or removes it.
class ShellFlowTest : public ::testing::Test {
 protected:
  fs::path app_data() const { return tmp_ / "data" / "com.vexora.studio"; }

  // With `with_uv` a stand-in uv lets the start-up go past the update check.
  std::unique_ptr<HeadlessChild> start(std::vector<std::string> env, bool with_uv) {
    const fs::path sidecars = tmp_ / "sidecars";
    // A second start in the same test finds the script already there and reuses it.
    if (with_uv && !fs::exists(sidecars / "uv")) {
      fs::create_directories(sidecars);
      std::ofstream(sidecars / "uv") << "#!/bin/sh\nexit 1\n";
      // Without the execute bits the script could not be run as a program.
      fs::permissions(sidecars / "uv", static_cast<fs::perms>(0755));
    }
    // The runtime and data folders lie under the temporary folder, so a start reads and writes no
    // state of the user's own installation.
    fs::create_directories(tmp_ / "runtime");
    env.push_back("XDG_RUNTIME_DIR=" + (tmp_ / "runtime").string());
    env.push_back("XDG_DATA_HOME=" + (tmp_ / "data").string());
    env.push_back("KESTRIN_LOG=debug");
    // Both addresses name a loopback port, so the start-up's preflight does not go out to the
    // public package index.
    env.push_back("PREFLIGHT_INDEX_URL=http://127.0.0.1:9");
    env.push_back("PREFLIGHT_FILES_URL=http://127.0.0.1:9");
    // Nothing here creates the folder "none", so a start without uv is pointed at a sidecar path
    // that does not exist.
    auto child = std::make_unique<HeadlessChild>(
        std::vector<std::string>{"--headless", "--sidecar-path",
                                 (with_uv ? sidecars : tmp_ / "none").string()},
        env, (tmp_ / "stderr.log").string());
    // The tests check the start-up's events themselves, so the reader must not drop them. This has
    // to be set before the first line is read.
    child->skip_startup_events = false;
    return child;
  }

  // The events up to and including `last` (name, payload), log lines left out.
  static std::vector<std::pair<std::string, std::string>> events_until(HeadlessChild& child,
                                                                       std::string_view last) {
    std::vector<std::pair<std::string, std::string>> seen;
    while (true) {
      // The limit is for one line, not for the whole read. A null line ends the read with what was
      // gathered so far, so a caller learns of a missing `last` only through its own checks.
      json line = child.json_line(std::chrono::seconds(60));
      if (line.is_null()) return seen;
      // A line with an id is the reply to a command, not an event.
      if (!line.is_object() || line.contains("id")) continue;
      const std::string event = line.value("event", "");
      if (event == "backend:log-line") continue;
      // A string payload is kept without its JSON quotes, any other is kept as its JSON text. An
      // event without a payload is recorded as "null", because operator[] adds a null member to
      // the object.
      seen.emplace_back(event, line["payload"].is_string() ? line["payload"].get<std::string>()
                                                           : line["payload"].dump());
      if (event == last) return seen;
    }
  }

  kestrin::test::TempDir tmp_{"shell-flow"};
};

class StartupUpdateCheckTest : public ShellFlowTest {
 protected:
  // The fake server is reached over plain http on the loopback host, which the updater refuses
  // unless the second variable allows it.
  std::vector<std::string> endpoints() const {
    return {"VEXORA_STUDIO_UPDATE_ENDPOINTS=" + server_.manifest_url(),
            "VEXORA_STUDIO_UPDATE_ALLOW_LOOPBACK_HTTP=1"};
  }
  // Writes the state of an installation that put an update off. Call it before start(); it
  // replaces whatever state file an earlier start left, and it makes the folder because there may
  // have been no start yet.
  void defer_earlier() {
    fs::create_directories(app_data());
    std::ofstream(app_data() / ".studio")
        << R"({"version":"0.0.97","setup_completed":true,)"
        << R"("last_startup":"2026-12-01T10:00:00+00:00","pending_update":true})";
  }
  struct Check {
    std::vector<std::string> events;     // the update events: name and payload
    std::vector<std::string> log_lines;  // up to the end of the check
  };
  // Reads the output in order until the start-up has gone past its update check: the log line
  // of the backend's start follows it.
  static Check update_check(HeadlessChild& child) {
    Check seen;
    while (true) {
      json line = child.json_line(std::chrono::seconds(60));
      if (line.is_null()) return seen;
      // Command replies and events with a payload that is not a string are passed over; a missing
      // payload reads as null and so goes the same way.
      if (!line.is_object() || !line["payload"].is_string()) continue;
      const std::string event = line.value("event", "");
      const std::string payload = line["payload"].get<std::string>();
      if (event == "backend:log-line") {
        // The marker itself is not kept. Update events printed after it are not seen, so an empty
        // list means none came before the backend's start.
        if (payload.find("Kestrin spawn task started") != std::string::npos) return seen;
        seen.log_lines.push_back(payload);
      } else if (event.find("update") != std::string::npos) {
        // Name and payload become one string, for example "backend:update-available 0.0.98", which
        // the tests compare whole.
        seen.events.push_back(event + " " + payload);
      }
    }
  }
  // Looks for a part of a line, so whatever the logger puts around the text does not matter.
  static bool logged(const Check& c, std::string_view text) {
    for (const auto& l : c.log_lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  FakeUpdateServer server_;
};

// The same offer is announced under two names, and the saved pending_update flag decides which.
// The inner block destroys the first child before the state file is rewritten and the second start
// reads it.
TEST_F(StartupUpdateCheckTest, AnnouncesAnOfferedUpdateAsNewOrAsDeferred) {
  {
    auto child = start(endpoints(), true);
    EXPECT_EQ(update_check(*child).events,
              std::vector<std::string>{"backend:update-available 0.0.98"});
  }
  defer_earlier();
  auto child = start(endpoints(), true);
  EXPECT_EQ(update_check(*child).events,
            std::vector<std::string>{"backend:deferred-update-ready 0.0.98"});
}

TEST_F(StartupUpdateCheckTest, ADeferralWithoutAnOfferIsCleared) {
  defer_earlier();
  server_.set_manifest_status(204);
  auto child = start(endpoints(), true);
  const Check check = update_check(*child);
  EXPECT_TRUE(check.events.empty());
  EXPECT_TRUE(logged(check, "No update available."));
  // The fallback is true, so a file that lost the key fails the test just as one that still says
  // true.
  EXPECT_EQ(json::parse(kestrin::test::slurp_file(app_data() / ".studio"), nullptr, false)
                .value("pending_update", true),
            false);
}

TEST_F(StartupUpdateCheckTest, ASlowServerIsGivenUpOnAndTheStartGoesOn) {
  server_.set_slow_manifest(true);
  defer_earlier();
  auto env = endpoints();
  env.push_back("VEXORA_STUDIO_UPDATE_CHECK_TIMEOUT_MS=300");
  auto child = start(env, true);
  const Check check = update_check(*child);
  EXPECT_TRUE(check.events.empty());
  EXPECT_TRUE(logged(check, "Updater check timed out after 5 seconds"));
  // The deferral stands.
  EXPECT_EQ(json::parse(kestrin::test::slurp_file(app_data() / ".studio"), nullptr, false)
                .value("pending_update", false),
            true);
}

class ProgramAnalyticsTest : public ShellFlowTest {
 protected:
  // Drops the events that arrive before the reply, so read the events you need first. Any line
  // with an id counts as the reply, so ask one question at a time. A null line also ends the loop
  // and is returned.
  static json ask(HeadlessChild& child, std::string_view line) {
    child.send_line(line);
    json reply;
    do {
      reply = child.json_line(std::chrono::seconds(30));
    } while (reply.is_object() && !reply.contains("id"));
    return reply;
  }
};

// The start without a uv sidecar: every event the user interface gets is tracked, and so is the
// missing sidecar.
TEST_F(ProgramAnalyticsTest, TracksTheStartsEventsWithTheInstallationsKey) {
  // Declared before the child, so it is destroyed after it and can still take requests while the
  // child lives.
  FakeAnalyticsCollector collector;
  auto child = start({"VEXORA_STUDIO_ANALYTICS_API_KEY=0123456789abcdef0123456789abcdef",
                      "VEXORA_STUDIO_ANALYTICS_ENDPOINT=" + collector.endpoint()},
                     false);
  const auto shown = events_until(*child, "backend:installation-incomplete");
  ASSERT_FALSE(shown.empty());
  const std::string device =
      ask(*child, R"({"id":1,"command":"get_device_id"})").value("result", "");
  const std::string session =
      ask(*child, R"({"id":2,"command":"get_backend_session_id"})").value("result", "");
  ASSERT_FALSE(device.empty());
  // One request for each event shown, plus one for the missing sidecar, which is tracked but not
  // shown under that name. With five events shown this waits for six requests.
  ASSERT_TRUE(collector.http().wait_for_requests(shown.size() + 1));

  std::multiset<std::string> tracked;
  for (const auto& r : collector.http().requests()) {
    json body = json::parse(r.body);
    EXPECT_EQ(body["api_key"], "0123456789abcdef0123456789abcdef");
    // Each request must carry exactly one event, which is what lets the count of requests above
    // stand for a count of events.
    ASSERT_EQ(body["events"].size(), 1u);
    const json& e = body["events"][0];
    EXPECT_EQ(e["device_id"], device);
    EXPECT_EQ(e["event_properties"]["session_id"], session);
    EXPECT_EQ(e["event_properties"]["app_version"], "0.0.97");
    EXPECT_EQ(e["event_properties"]["device_id_failed"], false);
    // The tracked events are looked up by "name|payload", since requests need not arrive in the
    // order in which the events were shown.
    tracked.insert(e["event_type"].get<std::string>() + "|" +
                   e["event_properties"]["payload"].get<std::string>());
  }
  for (const auto& [name, payload] : shown) {
    EXPECT_TRUE(tracked.contains(name + "|" + payload)) << name << " " << payload;
  }
  // Nothing follows the bar because this event's payload is empty.
  EXPECT_TRUE(tracked.contains("sidecars_missing_detected|"));
}

// What the user sees is the same whether the service takes the events, refuses them, cannot be
// reached, or no key lets anything be sent.
TEST_F(ProgramAnalyticsTest, TheServicesAnswerChangesNothingForTheUser) {
  FakeAnalyticsCollector collector;
  struct Case {
    std::string name;
    int status;
    std::vector<std::string> env;
  };
  const std::string key = "VEXORA_STUDIO_ANALYTICS_API_KEY=0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"accepted", 202, {key, "VEXORA_STUDIO_ANALYTICS_ENDPOINT=" + collector.endpoint()}},
      {"refused", 400, {key, "VEXORA_STUDIO_ANALYTICS_ENDPOINT=" + collector.endpoint()}},
      {"unreachable", 202, {key, "VEXORA_STUDIO_ANALYTICS_ENDPOINT=http://127.0.0.1:9/2/httpapi"}},
      {"no key", 202, {"VEXORA_STUDIO_ANALYTICS_ENDPOINT=" + collector.endpoint()}},
  };
  // The first case, "accepted", fills these two, and the later cases are compared with them.
  std::optional<std::vector<std::pair<std::string, std::string>>> first_shown;
  std::optional<json> first_events;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must begin as a first start; state saved by the case before could change the
    // events.
    fs::remove_all(tmp_ / "data");
    collector.set_status(c.status, R"({"code":400,"error":"invalid"})");
    // The collector is shared by all cases and its count keeps growing, so each case measures from
    // here.
    const size_t before = collector.http().request_count();
    auto child = start(c.env, false);
    auto shown = events_until(*child, "backend:installation-incomplete");
    json events = ask(*child, R"({"id":3,"command":"get_startup_events"})");
    ASSERT_TRUE(events.contains("result")) << events.dump();
    // A refused request has still reached the collector and counts. In the unreachable case the
    // events go to another address, so there is nothing to wait for.
    if (c.name == "accepted" || c.name == "refused") {
      EXPECT_TRUE(collector.http().wait_for_requests(before + shown.size() + 1));
    }
    // The end of its input is what tells the child to quit, so this comes before the wait for its
    // exit.
    child->close_input();
    EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), 0);
    if (c.name == "no key") {
      // Checked only after the child has exited, when it can send nothing more.
      EXPECT_EQ(collector.http().request_count(), before);
    }
    if (!first_shown) {
      first_shown = shown;
      first_events = events["result"];
      continue;
    }
    EXPECT_EQ(shown, *first_shown);
    EXPECT_EQ(events["result"], *first_events);
  }
}

}  // namespace
}  // namespace vexora_studio::test
