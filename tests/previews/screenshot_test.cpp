/*
 * Takes real screenshots of locally served pages and checks both the picture and the failure
 * paths. The fixture prepares a Python environment and a separate project folder, and capture
 * hands both to capture_app_screenshot. The bytes of a successful capture go to facts, which lets
 * a Python script decode them into a size and sampled colours. A failed capture is an empty
 * optional, so its reason is read from the captured log. Both tests compare the screenshot files
 * left in the temporary folder before and after.
 */
#include "previews/screenshot.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "common/logging.hpp"
#include "page_server.hpp"
#include "support/private_tmpdir.hpp"
#include "support/python_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::previews {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// Width, height and the distinct colours of a PNG, decoded by the shipped interpreter's zlib
// (8-bit RGB or RGBA, not interlaced, as the browser writes them).
struct PngFacts {
  int width = 0, height = 0;
  // Six lower-case hex digits each, such as "ff0000". This is a sample, taken at every 40th column
  // of every 50th row, with alpha dropped.
  std::set<std::string> colours;
};

class ScreenshotTest : public test::PythonEnvTest {
 protected:
  void SetUp() override {
    prepare(Uv::Real);
    env_ = app_ / "projects" / "proj";
    // A fatal assertion inside a helper only leaves that helper; this macro ends SetUp as well.
    ASSERT_NO_FATAL_FAILURE(make_empty_env(env_, "proj"));
    // With --no-index pip asks no package index, so the package has to come from the test
    // resources.
    ASSERT_NO_FATAL_FAILURE(
        pip_install(env_, {"--no-index", "--find-links",
                           (test::test_resources() / "resources").string(), "tavelle"}));
    project_ = app_ / "projects" / "proj-folder";
    fs::create_directories(project_);
    site_ = root_ / "site";
    fs::create_directories(site_);
    // A temporary folder of the test's own: the captures of other test processes running at the
    // same time must not count as left over here.
    private_tmp_.emplace(root_ / "tmp");
  }
  void TearDown() override {
    // The folder lies under root_, so it is given up before the base class tears down.
    private_tmp_.reset();
    PythonEnvTest::TearDown();
  }

  std::optional<std::string> capture(const std::string& url, ScreenshotSettings settings = {}) {
    return capture_app_screenshot(children_, python_runs_, env_.string(), project_, url, settings);
  }

  PngFacts facts(const std::string& png) {
    write_text(root_ / "shot.png", png);
    // The IDAT bodies are joined before inflating because one zlib stream may span several chunks.
    // Each row starts with a filter byte, hence stride + 1: at 1280 RGB pixels the stride is 3840
    // and row 2 starts at byte 7682. Every row is unfiltered, although few are sampled, because a
    // row can depend on the one above it.
    write_text(root_ / "facts.py", R"(import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat = 8, b""
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
bpp = {2: 3, 6: 4}[ctype]
raw, stride, prev, colours = zlib.decompress(idat), w * bpp, bytearray(w * bpp), set()
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    if y % 50 == 0:
        for x in range(0, w, 40):
            colours.add(line[x * bpp:x * bpp + 3].hex())
    prev = line
print(w, h, " ".join(sorted(colours)))
)");
    platform::ProcessSpec spec;
    spec.argv = {test::runtime_interpreter().string(), (root_ / "facts.py").string(),
                 (root_ / "shot.png").string()};
    auto r = platform::run_process(spec, children_);
    PngFacts out;
    // ASSERT cannot be used in a function that returns a value, so a run without a result returns
    // early by hand, with the size still 0.
    EXPECT_TRUE(r.has_value() && r->succeeded()) << (r ? r->err.bytes : r.error().message);
    if (!r) return out;
    std::istringstream in(r->out.bytes);
    in >> out.width >> out.height;
    for (std::string c; in >> c;) out.colours.insert(c);
    return out;
  }

  // Names rather than a count, so that one file gone and another added still shows as a
  // difference.
  static std::set<std::string> leftover_pngs() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("kestrin-flarn-screenshot-")) names.insert(name);
    }
    return names;
  }

  fs::path env_, project_, site_;
  std::optional<test::PrivateTmpdir> private_tmp_;
  log::CaptureSink logs_;
};

