/*
 * Checks the Python text that a preview places in a project: the shim that starts the app, and the
 * support files preview_utils.py and logger.py. The shim is examined as a string from
 * build_app_shim, then as the file write_app_shim leaves on disk, and last by running it against
 * small stub modules that print what it does to them. The support file tests write and delete in a
 * temporary folder, then compare the bytes on disk and the captured log, which is where skips and
 * failures show up.
 */
#include "previews/texts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/logging.hpp"
#include "page_server.hpp"
#include "platform/process.hpp"
#include "support/python_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::previews {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// No line feed without its carriage return, and a CR LF at the very end.
void expect_crlf_throughout(const std::string& text) {
  // A failed ASSERT leaves only this helper, so the calling test still goes on to its other
  // checks.
  ASSERT_FALSE(text.empty());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      // An LF at index 0 has nothing before it and counts as bare. A CR without an LF is not
      // reported.
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  EXPECT_TRUE(text.ends_with("\r\n"));
}

TEST(AppShim, ModuleNamesAndFolderLiterals) {
  // Slashes become dots, and a doubled .py ending goes as a whole. A backslash is kept here; it is
  // write_app_shim that refuses such a name.
  struct Case {
    std::string_view filename, module;
  } modules[] = {{"app.py", "app"},
                 {"pages/app.py", "pages.app"},
                 {"report.py.py", "report"},
                 {"a\\b.py", "a\\b"}};
  for (const auto& c : modules) {
    SCOPED_TRACE(std::string(c.filename));
    EXPECT_EQ(shim_module_name(c.filename), c.module);
    // The line ends on both sides are part of the search, so the import must be a whole line of
    // its own.
    EXPECT_NE(build_app_shim("/p", c.filename)
                  .find("\r\nfrom " + std::string(c.module) + " import app\r\n"),
              std::string::npos);
  }
  // The expected text is a single-quoted Python literal: backslashes are doubled, a quote gets a
  // backslash and a line feed becomes \x0a. C++ escaping doubles the backslashes once more, so
  // four in this source are two in the shim.
  struct Folder {
    std::string_view dir, literal;
  } folders[] = {{"C:\\Data\\p\\artifacts", "'C:\\\\Data\\\\p\\\\artifacts'"},
                 {"/home/o'neil/p", "'/home/o\\'neil/p'"},
                 // A line end in a folder name must not end the literal and add code.
                 {"/tmp/x\nimport os", "'/tmp/x\\x0aimport os'"}};
  for (const auto& f : folders) {
    SCOPED_TRACE(std::string(f.dir));
    EXPECT_NE(build_app_shim(f.dir, "app.py")
                  .find("\r\nsys.path.insert(0, " + std::string(f.literal) + ")\r\n"),
              std::string::npos);
  }
}

TEST(AppShim, CrLfThroughoutWithTheExternalBlockBeforeTheInlineOne) {
  const std::string shim = build_app_shim("/p", "app.py");
  expect_crlf_throughout(shim);
  // A placeholder still present would mean that the template was not filled in completely.
  for (std::string_view p : {"{session_dir_repr}", "{module_name}", "{inline_index_css}",
                             "{external_stylesheets_css}"}) {
    EXPECT_EQ(shim.find(p), std::string::npos) << p;
  }
  const auto external = shim.find("_external_stylesheets = getattr(");
  const auto inline_css = shim.find("_inline_css = \"\\n\".join(");
  // Both must be found before they are compared: npos is the largest value, so a missing inline
  // block would pass the less-than check.
  ASSERT_NE(external, std::string::npos);
  ASSERT_NE(inline_css, std::string::npos);
  EXPECT_LT(external, inline_css);
  // Each inserted block is followed by one empty line.
  EXPECT_NE(shim.find("filepath=_ext_path))\r\n\r\n"), std::string::npos);
  EXPECT_NE(shim.find("filepath=_inline_css_path))\r\n\r\n"), std::string::npos);
  // 8050 is only the fallback for an unset PORT; the run test further down sets 8123 and expects
  // that.
  EXPECT_NE(shim.find("        port=int(os.environ.get(\"PORT\", \"8050\")),\r\n"
                      "        debug=False,\r\n    )\r\n"),
            std::string::npos);
  EXPECT_EQ(shim.find("origins=[\"*\"]"), std::string::npos);
}

TEST(AppShim, WriterRefusesNamesThatAreNoModule) {
  test::TempDir dir("shim");
  const fs::path project = dir / "proj";
  fs::create_directories(project);
  // Each name breaks the module form in its own way: a step upwards, an absolute path, a statement
  // after a semicolon, a leading digit, a backslash, an empty part between two dots, and no name
  // at all.
  for (std::string_view bad :
       {"../app.py", "/abs/app.py", "x; import os.py", "1app.py", "pages\\app.py", "a..b.py", ""}) {
    SCOPED_TRACE(std::string(bad));
    auto r = write_app_shim(project, "/p", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "App file name is not an importable module: " + std::string(bad));
  }
  // Checked after the whole list, so it covers every refusal above.
  EXPECT_FALSE(fs::exists(project / "app.py"));
  // The name given selects the module to import; the shim itself is written as app.py directly in
  // the project folder.
  ASSERT_TRUE(write_app_shim(project, "/p/artifacts", "pages/app.py").has_value());
  EXPECT_EQ(read_text(project / "app.py"), build_app_shim("/p/artifacts", "pages/app.py"));

  // A project folder that is a link is never written through.
  test::TempDir outside("shim-outside");
  fs::create_directory_symlink(outside.path(), dir / "linked");
  auto linked = write_app_shim(dir / "linked", "/p", "app.py");
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().starts_with("Failed to write shim: ")) << linked.error();
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

class SupportFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_); }
  test::TempDir dir_{"support"};
  // Initialised from dir_, which therefore has to be declared first.
  fs::path folder_ = dir_ / "env";
  log::CaptureSink logs_;
};

TEST_F(SupportFilesTest, WrittenWithCrLfAndRewrittenOnlyWhenTheyDiffer) {
  expect_crlf_throughout(preview_utils_text());
  expect_crlf_throughout(logger_text());

  write_injected_preview_files(folder_);
  EXPECT_EQ(read_text(folder_ / "preview_utils.py"), preview_utils_text());
  EXPECT_EQ(read_text(folder_ / "logger.py"), logger_text());

  // Identical bytes are left alone (the same inode stays); the LF form, an edited file and bytes
  // that are not UTF-8 are rewritten.
  const auto inode = [](const fs::path& p) {
    // Zeroed, so a failed stat yields inode 0 and not an indeterminate value.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode(folder_ / "logger.py");
  write_text(folder_ / "preview_utils.py", "import os\n");
  // Cleared so that the match below can only come from the second write.
  logs_.clear();
  write_injected_preview_files(folder_);
  // The same inode would not rule out a rewrite in place, so the log line is checked as well.
  EXPECT_EQ(inode(folder_ / "logger.py"), before);
  EXPECT_TRUE(logs_.contains("Skipping write of logger.py (content unchanged)",
                             "kestrin::handlers::start_preview"));
  EXPECT_EQ(read_text(folder_ / "preview_utils.py"), preview_utils_text());

  std::string lf = logger_text();
  // Leaves the same text with bare line feeds, which shows that the comparison does not ignore
  // line ends.
  std::erase(lf, '\r');
  write_text(folder_ / "logger.py", lf);
  write_text(folder_ / "preview_utils.py", "bad \xff bytes");
  logs_.clear();
  write_injected_preview_files(folder_);
  EXPECT_EQ(read_text(folder_ / "logger.py"), logger_text());
  EXPECT_EQ(read_text(folder_ / "preview_utils.py"), preview_utils_text());
  // Content that cannot be read as text is logged, and the file is still replaced.
  EXPECT_TRUE(logs_.contains("Failed to read existing preview_utils.py, will overwrite: "));
}

TEST_F(SupportFilesTest, LinksAreReplacedOrRefusedNeverFollowed) {
  test::TempDir outside("support-outside");
  write_text(outside / "target.py", "keep\n");
  // A link in place of a file is replaced by the file itself.
  fs::create_symlink(outside / "target.py", folder_ / "logger.py");
  write_injected_preview_files(folder_);
  EXPECT_FALSE(fs::is_symlink(folder_ / "logger.py"));
  EXPECT_EQ(read_text(folder_ / "logger.py"), logger_text());
  // Had the link been followed, this file would now hold the logger text.
  EXPECT_EQ(read_text(outside / "target.py"), "keep\n");

  // A link as the folder: nothing is written there, each file a warning.
  fs::create_directory_symlink(outside.path(), dir_ / "linked");
  logs_.clear();
  write_injected_preview_files(dir_ / "linked");
  EXPECT_FALSE(fs::exists(outside / "preview_utils.py"));
  EXPECT_FALSE(fs::exists(outside / "logger.py"));
  EXPECT_TRUE(logs_.contains("Failed to write preview_utils.py: "));
  EXPECT_TRUE(logs_.contains("Failed to write logger.py: "));

  // Gives the delete call something to remove, so a followed link would be noticed.
  write_text(outside / "preview_utils.py", "theirs\n");
  delete_preview_utils(dir_ / "linked");
  EXPECT_TRUE(fs::exists(outside / "preview_utils.py"));
  EXPECT_TRUE(logs_.contains("Failed to delete preview_utils.py at "));
}

TEST_F(SupportFilesTest, StopDeletesOnlyTheUtilities) {
  write_injected_preview_files(folder_);
  delete_preview_utils(folder_);
  EXPECT_FALSE(fs::exists(folder_ / "preview_utils.py"));
  EXPECT_TRUE(fs::exists(folder_ / "logger.py"));
  logs_.clear();
  // Deleting a second time finds no file, and that is logged as its own case.
  delete_preview_utils(folder_);
  EXPECT_TRUE(logs_.contains("preview_utils.py not found at ", "kestrin::handlers::stop_preview"));
}

// The shim run by the shipped interpreter against a stand-in app and embedding package: it
// imports the app from a folder whose name holds a quote, caches and registers the remote style
// sheets (once, skipping what cannot be fetched) before the inline styles, and plugs the
// embedding with the studio's origins only.
TEST(AppShimRun, ImportsTheAppRegistersItsStylesAndEmbedsItForTheStudiosOriginsOnly) {
  test::TempDir dir("shim-run");
  // Declared before the server that takes it, so it is destroyed after it.
  platform::ChildRegistry children;
  const fs::path site = dir / "site";
  write_text(site / "theme.css", "h1 { color: blue; }");
  PageServer server(children, site, false);
  const std::string sheet = server.url() + "theme.css";

  const fs::path session = dir / "o'neil" / "artifacts";
  // Of the four style sheet entries only the third, the served address passed as argument, should
  // be registered; the others are a dict, a local path and an address that is not expected to
  // answer. run prints the registered resources last, so their order shows in the output.
  write_text(session / "pages" / "my_app.py", R"(import os, sys, types
class _Css:
    def __init__(self):
        self.resources = []
    def append_css(self, resource):
        self.resources.append(resource)
class _App:
    index_string = "<html><STYLE id=a>body { color: red; }</style><style>p {}</style></html>"
    def __init__(self, assets):
        sheets = [{"href": "x"}, "/local.css", sys.argv[1], "http://127.0.0.1:9/gone.css"]
        self.config = types.SimpleNamespace(assets_folder=assets, external_stylesheets=sheets)
        self.css = _Css()
    def run(self, host, port, debug):
        print("run", host, port, debug)
        for r in self.css.resources:
            print("css", r["asset_path"], r["filepath"])
app = _App(os.path.join(os.path.dirname(__file__), "assets"))
)");
  write_text(dir / "stubs" / "flarn_embedded.py", R"(class Embeddable:
    def __init__(self, origins, supports_credentials):
        print("origins", origins, supports_credentials)
    def plug(self, app):
        print("plugged")
)");
  const fs::path project = dir / "proj";
  fs::create_directories(project);
  ASSERT_TRUE(write_app_shim(project, session.string(), "pages/my_app.py").has_value());

  auto run_shim = [&] {
    platform::ProcessSpec spec;
    // app.py is relative to the working directory, the project folder. The sheet address becomes
    // sys.argv[1], which the stub app reads.
    spec.argv = {test::runtime_interpreter().string(), "app.py", sheet};
    // The child gets exactly these variables and inherits none. The list of allowed origins
    // contains a star, which must not reach the embedding.
    spec.environment = platform::Environment::exactly(
        {"PYTHONPATH=" + (dir / "stubs").string(), "PATH=/usr/bin:/bin", "PORT=8123",
         "VEXORA_STUDIO_KESTRIN_URL=http://127.0.0.1:8099",
         "VEXORA_STUDIO_ALLOWED_ORIGINS=tauri://localhost, *"});
    spec.working_dir = project;
    auto r = platform::run_process(spec, children);
    EXPECT_TRUE(r.has_value());
    // The lambda returns a string, so ASSERT is not possible; an empty result makes the comparison
    // by the caller fail.
    if (!r) return std::string();
    EXPECT_EQ(r->exit_code.value_or(-1), 0) << r->err.bytes;
    return r->out.bytes;
  };
  // The test never creates this folder, so the shim has to do it before it can store a style
  // sheet.
  const fs::path assets = session / "pages" / "assets";
  // The first 12 hex digits of the address's MD5.
  platform::ProcessSpec md5;
  md5.argv = {test::runtime_interpreter().string(), "-c",
              "import hashlib, sys; print(hashlib.md5(sys.argv[1].encode()).hexdigest()[:12])",
              sheet};
  auto digest = platform::run_process(md5, children);
  ASSERT_TRUE(digest.has_value());
  // Taking 12 characters also drops the line feed that print adds.
  const std::string cached = "_studio_external_" + digest->out.bytes.substr(0, 12) + ".css";
  const std::string expected =
      "origins ['http://127.0.0.1:8099', 'http://localhost:8099', 'tauri://localhost'] True\n"
      "plugged\n"
      "run localhost 8123 False\n"
      "css " +
      cached + " " + (assets / cached).string() +
      "\n"
      "css _studio_index_inline.css " +
      (assets / "_studio_index_inline.css").string() + "\n";
  // The whole output is compared, so an extra css line for a skipped sheet would fail too.
  EXPECT_EQ(run_shim(), expected);
  // The contents of both style elements, the upper-case one with an attribute included, joined by
  // one line feed.
  EXPECT_EQ(read_text(assets / "_studio_index_inline.css"), "body { color: red; }\np {}");
  EXPECT_EQ(read_text(assets / cached), "h1 { color: blue; }");

  // A second start uses the cached file: nothing is fetched again.
  write_text(site / "theme.css", "changed");
  // The cache name depends on the address and not on the content, so the changed sheet still maps
  // to the stored file.
  EXPECT_EQ(run_shim(), expected);
  EXPECT_EQ(read_text(assets / cached), "h1 { color: blue; }");
}

}  // namespace
}  // namespace kestrin::previews
