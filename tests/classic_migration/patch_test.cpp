#include "classic_migration/patch.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "fixture.hpp"

namespace kestrin::classic_migration {
namespace {

using test::ClassicDataTest;

std::vector<MigrationFile> files_of(std::initializer_list<const char*> paths) {
  std::vector<MigrationFile> out;
  for (const char* p : paths) out.push_back({p, std::filesystem::path("/nowhere") / p});
  return out;
}

struct Case {
  std::string in;
  std::string out;  // empty: unchanged
};

void expect_cases(const std::vector<Case>& cases, auto&& transform) {
  for (const auto& c : cases) {
    PatchedText r = transform(c.in);
    const std::string& expected = c.out.empty() ? c.in : c.out;
    EXPECT_EQ(r.text, expected) << "input: " << c.in;
    EXPECT_EQ(r.changed, !c.out.empty()) << "input: " << c.in;
  }
}

TEST(ArtifactImports, OnlyProjectModulesMoveUnderArtifacts) {
  const std::unordered_set<std::string> modules = {"pages.layout", "utils", "theme"};
  expect_cases(
      {
          {"from pages.layout import component\n",
           "from artifacts.pages.layout import component\n"},
          {"x = 1\n    from utils import f, g\n", "x = 1\n    from artifacts.utils import f, g\n"},
          {"from pages import layout\n", ""},  // "pages" itself is no module here
          {"from numpy import array\nimport os\n", ""},
          {"import utils\n", "import artifacts.utils as utils\n"},
          {"import utils \t# helpers\n", "import artifacts.utils as utils  # helpers\n"},
          {"import utils\r\nx = 1\r\n", "import artifacts.utils as utils\r\nx = 1\r\n"},
          {"import utils as u\nimport utils, os\nimport pages.layout\n", ""},
          {"from artifacts.pages.layout import component\n", ""},
          {"text = 'from utils import x'\n", ""},
      },
      [&](const std::string& t) { return rewrite_artifact_imports(t, modules); });
  // "from pages import layout" moves once pages/__init__.py makes "pages" a module.
  EXPECT_EQ(rewrite_artifact_imports("from pages import layout\n", {"pages"}).text,
            "from artifacts.pages import layout\n");
  // A second rewrite finds nothing left to do.
  const std::string once =
      rewrite_artifact_imports("import theme\nfrom utils import f\n", modules).text;
  EXPECT_EQ(rewrite_artifact_imports(once, modules), (PatchedText{once, false}));
}

TEST(DataPaths, WholeLiteralsOfDataFilesPointAtUploads) {
  // data/sub/x.csv contributes the bare name x.csv.
  const auto names =
      collect_data_file_names(files_of({"data/sales.csv", "data/sub/x.csv", "data.csv", "app.py"}));
  EXPECT_EQ(names, (std::vector<std::string>{"sales.csv", "x.csv"}));
  expect_cases(
      {
          {"pd.read_csv(\"data/sales.csv\")\n", "pd.read_csv(\"uploads/sales.csv\")\n"},
          {"a = 'data/sales.csv'; b = \"data/x.csv\"\n",
           "a = 'uploads/sales.csv'; b = \"uploads/x.csv\"\n"},
          {"a = \"data/sales.csv'\n", ""},
          {"a = \"data/sub/x.csv\"\nb = \"./data/x.csv\"\nc = \"data/other.csv\"\n", ""},
      },
      [&](const std::string& t) { return rewrite_data_paths(t, names); });
}

TEST(ClassicEmbedding, PluginWiringAndGuardedImportsGo) {
  log::CaptureSink logs;
  expect_cases(
      {
          {"import flarn_embedded\nimport flarn\n\napp = flarn.Flarn(\n    __name__,\n"
           "    plugins=[flarn_embedded.Embeddable(origins=['*'])],\n\n)\n",
           "import flarn\n\napp = flarn.Flarn(\n    __name__,\n)\n"},
          {"app = Flarn(__name__, plugins = [ flarn_embedded.Embeddable() ] ,  title='x')\n",
           "app = Flarn(__name__, title='x')\n"},
          {"import os\n# classic preview hook\ntry:\n    import preview_utils\n"
           "except ImportError:\n    pass\nrun()\n",
           "import os\nrun()\n"},
          {"try:\r\n    import preview_utils\r\nexcept Exception:\r\n    pass\r\nrun()\r\n",
           "run()\r\n"},
          {"import flarn\napp = flarn.Flarn(__name__)\n", ""},
      },
      strip_classic_embedding);
  EXPECT_EQ(logs.count("flarn_embedded is still referenced"), 0u);

  // A use of the package that survives keeps its import, with one warning.
  const std::string kept =
      "import flarn_embedded\nplugins=[flarn_embedded.Embeddable()],\nflarn_embedded.setup(app)\n";
  auto r = strip_classic_embedding(kept);
  EXPECT_EQ(r.text, "import flarn_embedded\nflarn_embedded.setup(app)\n");
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(logs.count("    warning: flarn_embedded is still referenced after patching -- leaving "
                       "`import flarn_embedded` in place; patch this file manually"),
            1u);
}

const std::string kChartBlock =
    "\n\ndef display():\n"
    "    kwargs = {}\n"
    "    kwargs.update(\n"
    "        {k: v[\"default\"] for k, v in component()[\"test_inputs\"].items()}\n"
    "    )\n"
    "\n"
    "    _ns = globals()\n"
    "    _candidates = sorted(\n"
    "        n for n, v in _ns.items()\n"
    "        if callable(v)\n"
    "        and (n.startswith(\"update_\") or \"_update\" in n)\n"
    "        and getattr(v, \"__module__\", None) == _ns.get(\"__name__\")\n"
    "    )\n"
    "    fn = _ns.get(\"update\") or _ns.get(\"_update_logic\")\n"
    "    if fn is None and _candidates:\n"
    "        fn = _ns[_candidates[0]]\n"
    "    result = fn(**kwargs)\n"
    "    if isinstance(result, (tuple, list)) and len(result) > 0:\n"
    "        return result[0]\n"
    "    return result\n";

TEST(DisplayFunction, ComponentsGetAReRunnableEntryPoint) {
  EXPECT_EQ(add_display_function("def component():\n    pass\n", false, std::nullopt),
            (PatchedText{"def component():\n    pass\n" + kChartBlock, true}));
  // Without a final line break one blank line separates the block.
  EXPECT_EQ(add_display_function("x = 1", false, std::nullopt).text, "x = 1" + kChartBlock);

  auto table = add_display_function("x = 1\n", true, "pages.filters");
  EXPECT_TRUE(table.changed);
  EXPECT_NE(table.text.find("    kwargs = {}\n"
                            "    from artifacts.pages.filters import component as "
                            "_filter_component\n    kwargs.update(\n        {k: v[\"default\"] "
                            "for k, v in _filter_component()[\"test_inputs\"].items()}\n    )\n"
                            "    kwargs.update(\n"),
            std::string::npos)
      << table.text;
  EXPECT_TRUE(
      table.text.ends_with("        row_data = result\n    return pd.DataFrame(row_data)\n"));

  EXPECT_EQ(add_display_function("def display():\n    return 1\n", false, std::nullopt).changed,
            false);
  EXPECT_TRUE(
      add_display_function("class A:\n    def display(self):\n        pass\n", false, std::nullopt)
          .changed);

  auto crlf = add_display_function("x = 1\r\n", false, std::nullopt).text;
  EXPECT_EQ(crlf.find("\n", 0), crlf.find("\r\n") + 1);
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 1)) {
    ASSERT_EQ(crlf[at - 1], '\r') << "a bare line feed at " << at;
  }
}