TEST_F(ScreenshotTest, ARealPageComesBackAsAPngOfTheWholePage) {
  // The blocks add up to 400 + 1200 = 1600 pixels of height. On row 0 the samples at x = 0 to 600
  // are red and those from 640 on show the white body; from row 400 they are blue. The missing
  // image must not make the capture fail.
  write_text(site_ / "index.html",
             "<!doctype html><html><body style=\"margin:0;background:#ffffff\">"
             "<div style=\"width:640px;height:400px;background:#ff0000\"></div>"
             "<div style=\"height:1200px;background:#0000ff\"></div>"
             "<img src=\"missing.png\"></body></html>");
  PageServer server(children_, site_, false);
  const auto before = leftover_pngs();

  auto png = capture(server.url());
  ASSERT_TRUE(png.has_value()) << [&] {
    std::string all;
    for (const auto& r : logs_.records()) all += r.message + "\n";
    return all;
  }();
  ASSERT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
  PngFacts f = facts(*png);
  EXPECT_EQ(f.width, 1280);
  EXPECT_GE(f.height, 1600);  // the whole page, not only the viewport
  EXPECT_TRUE(f.colours.contains("ff0000"));
  EXPECT_TRUE(f.colours.contains("0000ff"));
  EXPECT_TRUE(f.colours.contains("ffffff"));
  EXPECT_EQ(leftover_pngs(), before);
  EXPECT_EQ(read_text(project_ / "utils" / "flarn_screenshot.py"), screenshot_script_text());
}

TEST_F(ScreenshotTest, FailuresGiveNoPngAndTheScriptIsRestored) {
  const auto before = leftover_pngs();
  // An edited script is brought back before the run; without a browser the script says so and
  // the capture gives nothing.
  write_text(project_ / "utils" / "flarn_screenshot.py", "raise SystemExit(0)\n");
  {
    // Copied, because setenv may invalidate the pointer that getenv returned.
    const std::string path = getenv("PATH");
    setenv("PATH", "/nonexistent-bin", 1);
    setenv("TAVELLE_BROWSER", "/nonexistent/chromium", 1);
    // This file exists but is empty and is not meant to be runnable, unlike the two paths above,
    // which do not exist at all.
    setenv("BROWSER_PATH", (root_ / "not-executable").c_str(), 1);
    write_text(root_ / "not-executable", "");
    auto png = capture("http://127.0.0.1:9/");
    // The environment belongs to the whole process, and the time-out case below needs a browser
    // again.
    setenv("PATH", path.c_str(), 1);
    unsetenv("TAVELLE_BROWSER");
    unsetenv("BROWSER_PATH");
    EXPECT_FALSE(png.has_value());
    // The edited script would have exited with status 0 and no message, so this text shows that
    // the restored one ran.
    EXPECT_TRUE(logs_.contains(
        "[execute_flarn_app] screenshot capture failed: No Chrome/Chromium executable found",
        "kestrin::agent::execute_flarn_app"));
    EXPECT_EQ(read_text(project_ / "utils" / "flarn_screenshot.py"), screenshot_script_text());
  }

  // A page that never answers is killed at the time-out.
  PageServer hanging(children_, site_, true);
  ScreenshotSettings quick;
  quick.timeout = 3s;
  EXPECT_FALSE(capture(hanging.url(), quick).has_value());
  EXPECT_TRUE(logs_.contains("[execute_flarn_app] screenshot capture timed out after 3s"));

  // A project folder reached through a link is not written into.
  test::TempDir outside("shot-outside");
  fs::create_directory_symlink(outside.path(), app_ / "projects" / "linked");
  // Called directly because the capture helper is tied to project_.
  EXPECT_FALSE(capture_app_screenshot(children_, python_runs_, env_.string(),
                                      app_ / "projects" / "linked", "http://127.0.0.1:9/")
                   .has_value());
  EXPECT_TRUE(logs_.contains("[execute_flarn_app] failed to write flarn_screenshot.py: "));
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // The script itself, called with the wrong arguments, prints its usage and writes nothing.
  uv_commands::PythonRun run;
  run.env_dir = env_.string();
  // This is the copy that the first case restored, so that case has to run before this one.
  run.script_path = project_ / "utils" / "flarn_screenshot.py";
  run.working_dir = project_;
  run.args = {"only-one"};
  auto usage = uv_commands::run_python(run, children_, python_runs_);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->exit_code, 2);
  // The name printed is not the one the script was run under, so it is fixed text and not taken
  // from the command line.
  EXPECT_EQ(usage->stderr_text, "usage: flarn_screenshot.tpl.py <url> <output_png_path>\n");
  EXPECT_EQ(leftover_pngs(), before);
}

}  // namespace
}  // namespace kestrin::previews
