/*
 * Checks how Python source becomes a short listing: an import line, then signatures and docstrings
 * indented beneath it. The string-based tests hand source to scan_project_modules and mostly
 * compare whole line lists, so order, indent and blank lines all count. The folder test builds
 * real files with write and follows them through name listing, reading and scan_module_tree, so
 * every file has to be on disk before the first listing call.
 */
#include "agent/context/module_scanner/module_scanner.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace kestrin::agent::context::module_scanner {
namespace {

using Lines = std::vector<std::string>;

TEST(ModuleScanner, ListsPublicDefinitionsWithSignaturesAndDocstrings) {
  const std::string source =
      "\"\"\"Module docstring.\"\"\"\n"
      "import pandas as pd\n"
      "LIMIT = 5\n"
      "def load(path: str,\n"
      "         n:   int = 5) -> pd.DataFrame:\n"
      "    \"\"\"Load a CSV file.\n"
      "\n"
      "    Returns the first n rows.\n"
      "    \"\"\"\n"
      "    return pd.read_csv(path).head(n)\n"
      "\n"
      "def _private():\n"
      "    pass\n"
      "\n"
      "class Cleaner(Base):\n"
      "    '''Cleans frames.'''\n"
      "    def __init__(self, x):\n"
      "        self.x = x\n"
      "    def run(self, df, strict=False):\n"
      "        \"\"\"Run it.\"\"\"\n"
      "        def inner():\n"
      "            pass\n";
  // The parameter list spans two source lines with extra blanks and comes out as one line with
  // single blanks. The constant, _private, __init__ and the nested inner leave no trace. A class
  // adds no signature line of its own: its docstring sits at two spaces and its methods start with
  // a dot. The blank docstring line stays an empty string, without indent.
  EXPECT_EQ(scan_project_modules(source, "helpers", "artifacts."),
            (Lines{"from artifacts.helpers import load, Cleaner",
                   "  load(path: str, n: int = 5) -> pd.DataFrame", "      Load a CSV file.", "",
                   "      Returns the first n rows.", "  Cleans frames.",
                   "  .run(df, strict=False)", "      Run it."}));
}

TEST(ModuleScanner, EdgeCases) {
  struct Case {
    const char* name;
    std::string source;
    Lines lines;
  };
  // Built by a lambda called on the spot so that the string can be const. It holds 60 docstring
  // lines, ten more than the listing keeps.
  const std::string sixty = [] {
    std::string doc = "def f():\n    \"\"\"\n";
    for (int i = 0; i < 60; ++i) doc += "    line " + std::to_string(i) + "\n";
    return doc + "    \"\"\"\n";
  }();
  Lines sixty_lines{"from m import f", "  f()"};
  for (int i = 0; i < 50; ++i) sixty_lines.push_back("      line " + std::to_string(i));
  sixty_lines.push_back("      ...");

  // With module name "m" and an empty prefix, the import line reads "from m import". A source with
  // no public definition gives no lines at all, not even an import line. A header that can't be
  // read fully still lists its name, with "()" for the parameters, and doesn't swallow the next
  // definition: "def f(a, b" without a closing bracket still leaves g listed.
  const Case cases[] = {
      {"after the runner marker",
       "def a(): pass\n# --- Execute display() ---\ndef b(): pass",
       {"from m import a", "  a()"}},
      {"marker first", "# --- Execute display() ---\ndef a(): pass", {}},
      {"inside a triple-quoted string",
       "x = '''\ndef hidden(): pass\n'''\ndef shown(): pass",
       {"from m import shown", "  shown()"}},
      {"docstring opened on the definition line",
       "def a(): \"\"\"Doc\n   more\"\"\"\ndef b(): pass",
       {"from m import a, b", "  a()", "  b()"}},
      {"only private and display", "def _a(): pass\ndef display(x): pass\nclass _C: pass", {}},
      {"async", "async def fetch(url):\n    pass", {"from m import fetch", "  fetch(url)"}},
      {"non-ASCII name",
       "def gr\u00f6\u00dfe(x):\n    pass",
       {"from m import gr\u00f6\u00dfe", "  gr\u00f6\u00dfe(x)"}},
      {"class without docstring or methods", "class Empty:\n    x = 1", {"from m import Empty"}},
      {"cls stays, self goes, private methods go",
       "class K:\n    @classmethod\n    def make(cls, a): pass\n    def use(self: 'K', b): pass\n"
       "    def _hidden(self): pass",
       {"from m import K", "  .make(cls, a)", "  .use(b)"}},
      {"no parameter list", "def f:\n    pass", {"from m import f", "  f()"}},
      {"empty annotation", "def f() ->:\n    pass", {"from m import f", "  f()"}},
      {"unclosed parameter list",
       "def f(a, b\n\ndef g(): pass",
       {"from m import f, g", "  f()", "  g()"}},
      {"nested brackets and commas",
       "def f(a: Dict[str, int] = {'x': (1, 2)}, *args, **kw) -> Tuple[int, int]: pass",
       {"from m import f",
        "  f(a: Dict[str, int] = {'x': (1, 2)}, *args, **kw) -> Tuple[int, int]"}},
      {"raw docstring is not one", "def f():\n    r\"\"\"Raw.\"\"\"", {"from m import f", "  f()"}},
      {"empty docstring", "def f():\n    \"\"\"\"\"\"", {"from m import f", "  f()"}},
      {"blank docstring", "def f():\n    \"\"\"\n\n   \n    \"\"\"", {"from m import f", "  f()"}},
      {"sixty docstring lines", sixty, sixty_lines},
      {"conditional after a class belongs to it",
       "class C:\n    pass\nif True:\n    def late(self): pass",
       {"from m import C", "  .late()"}},
      {"conditional without class", "if True:\n    def hidden(): pass", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_project_modules(c.source, "m", ""), c.lines) << c.name;
}

TEST(ModuleScanner, HostileSourceStaysLinear) {
  // Many definitions whose colon never comes and whose parameters never close: each header stops
  // at the next definition, so the scan reads every line a bounded number of times.
  std::string source;
  // Each round adds a two-line header that never completes, 100,000 lines in total. Searching from
  // each one to the end of the text would make the work quadratic.
  for (int i = 0; i < 50'000; ++i) source += "def f" + std::to_string(i) + "(a,\n  b -> c\n";
  // One long line of single-quote strings with a double-quote delimiter at its end.
  std::string strings;
  for (int i = 0; i < 100'000; ++i) strings += "'''a'''b";
  source += "x = " + strings + "\"\"\" + 1\n\"\"\"\n";
  auto lines = scan_project_modules(source, "m", "");
  // One import line plus 50,000 signatures. The assertion stops the test before lines[1] is read
  // from a list that is too short.
  ASSERT_EQ(lines.size(), 50'001u);
  EXPECT_EQ(lines[1], "  f0()");
}

// Creates the parent folders first, because opening a stream doesn't. The temporary stream closes
// at the end of its statement, so the text is on disk when write returns. Binary mode keeps the
// bytes as given.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ModuleScanner, ReadsAProjectFolderTheWayTheContextListsIt) {
  kestrin::test::TempDir dir("modules");
  const auto base = dir / "artifacts";
  write(base / "b.py", "def b(): pass");
  write(base / "A.py", "def a(): pass");  // capital letters first
  write(base / "_private.py", "def p(): pass");
  write(base / "__init__.py", "def i(): pass");
  write(base / "notes.txt", "def t(): pass");
  // 17 bytes of code plus 2 MiB of filler, which is over the default size limit but under the 4
  // MiB set further down.
  write(base / "huge.py", "def huge(): pass\n" + std::string(2 * 1024 * 1024, '#'));
  // The lone byte 0xE9 is not valid UTF-8. The file is still listed by name, but it adds no lines
  // to the scan.
  write(base / "latin1.py", "def bad(): pass # \xe9");
  write(dir / "outside.py", "def secret(): pass");
  std::filesystem::create_symlink(dir / "outside.py", base / "linked.py");
  write(base / "lib" / "io.py", "def read(): pass");
  write(base / "utils" / "u.py", "def u(): pass");
  write(base / ".hidden" / "h.py", "def h(): pass");
  write(base / "empty" / "x.txt", "");
  std::filesystem::create_directory_symlink(dir / "elsewhere", base / "linkdir");
  write(dir / "elsewhere" / "e.py", "def e(): pass");

  // Names are chosen without regard to size or encoding, so huge.py and latin1.py appear here and
  // drop out only when their source is read. Leading underscores, other extensions and symbolic
  // links are left out.
  EXPECT_EQ(module_file_names(base), (Lines{"A.py", "b.py", "huge.py", "latin1.py"}));
  // A folder without Python files still counts. The utils folder, the dotted folder and the linked
  // one do not.
  EXPECT_EQ(module_subfolder_names(base), (Lines{"empty", "lib"}));

  auto tree = scan_module_tree(base, "artifacts.");
  // The base folder comes first, then its two subfolders in name order.
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[0].lines,
            (Lines{"from artifacts.A import a", "  a()", "from artifacts.b import b", "  b()"}));
  EXPECT_EQ(tree[1].prefix, "artifacts.empty.");
  EXPECT_TRUE(tree[1].lines.empty());
  EXPECT_EQ(tree[2].lines, (Lines{"from artifacts.lib.io import read", "  read()"}));

  ScanLimits roomy;
  roomy.max_file_bytes = 4 * 1024 * 1024;
  EXPECT_TRUE(read_module_source(base / "huge.py", roomy));
  EXPECT_FALSE(read_module_source(base / "huge.py"));
  EXPECT_FALSE(read_module_source(base / "linked.py"));
  EXPECT_TRUE(scan_module_tree(dir / "missing", "").empty());
}

}  // namespace
}  // namespace kestrin::agent::context::module_scanner
