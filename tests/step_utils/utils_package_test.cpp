/*
 * Writes the Python utility package into a temporary run folder and checks both the files on disk
 * and how they behave when an interpreter imports them. The tests that run a probe through run()
 * get its exit code, standard output and standard error back. Results are read from standard
 * output and messages are searched in standard error, so the two must not mix. Fake packages
 * placed on PYTHONPATH take the place of the plotting, export and browser packages, and
 * environment variables steer them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/code_steps/step_utils/step_utils.hpp"
#include "common/logging.hpp"
#include "platform/process.hpp"
#include "support/python_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::agent::code_steps::step_utils {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::write_text;

// Built from the source tree, because the probes run in a temporary working folder.
const fs::path kFakes = fs::path(KESTRIN_SOURCE_DIR) / "tests" / "fakes" / "python";

struct PyRun {
  // Stays -1 when the process could not be run, so a check for 0 cannot pass by accident.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture for each test, so tests do not share a folder. Several run()
// calls inside one test do share it, and files left by one are seen by the next.
class UtilsPackageTest : public ::testing::Test {
 protected:
  // Runs `code` in the run folder with the package written there; `fakes` are the fake packages
  // whose sources are put on the path.
  PyRun run(const std::string& code, const std::vector<std::string>& fakes,
            const std::map<std::string, std::string>& env = {}) {
    // The package is written anew on each call, with a fixed id; CredentialsAndDataRegistration
    // sets an environment variable of that same name.
    write_utils_package(dir_.path(), "PROJECT_P1");
    write_text(dir_ / "probe.py", code);
    std::string path = dir_.path().string();
    // The run folder comes first on the path, so its utils package is found before anything in the
    // fakes.
    for (const auto& f : fakes) path += ":" + (kFakes / f).string();
    platform::ProcessSpec spec;
    spec.argv = {test::runtime_interpreter().string(), "probe.py"};
    // Starts from these two entries instead of the test's own environment, so a BROWSER_PATH set
    // on the machine cannot change a result.
    spec.environment = platform::Environment::exactly({"PYTHONPATH=" + path, "PATH=/usr/bin:/bin"});
    for (const auto& [k, v] : env) spec.environment.set(k, v);
    spec.working_dir = dir_.path();
    auto r = platform::run_process(spec, children_);
    EXPECT_TRUE(r.has_value());
    // ASSERT_TRUE cannot be used in a function that returns a value, hence the check above and
    // this separate return.
    if (!r) return {};
    return {r->exit_code.value_or(-1), r->out.bytes, r->err.bytes};
  }

  // Declared before children_, so it is destroyed after it and the folder outlasts the registry.
  test::TempDir dir_{"utils"};
  platform::ChildRegistry children_;
};

TEST_F(UtilsPackageTest, WritesTheFilesWithCrLfLineEnds) {
  // Old content in place beforehand shows that an existing __init__.py is overwritten with an
  // empty one.
  write_text(dir_ / "artifacts" / "__init__.py", "stale = 1\n");
  write_utils_package(dir_.path(), "PROJECT_AB_1");
  for (const char* name : {"display_util.py", "get_credential_util.py", "studio_data_util.py"}) {
    std::string text = read_text(dir_ / "utils" / name);
    ASSERT_FALSE(text.empty()) << name;
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      // The conditional picks which counter to raise: "a\r\nb\n" gives one crlf and one lf. The
      // test on i keeps a line feed at the very start from reading before the text.
      if (text[i] == '\n') (i > 0 && text[i - 1] == '\r' ? crlf : lf)++;
    }
    EXPECT_EQ(lf, 0u) << name;
    // With no line feeds at all the check above would pass too, so a fair number of line ends is
    // required as well.
    EXPECT_GT(crlf, 10u) << name;
  }
  EXPECT_EQ(read_text(dir_ / "utils" / "__init__.py"), "");
  EXPECT_EQ(read_text(dir_ / "artifacts" / "__init__.py"), "");
  EXPECT_NE(
      read_text(dir_ / "utils" / "get_credential_util.py").find("NAMESPACE = \"PROJECT_AB_1\""),
      std::string::npos);

  // Without an artifacts folder none is made, while utils is created. The fixture's folder had
  // artifacts only because the stale file was put there.
  test::TempDir bare("bare");
  write_utils_package(bare.path(), "X");
  EXPECT_TRUE(fs::exists(bare / "utils" / "display_util.py"));
  EXPECT_FALSE(fs::exists(bare / "artifacts"));
}

TEST_F(UtilsPackageTest, AFolderThatCannotBeMadeIsLoggedAndTheRestStillWritten) {
  // A plain file at this path makes creating the folder fail.
  write_text(dir_ / "utils", "a file where the folder should be");
  // Has to exist beforehand, since the writer does not create it; the check at the end shows that
  // the failure with utils did not stop the work on artifacts.
  fs::create_directories(dir_ / "artifacts");
  log::CaptureSink logs;
  write_utils_package(dir_.path(), "X");
  EXPECT_TRUE(logs.contains("[write_utils_package] Failed to create utils dir: ",
                            "kestrin::agent::step_utils"));
  EXPECT_TRUE(fs::exists(dir_ / "artifacts" / "__init__.py"));
}

TEST_F(UtilsPackageTest, NothingIsWrittenThroughALink) {
  // The run folder itself, its utils folder and its artifacts folder as links to outside.
  const char* const linked[] = {"", "utils", "artifacts"};
  for (const char* name : linked) {
    SCOPED_TRACE(std::string("linked: ") + name);
    test::TempDir outside("outside");
    test::TempDir parent("run-parent");
    const fs::path run_folder = parent / "project";
    // For the empty name the run folder itself is the link; for "utils" it is project/utils.
    const fs::path link = std::string(name).empty() ? run_folder : run_folder / name;
    // Makes the run folder for the two inner links, but leaves it absent when it is to be the
    // link, as the link could not be created over it.
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside.path(), link);
    log::CaptureSink logs;
    write_utils_package(run_folder, "X");
    // Together these show that the link was neither followed nor replaced by a real folder.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

TEST_F(UtilsPackageTest, AnIdCannotEndTheNamespaceLiteral) {
  // The quote and line feed would close a plain Python literal, the middle would then run as code,
  // and "#" would hide the rest. The backslash, control byte and non-ASCII letter test the
  // remaining escaping.
  const std::string hostile = "a\"\nimport os; os.system('touch pwned') #\\\x01é";
  write_utils_package(dir_.path(), hostile);
  write_text(
      dir_ / "probe.py",
      "import sys\nsys.path.insert(0, '.')\nfrom utils.get_credential_util import NAMESPACE\n"
      "sys.stdout.buffer.write(NAMESPACE.encode('utf-8'))\n");
  // Started directly, because run() would write the package again with its own id and lose this
  // one.
  platform::ProcessSpec spec;
  spec.argv = {test::runtime_interpreter().string(), "probe.py"};
  spec.working_dir = dir_.path();
  auto r = platform::run_process(spec, children_);
  ASSERT_TRUE(r.has_value());
  // The id must come back byte for byte: escaped, not stripped or shortened.
  EXPECT_EQ(r->out.bytes, hostile);
  // A command run by the probe would leave its file here, in the working folder.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

// The cases print one line each, in order. Two-level column names are joined, so ("a", "x")
// becomes "a_x" and ("b", "") becomes "b". A dictionary with a frame under "df" becomes that frame
// plus its title; without one, its values are wrapped one by one. Tuples and sets fall back to
// their text.
TEST_F(UtilsPackageTest, SerializesValuesWithoutThePlottingLibrary) {
  // Duck-typed stand-ins of a data frame and a series; no package but the utilities is present.
  auto r = run(R"(import json
from utils.display_util import _dumps, _serialize_result

class Columns(list):
    nlevels = 1

class MultiColumns(list):
    nlevels = 2

class Frame:
    def __init__(self, columns, rows):
        self.columns = columns
        self.rows = rows
    def to_dict(self, orient):
        return [dict(zip([str(c) for c in self.columns], r)) for r in self.rows]
    def __len__(self):
        return len(self.rows)
    def copy(self):
        return Frame(self.columns, self.rows)

class Series:
    index = [1, 2]
    def to_dict(self):
        return {1: 10, 2: "b"}

class Odd:
    def __str__(self):
        return "odd!"

frame = Frame(Columns(["a", "b"]), [[1, "x"], [2, None]])
cases = [
    None,
    frame,
    Frame(MultiColumns([("a", "x"), ("b", "")]), [[1, 2]]),
    Series(),
    {"title": "T", "df": frame},
    {"title": "T"},
    {"_display_type": "stats", "stats": [("Status", "OK")], "odd": Odd()},
    [1, "s", True, 1.5],
    (1, 2),
    {3},
    Frame(Columns(["x", "note"]), [[float("nan"), "NaN"], [float("inf"), "-Infinity"],
                                   [-float("inf"), None]]),
]
for c in cases:
    print(_dumps(_serialize_result(c)))
)",
               {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<json> got;
  std::istringstream in(r.out);
  // The parser throws on a bare NaN or Infinity, so a float printed that way would fail here
  // already.
  for (std::string line; std::getline(in, line);) got.push_back(json::parse(line));
  std::vector<json> want = {
      json::parse(R"({"type":"none","value":null})"),
      json::parse(R"({"type":"dataframe","data":[{"a":1,"b":"x"},{"a":2,"b":null}],
                      "total_rows":2,"columns":["a","b"]})"),
      json::parse(R"({"type":"dataframe","data":[{"a_x":1,"b":2}],"total_rows":1,
                      "columns":["a_x","b"]})"),
      json::parse(R"({"type":"dict","data":{"1":{"type":"primitive","value":10},
                      "2":{"type":"primitive","value":"b"}}})"),
      json::parse(R"({"type":"dataframe","data":[{"a":1,"b":"x"},{"a":2,"b":null}],
                      "total_rows":2,"columns":["a","b"],"title":"T"})"),
      json::parse(R"({"type":"dict","data":{"title":{"type":"primitive","value":"T"}}})"),
      json::parse(R"({"type":"stats","stats":[["Status","OK"]],"odd":"odd!"})"),
      json::parse(R"({"type":"list","items":[{"type":"primitive","value":1},
                      {"type":"primitive","value":"s"},{"type":"primitive","value":true},
                      {"type":"primitive","value":1.5}]})"),
      json::parse(R"j({"type":"text","value":"(1, 2)"})j"),
      json::parse(R"({"type":"text","value":"{3}"})"),
      // Floats that are not finite are null; the same words inside texts stay.
      json::parse(R"({"type":"dataframe","data":[{"x":null,"note":"NaN"},
                      {"x":null,"note":"-Infinity"},{"x":null,"note":null}],"total_rows":3,
                      "columns":["x","note"]})"),
  };
  // Objects compare by content, so key order does not matter, but the order of the cases does.
  EXPECT_EQ(got, want);
}

// The figure has 2 + 29 = 31 traces, one more than a render keeps. Its layout sets one axis colour
// of its own and an empty polar section, to show what the theme fills in and what it leaves alone.
TEST_F(UtilsPackageTest, FiguresGetThemedThumbnailsThroughTheNamedBrowser) {
  const fs::path render_log = dir_ / "render.jsonl";
  auto r =
      run(R"(import vexora.figures as vf
import pictrel
from utils.display_util import _dumps, _serialize_result
traces = [{"type": "scatter", "x": list(range(15000)), "y": list(range(15000))},
          {"type": "bar", "x": list(range(25000)), "marker": {"color": list(range(25000))}}]
traces += [{"type": "bar", "x": [i]} for i in range(29)]
fig = vf.Figure(data=traces, layout={"title": "T", "xaxis2": {"gridcolor": "mine"}, "polar": {}})
print(_dumps(_serialize_result(fig)))
import sys
print("browser=" + str(pictrel.started_with), file=sys.stderr)
)",
          {"vexora", "pictrel"},
          {{"BROWSER_PATH", "/usr/bin/chromium"}, {"VEXORA_FAKE_RENDER_LOG", render_log.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json result = json::parse(r.out);  // standard output holds the JSON alone
  EXPECT_EQ(result["type"], "figure");
  EXPECT_EQ(result["data"].size(), 31u);  // the result keeps every trace; renders are reduced
  ASSERT_TRUE(result["thumbnail"].is_string());
  ASSERT_TRUE(result["thumbnail_light"].is_string());
  EXPECT_TRUE(result["thumbnail"].get<std::string>().starts_with("iVBORw0KGgo"));  // PNG
  EXPECT_NE(r.err.find("[thumbnail] Using BROWSER_PATH chromium: /usr/bin/chromium"),
            std::string::npos);
  // The probe prints what the fake exporter was started with, which proves that the path was used
  // and not just logged.
  EXPECT_NE(r.err.find("browser=/usr/bin/chromium"), std::string::npos);

  std::vector<json> renders;
  std::istringstream in(read_text(render_log));
  for (std::string line; std::getline(in, line);) renders.push_back(json::parse(line));
  // One line per render, dark first and light second; the count is asserted because both are
  // indexed below.
  ASSERT_EQ(renders.size(), 2u);
  const json& dark = renders[0];
  EXPECT_EQ(dark["layout"]["paper_bgcolor"], "#111111");
  EXPECT_EQ(renders[1]["layout"]["paper_bgcolor"], "#ffffff");
  EXPECT_EQ(dark["layout"]["width"], 735);
  EXPECT_EQ(dark["layout"]["height"], 473);
  // A colour set by the figure wins, while the missing line colour next to it is filled in from
  // the theme.
  EXPECT_EQ(dark["layout"]["xaxis2"]["gridcolor"], "mine");
  EXPECT_EQ(dark["layout"]["xaxis2"]["linecolor"], "#3a3f4b");
  EXPECT_EQ(dark["layout"]["polar"]["bgcolor"], "#111111");
  EXPECT_EQ(dark["layout"]["polar"]["radialaxis"]["gridcolor"], "#3a3f4b");
  ASSERT_EQ(dark["data"].size(), 30u);
  // The 15000-point scatter keeps its points and changes type instead; the bar trace is cut from
  // 25000 to 20000.
  EXPECT_EQ(dark["data"][0]["type"], "scattergl");
  EXPECT_EQ(dark["data"][0]["x"].size(), 15000u);
  EXPECT_EQ(dark["data"][1]["x"].size(), 20000u);
  // The colours are cut along with x, so each bar still has its own.
  EXPECT_EQ(dark["data"][1]["marker"]["color"].size(), 20000u);
}

TEST_F(UtilsPackageTest, NoBrowserIsEverDownloaded) {
  // Must not appear: its absence shows that no download was asked for. No BROWSER_PATH is given
  // and the chrome path passed below is not created, so there is no browser to start, and the
  // figure has to come back without thumbnails.
  const fs::path marker = dir_ / "download-requested";
  auto r = run(R"(import vexora.figures as vf
from utils.display_util import _dumps, _serialize_result
print(_dumps(_serialize_result(vf.Figure(data=[{"type": "bar", "y": [1]}]))))
)",
               {"vexora", "pictrel", "tavelle"},
               {{"TAVELLE_FAKE_CHROME", (dir_ / "dl" / "chrome-linux64" / "chrome").string()},
                {"TAVELLE_FAKE_DOWNLOAD_MARKER", marker.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json result = json::parse(r.out);
  EXPECT_EQ(result["type"], "figure");
  EXPECT_FALSE(result.contains("thumbnail"));
  EXPECT_FALSE(result.contains("thumbnail_light"));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(r.err.find("Thumbnails disabled"), std::string::npos);
}

TEST_F(UtilsPackageTest, OnlyTheExportersOwnDownloadIsRemoved) {
  // The same figure is used in all three runs; only the place of the browser changes.
  const std::string script = R"(import vexora.figures as vf
from utils.display_util import _dumps, _serialize_result
print(_dumps(_serialize_result(vf.Figure(data=[{"type": "bar", "y": [1]}]))))
)";
  // A broken small download of the browser package is removed after the failed start.
  write_text(dir_ / "dl" / "chrome-linux64" / "chrome", "tiny");
  auto own = run(script, {"vexora", "pictrel", "tavelle"},
                 {{"TAVELLE_FAKE_CHROME", (dir_ / "dl" / "chrome-linux64" / "chrome").string()},
                  {"PICTREL_FAKE_START_ERROR", "browser crashed"}});
  // A browser that fails to start costs the thumbnails, not the script.
  ASSERT_EQ(own.exit_code, 0) << own.err;
  EXPECT_FALSE(fs::exists(dir_ / "dl" / "chrome-linux64"));
  // Removal takes the "chrome-" folder and stops there, leaving its parent.
  EXPECT_TRUE(fs::exists(dir_ / "dl"));

  // A "chrome-" folder reached through a link is left alone, and so is what it points to.
  write_text(dir_ / "elsewhere" / "chrome", "tiny");
  // A second folder, so that this case does not depend on what the first run removed.
  fs::create_directories(dir_ / "dl2");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "dl2" / "chrome-linux64");
  auto linked = run(script, {"vexora", "pictrel", "tavelle"},
                    {{"TAVELLE_FAKE_CHROME", (dir_ / "dl2" / "chrome-linux64" / "chrome").string()},
                     {"PICTREL_FAKE_START_ERROR", "browser crashed"}});
  ASSERT_EQ(linked.exit_code, 0) << linked.err;
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "chrome"));

  // A browser named by BROWSER_PATH is never removed, even inside a "chrome-" folder.
  write_text(dir_ / "sys" / "chrome-stable" / "chrome", "tiny");
  // Both variables name the same file, so it also looks like the package's own download;
  // BROWSER_PATH has to take precedence.
  auto named = run(script, {"vexora", "pictrel", "tavelle"},
                   {{"BROWSER_PATH", (dir_ / "sys" / "chrome-stable" / "chrome").string()},
                    {"TAVELLE_FAKE_CHROME", (dir_ / "sys" / "chrome-stable" / "chrome").string()},
                    {"PICTREL_FAKE_START_ERROR", "browser crashed"}});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_TRUE(fs::exists(dir_ / "sys" / "chrome-stable" / "chrome"));
  // No thumbnail means that the start did fail, so the file above survived a real failure.
  EXPECT_FALSE(json::parse(named.out).contains("thumbnail"));
}

TEST_F(UtilsPackageTest, CredentialsAndDataRegistration) {
  const std::string script = R"(from utils.get_credential_util import get_credential
from utils.studio_data_util import register_data
print(get_credential("X", "d"))
print(get_credential("Y", "d", scope="ignored"))
frame = object()
print(register_data(frame, "n") is frame)
)";
  // With no credentials set, both lookups give the default "d", and the unused scope argument is
  // accepted. The last line shows that register_data hands back the very same object.
  auto none = run(script, {});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "d\nd\nTrue\n");
  EXPECT_NE(none.err.find("Credential namespace 'PROJECT_P1' not found"), std::string::npos);

  // The variable is named after the id that run() writes into the package. X is found and gives 1;
  // Y is absent from the JSON and still gives "d".
  auto stored = run(script, {}, {{"PROJECT_P1", R"({"X": "1"})"}});
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, "1\nd\nTrue\n");
  EXPECT_NE(stored.err.find("Retrieved credential for key 'X'"), std::string::npos);
  EXPECT_EQ(stored.err.find("\"1\""), std::string::npos);  // values are never printed

  // Text that does not parse gives the same output as no credentials at all; only the message
  // differs.
  auto broken = run(script, {}, {{"PROJECT_P1", "not json"}});
  EXPECT_EQ(broken.out, "d\nd\nTrue\n");
  EXPECT_NE(broken.err.find("Failed to parse credentials"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::agent::code_steps::step_utils