TEST(DisplayFunction, AFilterNameThatIsNoPythonNameNeverBecomesCode) {
  for (const char* hostile : {"pages.filters\nimport os; os.system('x')", "f'il\"ter", "a..b",
                              "1abc", "pages.my-filters", ""}) {
    log::CaptureSink logs;
    auto r = add_display_function("x = 1\n", false, std::string(hostile));
    EXPECT_EQ(r.text, "x = 1\n" + kChartBlock) << hostile;
    EXPECT_TRUE(logs.contains("is not a dotted Python name", "kestrin::classic_migration::patch"));
  }
}

const std::string kLayout = "def component():\n    return html.Div()\n\n\n";

TEST(ThemeAndLayoutMerge, TheClassicWiringIsReplacedByTheThemeAndTheLayout) {
  const std::string app = "import flarn\n" + std::string(CLASSIC_WIRING_BLOCK) + "app.run()\n";
  const std::string theme = "# colours\ntheme = {\"colors\": {\"primary\": \"#000\"}}\nother = 1\n";
  EXPECT_EQ(merge_theme_and_layout(app, theme, kLayout),
            "import flarn\ntheme = {\"colors\": {\"primary\": \"#000\"}}\n\n"
            "def component():\n    return html.Div()\n\nlayout = component\napp.run()\n");

  // A CRLF app comes out CRLF throughout, whatever the other two use.
  std::string crlf_app = app;
  for (size_t at = crlf_app.find('\n'); at != std::string::npos; at = crlf_app.find('\n', at + 2)) {
    crlf_app.replace(at, 1, "\r\n");
  }
  auto merged = merge_theme_and_layout(crlf_app, theme, kLayout);
  ASSERT_TRUE(merged.has_value());
  EXPECT_NE(merged->find("layout = component\r\napp.run()\r\n"), std::string::npos);
  EXPECT_EQ(merged->find("\n\n"), std::string::npos);

  // The theme pattern is not anchored to a word start: base_theme's literal is taken.
  auto base = merge_theme_and_layout(app, "base_theme = {\"a\": 1}\ntheme = {\"b\": 2}\n", kLayout);
  ASSERT_TRUE(base.has_value());
  EXPECT_NE(base->find("import flarn\ntheme = {\"a\": 1}\n\n"), std::string::npos);

  std::string off_by_one = app;
  off_by_one.replace(off_by_one.find("Error importing theme"), 5, "Fault");
  EXPECT_EQ(merge_theme_and_layout(off_by_one, theme, kLayout), std::nullopt);
  EXPECT_EQ(merge_theme_and_layout(app, "theme = {\"a\": {\"b\": {\"c\": 1}}}\n", kLayout),
            std::nullopt);
  EXPECT_EQ(merge_theme_and_layout(app, "colours = 1\n", kLayout), std::nullopt);
}

