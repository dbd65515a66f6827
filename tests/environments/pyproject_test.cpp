/*
 * Checks the text handling around a Python project on in-memory strings: package names,
 * pyproject.toml documents, dependency listings, uv lock text and the rendered templates. A
 * document is parsed, its dependencies are read and replaced, and the serialized text is parsed
 * again to show that the change survives. Rendered templates go through the same parser, which
 * ties their hand-built quoting to what a TOML reader accepts.
 */
#include "environments/pyproject.hpp"

#include <gtest/gtest.h>

#include "environments/templates.hpp"

namespace kestrin::environments {
namespace {

// The name ends at the first operator, bracket, "@" or ";", then is trimmed and lower-cased, and a
// run of "-", "_" and "." becomes one "-": "a--__..b" gives "a-b". A space inside the name does
// not cut it, and lower-casing reaches beyond ASCII, as the UTF-8 row shows.
TEST(NormalizePackageName, CutsAtOperatorsMarkersAndExtras) {
  const std::pair<const char*, const char*> cases[] = {
      {"flarn~=4.4.0", "flarn"},
      {"flarn-embedded==3.0.1", "flarn-embedded"},
      {"vexora>=6.5.0,<7", "vexora"},
      {" Foo_Bar.baz >= 1.0", "foo-bar-baz"},
      {"requests[socks]", "requests"},
      {"Flarn_Embedded", "flarn-embedded"},
      {"pkg @ https://example.org/pkg.whl", "pkg"},
      {"name; python_version<'3.12'", "name"},
      {"a--__..b", "a-b"},
      {"two words", "two words"},
      {"\xC3\x89LAN", "\xC3\xA9lan"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_package_name(in), out) << in;
}

TEST(Pyproject, ReadingSettingAndWritingTheDependencyList) {
  auto doc = parse_toml_document(
      "# a comment\n[tool.uv]\nfind-links = [\"/w\"]\n\n[project]\nname = \"p\"\n"
      "dependencies = [\"b\", 3, \"a\"]\nversion = \"1\"\n");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  // The integer 3 is skipped rather than failing the read, and the order is that of the file, not
  // sorted.
  EXPECT_EQ(read_project_dependencies(*doc), (std::vector<std::string>{"b", "a"}));
  // Setting replaces the whole array, so the non-string entry goes too.
  ASSERT_TRUE(set_project_dependencies(*doc, {"x>=1", "y"}));
  auto text = serialize_toml_document(*doc);
  ASSERT_TRUE(text.has_value());
  // Comments are gone, keys come in byte order, arrays on one line.
  EXPECT_EQ(*text,
            "[project]\ndependencies = [ \"x>=1\", \"y\" ]\nname = \"p\"\nversion = \"1\"\n\n"
            "[tool.uv]\nfind-links = [ \"/w\" ]\n");
  auto back = parse_toml_document(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(read_project_dependencies(*back), (std::vector<std::string>{"x>=1", "y"}));

  // A plain string in place of the array counts as no dependencies, not as a list of one.
  auto odd = parse_toml_document("[project]\ndependencies = \"pandas\"\n");
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(read_project_dependencies(*odd).empty());
  // Setting does not create a missing [project] table; it reports an error.
  auto none = parse_toml_document("[tool]\nx = 1\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(set_project_dependencies(*none, {"a"}).error(),
            "pyproject.toml is missing a [project] section");
  EXPECT_FALSE(parse_toml_document("[project\n").has_value());
}

TEST(Pyproject, ListingsAndLockPackages) {
  EXPECT_EQ(format_dependency_listing("install", {}),
            "Installed. Current dependencies:\n(no dependencies)");
  EXPECT_EQ(format_dependency_listing("remove", {"a", "b"}),
            "Removed. Current dependencies:\na\nb");
  EXPECT_EQ(format_dependency_listing("list", {"a"}), "Current dependencies:\na");

  // An entry without a version is left out. Names stay as written, so "six" and "Six" are both
  // kept.
  auto packages = read_uv_lock_packages(
      "version = 1\n[[package]]\nname = \"six\"\nversion = \"1.17.0\"\n"
      "[[package]]\nname = \"noversion\"\n"
      "[[package]]\nname = \"Six\"\nversion = \"2.0\"\n");
  EXPECT_EQ(packages,
            (std::vector<std::pair<std::string, std::string>>{{"six", "1.17.0"}, {"Six", "2.0"}}));
  // Text that does not parse and a "package" that is no array both give an empty list, with no
  // error to tell them apart.
  EXPECT_TRUE(read_uv_lock_packages("not toml [").empty());
  EXPECT_TRUE(read_uv_lock_packages("package = 3\n").empty());
}

TEST(Templates, ResearchAndProjectTemplatesAreExact) {
  std::string research = render_pyproject(metadata::EnvType::ResearchSession, "/res/resources");
  EXPECT_TRUE(
      research.starts_with("[project]\nname = \"research-mode\"\nversion = \"0.1.0\"\n"
                           "description = \"Vexora Studio agent session\"\n"
                           "requires-python = \">=3.11\"\ndependencies = [\n"
                           "    \"pandas\",\n"));
  EXPECT_TRUE(
      research.ends_with("    \"vexora>=6.5.0,<7\"\n]\n\n[tool.uv]\n"
                         "find-links = [\"/res/resources\"]\n"));
  // Six lines up to "dependencies = [", one for each of 22 packages, and four from the closing
  // bracket to find-links, the blank line included.
  EXPECT_EQ(std::count(research.begin(), research.end(), '\n'), 6 + 22 + 4);
  std::string project = render_pyproject(metadata::EnvType::DataView, "/r");
  EXPECT_NE(project.find("name = \"vexora-studio-project\""), std::string::npos);
  // The last package carries no comma before the closing bracket.
  EXPECT_NE(project.find("    \"psutil>=5.9.0\"\n]\n"), std::string::npos);
  EXPECT_EQ(std::count(project.begin(), project.end(), '\n'), 6 + 20 + 4);
  EXPECT_EQ(research.find('\r'), std::string::npos);

  EXPECT_EQ(format_toml_string_array({"x", "y"}), "[\n    \"x\",\n    \"y\"\n]");
  EXPECT_EQ(format_toml_string_array({}), "[\n]");
  // A folder name with a quote or a backslash stays one valid TOML string.
  std::string odd = render_pyproject(metadata::EnvType::ResearchProject, "/r/a\"b\\c");
  EXPECT_NE(odd.find("find-links = [\"/r/a\\\"b\\\\c\"]"), std::string::npos);
  auto parsed = parse_toml_document(odd);
  ASSERT_TRUE(parsed.has_value());
  // Parsing undoes the escapes and gives back the folder name as it was passed in.
  EXPECT_EQ((*parsed)["tool"]["uv"]["find-links"][0].value<std::string>(), "/r/a\"b\\c");
  EXPECT_EQ(base_requirements_set().size(), 20u);
}

}  // namespace
}  // namespace kestrin::environments
