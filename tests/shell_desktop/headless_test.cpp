// The headless program through its standard input and output.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "headless_child.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio {
namespace {

using nlohmann::json;
using test::HeadlessChild;

class HeadlessTest : public ::testing::Test {
 protected:
  HeadlessTest() {
    std::filesystem::create_directories(tmp_ / "runtime");
    std::filesystem::permissions(tmp_ / "runtime", std::filesystem::perms::owner_all);
  }
  std::vector<std::string> env() const {
    return {"XDG_RUNTIME_DIR=" + (tmp_ / "runtime").string(),
            "XDG_DATA_HOME=" + (tmp_ / "data").string()};
  }
  kestrin::test::TempDir tmp_{"shell-desktop"};
};

TEST_F(HeadlessTest, AnswersCommandsAndRefusesWhatIsNotGrantedOrKnown) {
  HeadlessChild app({"--headless"}, env());
  ASSERT_TRUE(app.started());
  struct Case {
    std::string command;
    json expected;  // a result, or {"error": needle}
  };
  const std::vector<Case> cases = {
      {"plugin:app|version", "0.0.97"},
      {"plugin:app|name", "Vexora Studio"},
      {"plugin:app|identifier", "com.vexora.studio"},
      {"plugin:deep-link|get_current", nullptr},
      {"get_foo", {{"error", "Command get_foo not found"}}},
      {"plugin:fs|mkdir", {{"error", "plugin:fs|mkdir not allowed"}}},
      {"plugin:window|close", {{"error", "plugin:window|close not allowed"}}},
      {"plugin:shell|execute", {{"error", "plugin:shell|execute not allowed"}}},
      {"plugin:clipboard-manager|read_text", {{"error", "not allowed"}}},
      {"plugin:window|title",
       {{"error", "plugin:window|title cannot be carried out: the program runs without a window"}}},
      {"plugin:log|log", {{"error", "plugin:log|log: \"level\" must be a number 1 to 5"}}},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ++id;
    app.send_line(kestrin::json::dump_sorted(
        json{{"id", id}, {"command", c.command}, {"args", json::object()}}));
    json reply = app.json_line();
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply["id"], id);
    if (c.expected.is_object()) {
      ASSERT_TRUE(reply.contains("error")) << reply;
      EXPECT_NE(reply["error"].get<std::string>().find(c.expected["error"].get<std::string>()),
                std::string::npos)
          << reply;
    } else {
      EXPECT_EQ(reply, (json{{"id", id}, {"result", c.expected}}));
    }
  }
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(HeadlessTest, MalformedLinesGetAnErrorLineAndTheNextLinesAreStillAnswered) {
  HeadlessChild app({"--headless"}, env());
  struct Case {
    std::string line;
    json id;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"garbage", nullptr, "Invalid request: "},
      {"[1,2]", nullptr, "expected a JSON object"},
      {R"({"id":"7","command":"plugin:app|name"})", nullptr, "\"id\" must be an integer"},
      {R"({"command":"plugin:app|name"})", nullptr, "\"id\" must be an integer"},
      {R"({"id":3})", 3, "expected one of \"command\" and \"menu\""},
      {R"({"id":4,"command":"plugin:app|name","menu":"zoom_in"})", 4, "expected one of"},
      {R"({"id":5,"command":5})", 5, "\"command\" must be a string"},
      {R"({"id":6,"command":"plugin:app|name","args":[1]})", 6, "\"args\" must be an object"},
      {R"({"id":8,"menu":null})", 8, "\"menu\" must be a string"},
      {R"({"id":9,"command":"plugin:app|name"} trailing)", nullptr, "Invalid request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    app.send_line(c.line);
    json reply = app.json_line();
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply["id"], c.id);
    ASSERT_TRUE(reply["error"].is_string()) << reply;
    EXPECT_NE(reply["error"].get<std::string>().find(c.needle), std::string::npos) << reply;
    EXPECT_FALSE(reply.contains("result"));
  }
  // Blank lines are no requests; a line past the size limit is one error and nothing else.
  app.send("\n  \n");
  app.send(std::string(1100 * 1024, 'x'));
  app.send_line("x");
  json too_long = app.json_line();
  EXPECT_EQ(too_long["id"], nullptr);
  EXPECT_NE(too_long["error"].get<std::string>().find("longer than"), std::string::npos);
  // Two requests in one write, the second without its line end before the input ends.
  app.send(R"({"id":20,"command":"plugin:app|version"})"
           "\n"
           R"({"id":21,"command":"plugin:app|name"})");
  app.close_input();
  EXPECT_EQ(app.json_line(), (json{{"id", 20}, {"result", "0.0.97"}}));
  EXPECT_EQ(app.json_line(), (json{{"id", 21}, {"result", "Vexora Studio"}}));
  EXPECT_EQ(app.line(std::chrono::seconds(5)), std::nullopt);
  EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(HeadlessTest, ZoomMenuItemsBecomeEventsAndOtherItemsDoNothing) {
  HeadlessChild app({"--headless"}, env());
  const std::vector<std::pair<std::string, json>> cases = {
      {"zoom_in", "zoom-in"}, {"zoom_out", "zoom-out"}, {"zoom_reset", "zoom-reset"},
      {"zoom-in", nullptr},   {"Zoom_In", nullptr},     {"quit", nullptr},
      {"", nullptr},
  };
  int id = 100;
  for (const auto& [item, event] : cases) {
    SCOPED_TRACE(item);
    app.send_line(kestrin::json::dump_sorted(json{{"id", ++id}, {"menu", item}}));
    if (!event.is_null()) {
      EXPECT_EQ(app.json_line(), (json{{"event", event}, {"payload", nullptr}}));
    }
    EXPECT_EQ(app.json_line(), (json{{"id", id}, {"result", nullptr}}));
  }
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
}

// Each way a run ends is said on standard error, once; a closing terminal's SIGHUP is a stop as
// SIGTERM is.
TEST_F(HeadlessTest, EndsWithZeroOnEachStopSignalAndTheEndOfInputAndSaysWhy) {
  struct Case {
    int signal;  // 0: the input ends
    std::string said;
  };
  const Case cases[] = {
      {SIGTERM, "vexora-studio: signal 15 (SIGTERM) received; stopping.\n"},
      {SIGINT, "vexora-studio: signal 2 (SIGINT) received; stopping.\n"},
      {SIGHUP, "vexora-studio: signal 1 (SIGHUP) received; stopping.\n"},
      {0, "vexora-studio: its standard input ended; stopping.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const auto err = tmp_ / "stderr.txt";
    HeadlessChild app({"--headless"}, env(), err.string());
    app.send_line(R"({"id":1,"command":"plugin:app|version"})");
    ASSERT_EQ(app.json_line(), (json{{"id", 1}, {"result", "0.0.97"}}));
    if (c.signal != 0) {
      ::kill(app.pid(), c.signal);
    } else {
      app.close_input();
    }
    EXPECT_EQ(app.wait_exit(), 0);
    std::stringstream said;
    said << std::ifstream(err).rdbuf();
    const size_t at = said.str().find(c.said);
    EXPECT_NE(at, std::string::npos) << said.str();
    EXPECT_EQ(said.str().find("stopping.", at + c.said.size()), std::string::npos) << said.str();
  }
}

TEST_F(HeadlessTest, AnAppDataFolderThatCannotBeMadeStopsTheStart) {
  std::ofstream(tmp_ / "data") << "a file where the data folder goes";
  HeadlessChild app({"--headless"}, env(), (tmp_ / "stderr.txt").string());
  EXPECT_EQ(app.wait_exit(), 101);
  std::stringstream err;
  err << std::ifstream(tmp_ / "stderr.txt").rdbuf();
  EXPECT_NE(err.str().find("Failed to create app data directory: "), std::string::npos)
      << err.str();
  EXPECT_EQ(app.line(std::chrono::milliseconds(100)), std::nullopt);
}

TEST_F(HeadlessTest, WithoutADisplayTheProgramSaysSoAndRunsHeadless) {
  auto no_display = env();
  no_display.push_back("DISPLAY=");
  no_display.push_back("WAYLAND_DISPLAY=");
  HeadlessChild app({}, no_display, (tmp_ / "stderr.txt").string());
  app.send_line(R"({"id":1,"command":"plugin:app|version"})");
  EXPECT_EQ(app.json_line(), (json{{"id", 1}, {"result", "0.0.97"}}));
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
  std::stringstream err;
  err << std::ifstream(tmp_ / "stderr.txt").rdbuf();
  EXPECT_NE(err.str().find("vexora-studio: no display could be opened; running headless"),
            std::string::npos)
      << err.str();
}

}  // namespace
}  // namespace vexora_studio
