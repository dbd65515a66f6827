/*
 * Checks how a session folder becomes a list of migrated files: which files are taken, which
 * module names they give, and how their text is rewritten. The first two tests feed strings
 * straight to the patching and naming functions. The last one builds a folder on disk and runs
 * collect_session_files over it, so its expected texts already hold the rewritten imports.
 */
#include "migrations/session_to_project/session_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.hpp"

namespace kestrin::migrations::session_to_project {

// GoogleTest finds this by argument-dependent lookup, which ignores the unnamed namespace below,
// so it has to stay out here. With it a failed comparison prints names and texts.
void PrintTo(const MigratedFile& f, std::ostream* os) { *os << f.name << ": " << f.content; }

namespace {

struct PatchCase {
  const char* name;
  std::string in;
  std::string out;  // the same as `in` when the text must come out unchanged
  // False passes an empty module set, as if the folder held no helpers.py, and the import must
  // then stay as it is.
  bool with_module = true;
};

// An import is rewritten only when the whole module name is in the set, so "helpers.sub" and
// ".helpers" stay. A path match ends at the quote after uploads and the rest of the line is kept:
// "Path(__file__).parent/'uploads' / 'a.csv'" becomes "Path('uploads') / 'a.csv'". The two quotes
// need not be the same kind; each is kept as found.
TEST(PatchMigratedSessionCode, RewritesSiblingImportsAndDataFolderPaths) {
  const std::vector<PatchCase> cases = {
      {"sibling import", "from helpers import load\n", "from artifacts.helpers import load\n"},
      {"sibling without its file", "from helpers import load\n", "from helpers import load\n",
       false},
      {"no rest", "from helpers", "from artifacts.helpers "},
      {"dotted module", "from helpers.sub import x\n", "from helpers.sub import x\n"},
      {"relative module", "from .helpers import x\n", "from .helpers import x\n"},
      {"two spaces", "from  helpers import x\n", "from  helpers import x\n"},
      {"comment", "# from helpers import x\n", "# from helpers import x\n"},
      {"plain import", "import helpers\n", "import helpers\n"},
      {"tab and carriage return", "x = 1\r\n\tfrom helpers import load\r\ny = 2\r\n",
       "x = 1\r\n\tfrom artifacts.helpers import load\r\ny = 2\r\n"},
      {"unicode indent", "\u00a0\u3000from helpers import x",
       "\u00a0\u3000from artifacts.helpers import x"},
      {"no final line feed", "a\nfrom helpers import x", "a\nfrom artifacts.helpers import x"},
      {"blank lines kept", "\n\n   \nfrom helpers import x\n\n",
       "\n\n   \nfrom artifacts.helpers import x\n\n"},
      {"slash join", "p = Path(__file__).parent/'uploads' / 'a.csv'",
       "p = Path('uploads') / 'a.csv'"},
      {"slash join with spaces", "Path(__file__).parent  /  \"uploads\"", "Path(\"uploads\")"},
      {"mixed quotes", "Path(__file__).parent / \"uploads'", "Path(\"uploads')"},
      {"other folder", "Path(__file__).parent / 'data'", "Path(__file__).parent / 'data'"},
      {"joinpath", "Path(__file__).parent.joinpath(\"uploads\", \"a.csv\")",
       "Path(\"uploads\", \"a.csv\")"},
      {"os.path.join", "os.path.join( os.path.dirname(__file__) , 'uploads' , 'a.csv')",
       "os.path.join('uploads' , 'a.csv')"},
      {"every match", "Path(__file__).parent/'uploads'; Path(__file__).parent/'uploads'",
       "Path('uploads'); Path('uploads')"},
      {"case-sensitive", "path(__file__).parent/'uploads'", "path(__file__).parent/'uploads'"},
  };
  for (const auto& c : cases) {
    std::set<std::string, std::less<>> modules;
    if (c.with_module) modules = {"helpers", "other"};
    EXPECT_EQ(patch_migrated_session_code(c.in, modules), c.out) << c.name;
  }
}

TEST(SessionModuleNames, AreTheListedPythonFilesWithoutTheirSuffix) {
  // Just the ending ".py" counts: "py" has no dot and "c.py.bak" ends otherwise, while ".py"
  // leaves an empty name.
  EXPECT_EQ(session_module_names({"a.py", "b.txt", "py", ".py", "c.py.bak", "load_data.py"}),
            (std::set<std::string, std::less<>>{"a", "", "load_data"}));
}

TEST(CollectSessionFiles, ListsTheReadableTextFilesWithTheirPatchedText) {
  kestrin::test::TempDir base;
  const auto folder = base.path() / "sessions" / "s1";
  std::filesystem::create_directories(folder / "uploads");
  std::filesystem::create_directories(folder / "utils");
  std::filesystem::create_directories(folder / "sub");
  auto write = [&](const std::string& name, const std::string& text) {
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
    // statement, so the file is complete before the folder is read.
    std::ofstream(folder / name, std::ios::binary) << text;
  };
  write("analysis.py", "from helpers import load\n");
  write("helpers.py", "def load(): pass\n");
  write("notes.md", "# Notes\nfrom helpers import nothing\n");
  // The length is given because the bytes are data, not text; 0xff and 0xfe cannot occur in UTF-8,
  // so the file does not count as readable text.
  write("chart.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  for (const char* skipped :
       {"app.py", "uv.lock", "logger.py", "preview_utils.py", "_pictrel_warmup.py"}) {
    write(skipped, "x = 1\n");
  }
  // Differs from the skipped app.py by case alone and must be kept.
  write("App.py", "y = 2\n");
  write("uploads/data.csv", "a,b\n");
  write("sub/inner.py", "z = 3\n");
  // Lies outside the session folder and is reachable only through link.py, which must not be
  // followed.
  std::ofstream(base.path() / "outside.py") << "secret = 1\n";
  ASSERT_EQ(::symlink((base.path() / "outside.py").c_str(), (folder / "link.py").c_str()), 0);

  auto files = collect_session_files(base.path(), "sessions/s1");
  // Directory listing order is unspecified, so the files are sorted before comparing.
  std::sort(files.begin(), files.end(),
            [](const MigratedFile& a, const MigratedFile& b) { return a.name < b.name; });
  // notes.md shows that the rewriting is not limited to Python files.
  EXPECT_EQ(files, (std::vector<MigratedFile>{
                       {"App.py", "y = 2\n"},
                       {"analysis.py", "from artifacts.helpers import load\n"},
                       {"helpers.py", "def load(): pass\n"},
                       {"notes.md", "# Notes\nfrom artifacts.helpers import nothing\n"},
                   }));
  EXPECT_TRUE(collect_session_files(base.path(), "sessions/missing").empty());
}

}  // namespace
}  // namespace kestrin::migrations::session_to_project
