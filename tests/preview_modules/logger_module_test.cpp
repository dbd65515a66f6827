/*
 * Runs small Python scripts against the logger module that is injected into preview folders, and
 * checks what they print. Set-up builds a real environment with pandas and writes the injected
 * files into a folder; run() puts a probe script beside them and returns its output. One case
 * checks the text that tbl() and schema() produce, the other the JSON log records and the level
 * filter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "previews/texts.hpp"
#include "support/python_env.hpp"

namespace kestrin::previews {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::write_text;

class LoggerModuleTest : public test::PythonEnvTest {
 protected:
  void SetUp() override {
    prepare(Uv::Real);
    env_ = app_ / "projects" / "proj";
    // A fatal assertion inside a helper only returns from that helper; the wrapper makes SetUp
    // stop as well, so no package is installed into an environment that was not made.
    ASSERT_NO_FATAL_FAILURE(make_empty_env(env_, "proj"));
    ASSERT_NO_FATAL_FAILURE(pip_install(env_, {"pandas"}));
    folder_ = app_ / "projects" / "preview";
    fs::create_directories(folder_);
    write_injected_preview_files(folder_);
  }

  // Each call overwrites probe.py, whose name the log records repeat in filename and call_stack. A
  // non-zero exit is reported with the script's standard error, but the output is still returned.
  uv_commands::PythonRunOutput run(const std::string& code,
                                   std::map<std::string, std::string> env = {}) {
    write_text(folder_ / "probe.py", code);
    uv_commands::PythonRun r;
    r.env_dir = env_.string();
    r.script_path = folder_ / "probe.py";
    r.working_dir = folder_;
    r.env_additions = std::move(env);
    // Set after the caller's additions are moved in, so it wins over any PYTHONPATH among them;
    // this folder is where "from logger import" finds the injected module.
    r.env_additions["PYTHONPATH"] = folder_.string();
    auto out = uv_commands::run_python(r, children_, python_runs_);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    if (!out) return {};
    EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
    return *out;
  }

  fs::path env_, folder_;
};

TEST_F(LoggerModuleTest, TableExcerptsAndColumnSummaries) {
  auto out = run(R"(import json
import pandas as pd
from logger import tbl, schema
print(json.dumps({
    "150": tbl(pd.DataFrame({"n": range(150)})),
    "151": tbl(pd.DataFrame({"n": range(151)})),
    "200": tbl(pd.DataFrame({"n": range(200)})),
    "text": tbl("SELECT 1"),
    "schema_text": schema("SELECT 1"),
    "schema": schema(pd.DataFrame({
        "x": [1.0] * 1999 + [None],
        "name": ["a"] * 3 + ["b"] * 1997,
        "flag": [True] * 1200 + [False] * 800,
        "long": ["y" * 300] * 2000,
    }), max_width=40),
    "cols": schema(pd.DataFrame({f"c{i}": [i] for i in range(4)}), max_cols=2),
}))
)");
  json r = json::parse(out.stdout_text);
  std::vector<std::string> lines150, lines151, lines200;
  for (auto [key, into] : {std::pair{"150", &lines150}, {"151", &lines151}, {"200", &lines200}}) {
    std::istringstream in(r[key].get<std::string>());
    for (std::string l; std::getline(in, l);) into->push_back(l);
  }
  ASSERT_EQ(lines150.size(), 152u);  // header, the table's heading, 150 rows
  EXPECT_EQ(lines150[0], "150 rows, 1 columns");
  ASSERT_EQ(lines151.size(), 153u);  // header, heading, 75 rows, separator, 75 rows
  EXPECT_EQ(lines151[0], "151 rows, 1 columns");
  // Row n of the first half is at index n + 2, so row 74 is at 76. The separator follows at 77 in
  // place of row 75, and row 76 comes next at 78. With 200 rows the same 150 are kept and 50 are
  // left out.
  EXPECT_EQ(lines151[77], "── 1 more rows ──");
  EXPECT_EQ(utf8::trim(lines151[76]), "74");
  EXPECT_EQ(utf8::trim(lines151[78]), "76");
  EXPECT_EQ(lines200[77], "── 50 more rows ──");
  EXPECT_EQ(r["text"], "Unsupported data type for tbl()");
  EXPECT_EQ(r["schema_text"], "Unsupported data type for schema(), must be DataFrame");
  // Labels padded to the longest ("x (<0.1%, 1 null)", 17) plus 2, then a blank; values past
  // 40 characters cut to 37 and "...".
  auto line = [](std::string label, std::string value) {
    // The colon counts towards the 19: "name:" is 5 characters and gets 14 blanks, while the
    // longest label is 18 with its colon and gets one.
    label += ':';
    label.resize(19, ' ');
    return label + " " + value;
  };
  // One null in 2000 rows is 0.05%, hence "<0.1%". Text values are listed by falling count, so "b"
  // comes before "a". In the last column the opening quote and 36 letters make up the 37
  // characters kept, and the closing quote is cut off.
  EXPECT_EQ(r["schema"], "Data summary: 2000 rows, 4 columns\n" +
                             line("x (<0.1%, 1 null)", "1.0 to 1.0, mean=1.0, median=1.0") + "\n" +
                             line("name", "\"b\" (1997), \"a\" (3), 2 unique") + "\n" +
                             line("flag", "\"True\" (1200), \"False\" (800), 2 unique") + "\n" +
                             line("long", "\"" + std::string(36, 'y') + "..."));
  EXPECT_EQ(r["cols"],
            "Data summary: 1 rows, 4 columns\nc0:  0 to 0, mean=0.0, median=0.0\n"
            "c1:  1 to 1, mean=1.0, median=1.0\n... and 2 more columns");
}

TEST_F(LoggerModuleTest, JsonRecordsOnStandardOutputAtTheLevelTheEnvironmentNames) {
  const std::string code = R"(from logger import logger
def inner():
    logger.debug("dbg %s", 1)
    logger.warning("warn %s", 2)
inner()
)";
  struct Case {
    std::string level;
    std::vector<std::string> messages;
  } cases[] = {{"DEBUG", {"dbg 1", "warn 2"}},
               {"debug", {"dbg 1", "warn 2"}},
               {"", {"warn 2"}},
               {"LOUD", {"warn 2"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::map<std::string, std::string> env;
    // An empty level adds no LOG_LEVEL at all. That case and the unknown name LOUD both expect the
    // debug record to be dropped and the warning kept.
    if (!c.level.empty()) env["LOG_LEVEL"] = c.level;
    auto out = run(code, env);
    std::vector<json> records;
    std::istringstream in(out.stdout_text);
    // Each line must be a complete JSON record; anything else on standard output makes the parse
    // throw and fails the test.
    for (std::string l; std::getline(in, l);) records.push_back(json::parse(l));
    ASSERT_EQ(records.size(), c.messages.size()) << out.stdout_text;
    for (std::size_t i = 0; i < records.size(); ++i)
      EXPECT_EQ(records[i]["message"], c.messages[i]);
    const json& last = records.back();
    // The parsed record sorts its keys; their order is checked on the raw line below.
    EXPECT_EQ(last["level"], "warning");
    EXPECT_EQ(last["filename"], "probe.py");
    // The warning call is on the fourth line of the probe script, so adding a line above it
    // changes this number.
    EXPECT_EQ(last["lineno"], 4);
    EXPECT_TRUE(last["request_id"].is_null());
    // The two entries match the two frames in the script: inner() and the module-level call to it.
    EXPECT_EQ(last["call_stack"], json::array({"probe.py", "probe.py"}));
    EXPECT_TRUE(last["timestamp"].get<std::string>().ends_with("+00:00"));
    // Finds the start of the last record, which also requires timestamp to be its first key:
    // without a match, substr would throw.
    const std::string raw = out.stdout_text.substr(out.stdout_text.rfind("{\"timestamp\""));
    EXPECT_LT(raw.find("\"level\""), raw.find("\"message\""));
    EXPECT_LT(raw.find("\"lineno\""), raw.find("\"request_id\""));
    EXPECT_LT(raw.find("\"request_id\""), raw.find("\"call_stack\""));
  }
}

}  // namespace
}  // namespace kestrin::previews
