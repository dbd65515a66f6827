/*
 * Checks how a project's Python files are followed through their imports, from one entry file to
 * the set of project files it needs. The walk works on text alone: split_statements cuts a file
 * into logical lines, parse_imported_names takes the names from an import list, and
 * resolve_module_path looks a dotted name up among the map's keys. The tests cover the walk as a
 * whole and then these three steps. No Python runs, and no file is read from disk.
 */
#include "artifacts/import_graph.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kestrin::artifacts::import_graph {
namespace {

// An ordered set makes the comparison independent of the order in which the walk found the files.
std::set<std::string> sorted(const LocalImports& s) { return {s.begin(), s.end()}; }

// The worked layout: a top-level file and a package with a sub-package.
SourceMap project(std::initializer_list<std::pair<const std::string, std::string>> texts) {
  SourceMap m{{"report.py", ""},
              {"lib/__init__.py", ""},
              {"lib/helpers.py", ""},
              {"lib/io/__init__.py", ""},
              {"lib/io/csv_tools.py", ""},
              {"lib/io/sql.py", ""},
              {"util.py", ""},
              {"__init__.py", ""}};
  // A text given for a path of the layout replaces its empty one, and an unknown path is added.
  for (const auto& [k, v] : texts) m[k] = v;
  return m;
}

TEST(ImportGraph, ResolvesImportsAgainstTheProjectsFiles) {
  struct Case {
    const char* name;
    std::string entry;
    std::string text;
    std::set<std::string> expected;
  };
  const std::string csv = "lib/io/csv_tools.py";
  const Case cases[] = {
      {"package prefix",
       "report.py",
       "from artifacts.lib.helpers import load",
       {"report.py", "lib/helpers.py", "lib/__init__.py"}},
      {"package itself", "report.py", "import artifacts", {"report.py", "__init__.py"}},
      {"relative, same package",
       csv,
       "from . import sql",
       {csv, "lib/io/sql.py", "lib/io/__init__.py", "lib/__init__.py"}},
      {"relative, one up",
       csv,
       "from ..helpers import load",
       {csv, "lib/helpers.py", "lib/__init__.py"}},
      {"relative, past the root", csv, "from ...util import x", {csv, "util.py"}},
      {"top-level file, dots cannot climb",
       "report.py",
       "from .. import util",
       {"report.py", "util.py"}},
      {"dotted import with alias",
       "report.py",
       "import lib.io.sql as q, os",
       {"report.py", "lib/io/sql.py", "lib/io/__init__.py", "lib/__init__.py"}},
      {"from package import module",
       "report.py",
       "from lib import helpers, load",
       {"report.py", "lib/__init__.py", "lib/helpers.py"}},
      {"empty pieces of a name are left out",
       "report.py",
       "import lib......helpers",
       {"report.py", "lib/helpers.py", "lib/__init__.py"}},
      {"library modules give nothing",
       "report.py",
       "import os, sys\nfrom __future__ import annotations\nfrom pandas import *",
       {"report.py"}},
      {"indented under a try",
       "report.py",
       "try:\n    import util\nexcept ImportError:\n  pass",
       {"report.py", "util.py"}},
      {"own package file only when imported", csv, "x = 1", {csv}},
      {"comment line", "report.py", "# import util", {"report.py"}},
      {"string on a code line",
       "report.py",
       "s = \"import util\"\nt = 'from lib import x'",
       {"report.py"}},
      {"import-like line of a docstring counts",
       "report.py",
       "\"\"\"\nimport util\n\"\"\"",
       {"report.py", "util.py"}},
      {"parenthesised list",
       "report.py",
       "from lib import (\n    helpers,\n    load,\n)",
       {"report.py", "lib/__init__.py", "lib/helpers.py"}},
      {"backslash continuation",
       "report.py",
       "from lib import load, \\\n    helpers",
       {"report.py", "lib/__init__.py", "lib/helpers.py"}},
      {"comment between continued lines",
       "report.py",
       "from lib import load, \\\n# old\n    helpers",
       {"report.py", "lib/__init__.py", "lib/helpers.py"}},
      {"blank line ends a continued statement",
       "report.py",
       "import os, \\\n\nimport util",
       {"report.py", "util.py"}},
      // Inside an open parenthesis the comment is part of the list: "# old: helpers" gives "#".
      {"comment inside parentheses",
       "report.py",
       "from lib.io import (\n    csv_tools,\n    # old: sql\n    sql_missing,\n)",
       {"report.py", "lib/io/__init__.py", "lib/__init__.py", "lib/io/csv_tools.py"}},
      {"unbalanced parenthesis keeps the statement open",
       "report.py",
       "import os  # (\nimport util\n)",
       {"report.py"}},
      {"entry not in the map", "new.py", "", {"new.py"}},
  };
  for (const auto& c : cases) {
    SourceMap m = project({{c.entry, c.text}});
    // project() has just added the entry, so it is taken out again to test an entry the map does
    // not know. Such an entry is still part of its own result.
    if (c.entry == "new.py") m.erase("new.py");
    EXPECT_EQ(sorted(collect_local_imports(c.entry, m)), c.expected) << c.name;
  }
}

// Starting at a.py the walk meets b.py, then c.py, and both import a.py again. A file already
// collected must not be followed twice, or the walk would never end.
TEST(ImportGraph, FollowsImportsTransitivelyAndEndsCycles) {
  SourceMap m{{"a.py", "import b"}, {"b.py", "from c import f\nimport a"}, {"c.py", "import a"}};
  EXPECT_EQ(sorted(collect_local_imports("a.py", m)),
            (std::set<std::string>{"a.py", "b.py", "c.py"}));
  EXPECT_EQ(sorted(collect_local_imports("c.py", m)),
            (std::set<std::string>{"a.py", "b.py", "c.py"}));
  // With an empty map there is nothing to follow, and the result is the entry alone.
  EXPECT_EQ(sorted(collect_local_imports("x.py", {})), (std::set<std::string>{"x.py"}));
}

TEST(ImportGraph, StatementsAndNames) {
  // A line break inside parentheses becomes one space, so with the two blanks of the next line
  // three stand before b. A backslash is dropped and its line break also becomes a space, which
  // gives four blanks before the comma. Blank lines and comment lines give no statement.
  EXPECT_EQ(split_statements("from a import (\n  b,\n  c)\nx = 1\n  \nimport d \\\n  , e\n# c"),
            (std::vector<std::string>{"from a import (   b,   c)", "x = 1", "import d    , e"}));
  struct Case {
    const char* list;
    std::vector<std::string> names;
  };
  // The list is cut at commas and the first word of each piece is the name, so aliases fall away
  // and empty pieces vanish. A # has no special meaning here: "a  # b, c" is cut into "a  # b" and
  // "c", which gives a and c.
  const Case cases[] = {
      {"helpers as h, os", {"helpers", "os"}},
      {"(a,\n b)", {"a", "b"}},
      {"*", {"*"}},
      {"a, , b", {"a", "b"}},
      {"a  # b, c", {"a", "c"}},
      {"\u00a0\u00e9t\u00e9\u3000x", {"\u00e9t\u00e9"}},  // Unicode blanks separate words
  };
  for (const auto& c : cases) EXPECT_EQ(parse_imported_names(c.list), c.names) << c.list;

  SourceMap m{{"a/b.py", ""}, {"c/__init__.py", ""}, {"c.py", ""}};
  // A module's file is tried before its package, and an empty string means that no file of the map
  // matches.
  EXPECT_EQ(resolve_module_path("a.b", m), "a/b.py");
  EXPECT_EQ(resolve_module_path("c", m), "c.py");  // the module before the package
  EXPECT_EQ(resolve_module_path("..", m), "");
  EXPECT_EQ(resolve_module_path("artifacts.c", m), "");  // the prefix rule is the walk's
}

TEST(ImportGraph, HostileTextStaysCheap) {
  // One statement of a million characters with a hundred thousand names, a name far longer than
  // any key, and an unclosed parenthesis that swallows the rest of the file.
  std::string names;
  for (int i = 0; i < 100'000; ++i) names += "n" + std::to_string(i) + ", ";
  // The half million dots leave just empty pieces, so the module is lib.x. The list does end in
  // helpers, but lib/helpers.py is not reached, because the names are looked up under lib.x and
  // not under lib.
  std::string text = "from lib" + std::string(500'000, '.') + "x import " + names + "helpers\n";
  // A name of 200 000 letters is well formed but equals no key, so it adds nothing to the result.
  text += "import " + std::string(200'000, 'a') + "\n";
  text += "from lib import (\n" + std::string(100'000, '\n') + "import util\n";
  SourceMap m = project({{"report.py", text}});
  // lib...x has the pieces lib and x and names no file; the open parenthesis runs to the end, so
  // the last statement imports "import" from lib, and only lib itself resolves.
  EXPECT_EQ(sorted(collect_local_imports("report.py", m)),
            (std::set<std::string>{"report.py", "lib/__init__.py"}));
}

}  // namespace
}  // namespace kestrin::artifacts::import_graph
