/*
 * Checks the text-level helpers of the project migrations with literal input and exact expected
 * results, without project folders or a backend. A package name is cut from each specifier, and
 * names decide which default rows a project lacks and which entries get a pinned version. Names
 * are compared byte for byte, so another letter case or an extra such as `[extra]` makes a
 * different package. Events go through a callback whose refusal ends in the log.
 */
#include "venv_migrations/defaults.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/logging.hpp"
#include "venv_migrations/flarn_packages.hpp"

namespace vexora_studio::venv_migrations {
namespace {

// The cut falls at the first comparison character, so `flarn ; python_version < '3.12'` keeps its
// marker up to the `<`, and `==1.0` leaves an empty name. Trimming takes Unicode spaces too:
// U+00A0 before tzcron and U+3000 after it.
TEST(DependencyPackageName, TakesTheTextBeforeTheFirstClauseTrimmed) {
  struct Case {
    std::string_view specifier, name;
  };
  for (auto [specifier, name] : {
           Case{"flarn~=4.4.0", "flarn"},
           Case{"vexora>=6.5.0,<7", "vexora"},
           Case{"  pandas  >= 2", "pandas"},
           Case{" numpy ", "numpy"},
           Case{"", ""},
           Case{"==1.0", ""},
           Case{"flarn ; python_version < '3.12'", "flarn ; python_version"},
           Case{"Flarn[extra]==4.3.0", "Flarn[extra]"},
           Case{"pkg!=1", "pkg"},
           Case{"\xc2\xa0tzcron\xe3\x80\x80>=1", "tzcron"},
       }) {
    EXPECT_EQ(dependency_package_name(specifier), name) << specifier;
  }
}

// The number 3 is passed over, and an absent or mistyped table or list gives an empty set. Text
// that does not parse is an error instead, so callers can tell the two apart.
TEST(ReadPyprojectDependencies, NamesOfTheStringEntriesOnly) {
  struct Case {
    const char* text;
    NameSet names;
  };
  for (const auto& k : {
           Case{"[project]\ndependencies = [\"pandas>=2\", 3, \"Flarn==1\", \"numpy\"]\n",
                {"pandas", "Flarn", "numpy"}},
           Case{"[tool.uv]\nx = 1\n", {}},
           Case{"project = 3\n", {}},
           Case{"[project]\nname = \"p\"\n", {}},
           Case{"[project]\ndependencies = \"pandas\"\n", {}},
       }) {
    auto names = read_pyproject_dependencies(k.text);
    ASSERT_TRUE(names) << k.text;
    EXPECT_EQ(*names, k.names) << k.text;
  }
  auto invalid = read_pyproject_dependencies("[project\ndependencies = [");
  ASSERT_FALSE(invalid);
  EXPECT_FALSE(invalid.error().empty());
}

TEST(MissingDefaultDependencies, DefaultRowsOfTheAbsentNamesSortedBytewise) {
  auto all = missing_default_dependencies({}, default_dependency_names());
  ASSERT_EQ(all.size(), 20u);
  EXPECT_TRUE(std::ranges::is_sorted(all));
  EXPECT_EQ(all.front(), "flarn-ag-grid>=32.3.1");
  EXPECT_EQ(all.back(), "waitress==3.0.2");
  EXPECT_TRUE(
      missing_default_dependencies(default_dependency_names(), default_dependency_names()).empty());
  // Pandas and nothing match no default row and are dropped; numpy comes back as its whole row
  // with the version clause.
  EXPECT_EQ(missing_default_dependencies({"pandas"}, {"pandas", "numpy", "Pandas", "nothing"}),
            (std::vector<std::string>{"numpy>=1.23.0"}));
}

TEST(EmitMigrationEvent, SendsAJsonStringAndLogsARefusal) {
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  MigrationContext context;
  context.emit = [&](std::string_view name,
                     const nlohmann::json& payload) -> std::expected<void, std::string> {
    if (name == "migration:refused") return std::unexpected(std::string("no listeners"));
    sent.emplace_back(name, payload);
    return {};
  };
  kestrin::log::CaptureSink logs;
  emit_migration_event(context, "migration:hot-reload-started", "Updating \"1\"");
  emit_migration_event(context, "migration:refused", "x");
  ASSERT_EQ(sent.size(), 1u);
  // The dump shows a JSON string with its inner quotes escaped, so the message is sent as text and
  // not parsed as JSON.
  EXPECT_EQ(sent[0].second.dump(), R"("Updating \"1\"")");
  EXPECT_TRUE(logs.contains("Error emitting migration event `migration:refused`: no listeners",
                            "vexora_studio_lib::venv_migrations"));
}

TEST(FlarnPins, OnlyTheThreePinnedNamesAreRewritten) {
  auto pins = flarn_pin_map();
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->size(), 3u);
  EXPECT_EQ(pins->at("flarn"), "flarn~=4.4.0");
  EXPECT_EQ(pins->at("flarn-design-kit"), "flarn-design-kit==3.0.0");
  EXPECT_EQ(pins->at("flarn-embedded"), "flarn-embedded==3.0.1");
  struct Case {
    std::string entry, written;
  };
  std::vector<Case> cases = {
      {"flarn==4.3.0", "flarn~=4.4.0"},
      {"flarn~=4.4.0", "flarn~=4.4.0"},
      {"flarn >= 4.0", "flarn~=4.4.0"},
      {"flarn-design-kit", "flarn-design-kit==3.0.0"},
      {"flarn-embedded==2.9", "flarn-embedded==3.0.1"},
      {"Flarn==4.3.0", "Flarn==4.3.0"},
      {"flarn[extra]==4.3.0", "flarn[extra]==4.3.0"},
      {"flarn-ag-grid==31.0.0", "flarn-ag-grid==31.0.0"},
      {"vexora>=5", "vexora>=5"},
  };
  std::vector<std::string> entries, expected;
  for (const auto& k : cases) {
    entries.push_back(k.entry);
    expected.push_back(k.written);
  }
  // One changed entry is enough for the whole list to come back, in its old order and with the
  // other entries untouched.
  auto written = apply_flarn_pins(*pins, entries);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, expected);
  // No value means nothing to rewrite: flarn already equals its pin, and the other two names have
  // none.
  EXPECT_FALSE(apply_flarn_pins(*pins, {"flarn~=4.4.0", "Flarn==1", "pandas"}));
  // A package listed twice is replaced twice.
  EXPECT_EQ(apply_flarn_pins(*pins, {"flarn==1", "flarn==2"}),
            (std::vector<std::string>{"flarn~=4.4.0", "flarn~=4.4.0"}));
}

}  // namespace
}  // namespace vexora_studio::venv_migrations