TEST(ModuleNames, EveryImportableNameOfTheProjectsPythonFiles) {
  EXPECT_EQ(
      collect_module_names(
          files_of({"a.py.py", "pages/__init__.py", "__init__.py", "pages/layout.py",
                    "preview_utils.py", "data/x.csv", "utils/fmt.py"})),
      (std::unordered_set<std::string>{"a", "pages", "__init__", "pages.layout", "utils.fmt"}));
}

TEST_F(ClassicDataTest, ThemeAndLayoutImportsElsewhereKeepThemSeparate) {
  auto p = classic("c1");
  p.file("app.py", "").file("theme.py", "").file("pages/layout.py", "from theme import theme\n");
  p.file("preview_utils.py", "import theme\n").file("notes.txt", "from theme import x\n");
  auto files = collect_migration_files(p.uploads());
  EXPECT_FALSE(imports_theme_or_layout(files, "app.py"));
  const char* importers[] = {"from theme import colours\n", "import theme\n",
                             "from pages.layout import component\n", "from pages import layout\n",
                             "  import pages.layout as l\n"};
  for (const char* text : importers) {
    p.file("pages/other.py", text);
    EXPECT_TRUE(imports_theme_or_layout(collect_migration_files(p.uploads()), "app.py")) << text;
  }
  p.file("pages/other.py", "import themes\nfrom pages import layouts\n");
  EXPECT_FALSE(imports_theme_or_layout(collect_migration_files(p.uploads()), "app.py"));
}

TEST_F(ClassicDataTest, TheMigrationsOrderMergesThenPatchesEachFile) {
  auto p = classic("c1");
  p.file("app.py", "import flarn_embedded\nimport flarn\n" + std::string(CLASSIC_WIRING_BLOCK) +
                       "app = flarn.Flarn(__name__, plugins=[flarn_embedded.Embeddable()])\n");
  p.file("theme.py", "theme = {\"font\": \"x\"}\n");
  p.file("pages/layout.py",
         "from utils import load\n\ndef component():\n"
         "    return load(\"data/sales.csv\")\n");
  p.file("utils.py", "def load(p):\n    return p\n");
  p.file("charts/revenue.py", "from utils import load\n\ndef component():\n    return {}\n");
  p.file("data/sales.csv", "a,b\n");
  auto files = collect_migration_files(p.uploads());
  auto inputs = build_patch_inputs(files, "app.py", {"charts/revenue.py"}, {}, "pages.filters");
  log::CaptureSink logs;
  auto plan = plan_theme_layout_merge(files, inputs);
  ASSERT_TRUE(plan.merged_app_text.has_value());
  EXPECT_EQ(plan.skip_set, (std::unordered_set<std::string>{"theme.py", "pages/layout.py"}));
  EXPECT_TRUE(logs.contains("Merging theme.py and pages/layout.py directly into app.py",
                            "kestrin::classic_migration::migrate"));

  auto app = patch_migrated_source("app.py", *plan.merged_app_text, inputs);
  EXPECT_TRUE(app.embedding_stripped);
  EXPECT_EQ(app.text,
            "import flarn\ntheme = {\"font\": \"x\"}\n\nfrom artifacts.utils import load\n\n"
            "def component():\n    return load(\"uploads/sales.csv\")\n\nlayout = component\n"
            "app = flarn.Flarn(__name__, )\n");
  auto chart = patch_migrated_source(
      "charts/revenue.py", read_source_text(p.uploads() / "charts/revenue.py")->text, inputs);
  EXPECT_FALSE(chart.embedding_stripped);
  EXPECT_TRUE(chart.text.starts_with("from artifacts.utils import load\n"));
  EXPECT_NE(chart.text.find("from artifacts.pages.filters import component"), std::string::npos);
  auto csv = patch_migrated_source("data/sales.csv", "\"data/sales.csv\"", inputs);
  EXPECT_EQ(csv.text, "\"data/sales.csv\"");
  for (const char* line :
       {"  Patched app.py: removed classic-only flarn_embedded/preview_utils wiring",
        "  Patched charts/revenue.py: rewrote intra-project import(s) to use artifacts.*",
        "  Patched charts/revenue.py: added a display() function for re-run support"}) {
    EXPECT_TRUE(logs.contains(line, "kestrin::classic_migration::migrate")) << line;
  }

  // Another file importing the theme keeps all three apart.
  p.file("pages/home.py", "from theme import theme\n");
  logs.clear();
  auto apart = plan_theme_layout_merge(collect_migration_files(p.uploads()), inputs);
  EXPECT_EQ(apart.merged_app_text, std::nullopt);
  EXPECT_TRUE(apart.skip_set.empty());
  EXPECT_TRUE(logs.contains("Note: theme.py/pages/layout.py will NOT be merged into app.py"));
}

}  // namespace
}  // namespace kestrin::classic_migration
