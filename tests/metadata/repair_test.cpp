/*
 * Exercises the steps that turn an outdated or damaged registry into a readable one. Some work on
 * raw JSON text, some on a parsed EnvData, and one builds an EnvData from folders alone. The text
 * and key tests run on values in memory, while the prune and rebuild tests lay out real files
 * under the fixture's dir_. Inputs that need no repair are tested beside those that do, since a
 * repair must hand them back unchanged.
 */
#include "metadata/repair.hpp"

#include "fixture.hpp"
#include "metadata/reconstruct.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::metadata {
namespace {

using namespace test;

// Services and the borrowed environment stay null, so tests built on this vary only the key and
// the path.
EnvDetails at(std::string path) {
  return EnvDetails{std::move(path), EnvType::Project, std::nullopt, std::nullopt};
}

TEST(LegacyInternalRemoval, DropsOnlyExactInternalEntries) {
  // Both i1 and i2 must go, though i2 has no path: env_type alone decides. The match is
  // case-sensitive, so low stays, and the number under odd must be passed over without an error.
  const std::string text =
      R"({"kestrin":{"pid":1},"environments":{"i1":{"env_type":"Internal","path":"/i"},)"
      R"("i2":{"env_type":"Internal"},"low":{"env_type":"internal","path":"/l"},)"
      R"("p":{"env_type":"Project","path":"/p"},"odd":5}})";
  log::CaptureSink logs;
  TextRepair r = remove_legacy_internal_environments(text);
  EXPECT_TRUE(r.removed);
  EXPECT_TRUE(logs.contains("Removed 2 legacy internal backend environment(s) from metadata"));
  // Keys come out sorted at each level, so environments now precedes kestrin and odd precedes p.
  // The comparison is exact, so any change of key order or spacing in the output breaks it.
  EXPECT_EQ(r.text, R"({"environments":{"low":{"env_type":"internal","path":"/l"},"odd":5,)"
                    R"("p":{"env_type":"Project","path":"/p"}},"kestrin":{"pid":1}})");
  // Text that does not parse, or parses to another shape, must come back byte for byte. The last
  // input stops after 40 characters, inside the key "i1".
  for (std::string untouched : {std::string("not json"), std::string("null"), std::string("[1]"),
                                std::string(R"({"environments":[]})"), text.substr(0, 40)}) {
    TextRepair same = remove_legacy_internal_environments(untouched);
    EXPECT_FALSE(same.removed);
    EXPECT_EQ(same.text, untouched);
  }
}

TEST(ServiceTypeMigration, AddsTheDefaultByEnvType) {
  const std::string text =
      R"({"kestrin":{"pid":2},"environments":{)"
      R"("p":{"path":"/p","env_type":"Project","services":[{"uv_command":"a"},3]},)"
      R"("d":{"path":"/d","env_type":"DataView","services":[{"uv_command":"b"},)"
      R"({"uv_command":"c","service_type":"Preview"}]},)"
      R"("r":{"path":"/r","env_type":"ResearchSession","services":[{"uv_command":""}]}}})";
  // The non-object service 3 makes the typed read fail after the migration.
  auto failed = migrate_service_types(text);
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, so this is a prefix test; the parser's own
  // wording after the prefix is left open.
  EXPECT_EQ(failed.error().rfind("Failed to deserialize after migration: ", 0), 0u)
      << failed.error();

  std::string fixed = text;
  // Cuts the stray 3 out of p's services, leaving an array of one object that the typed read
  // accepts.
  fixed.replace(fixed.find(",3]"), 3, "]");
  auto data = migrate_service_types(fixed);
  ASSERT_OK(data);
  EXPECT_EQ(data->kestrin.pid, 2u);
  EXPECT_EQ((*data->environments.at("p").services)[0].service_type, ServiceType::Preview);
  EXPECT_EQ((*data->environments.at("d").services)[0].service_type, ServiceType::None);
  // The default fills only a gap: this service already said Preview and keeps it, although its
  // DataView neighbour without a type became None.
  EXPECT_EQ((*data->environments.at("d").services)[1].service_type, ServiceType::Preview);
  EXPECT_EQ((*data->environments.at("r").services)[0].service_type, ServiceType::None);
}

TEST(ServiceTypeMigration, FailureMessages) {
  struct Case {
    std::string text, message_start;
  };
  // The message depends on whether a service was filled in. Both registries here lack kestrin, but
  // the one with an empty services array had nothing to migrate, so it gets the "No migration
  // needed" text; the one with a service is changed first and then fails on the missing field.
  const Case cases[] = {
      {"", "Failed to parse JSON: "},
      {"{bad", "Failed to parse JSON: "},
      {"null", "No migration needed, but deserialization still failed"},
      {R"({"environments":{"a":{"path":"/a","env_type":"Project","services":[]}}})",
       "No migration needed, but deserialization still failed"},
      {R"({"environments":{"a":{"path":"/a","env_type":"Project","services":[{"uv_command":""}]}}})",
       "Failed to deserialize after migration: missing field `kestrin`"},
  };
  for (const auto& c : cases) {
    auto r = migrate_service_types(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().rfind(c.message_start, 0), 0u) << c.text << " -> " << r.error();
  }
}

TEST(SuffixMigration, TrimsInOrder) {
  struct Case {
    std::string id, bare;
  };
  // Each suffix is trimmed repeatedly, but an earlier suffix is not tried again. So
  // x_project_project shrinks to x, while x_internal_dataview stops at x_internal because the
  // _internal trim has already passed. A key that is nothing but a suffix becomes the empty key,
  // and its entry is kept.
  const Case cases[] = {
      {"3f2b7c9e-1a2b-4c3d-8e9f-0a1b2c3d4e5f_dataview", "3f2b7c9e-1a2b-4c3d-8e9f-0a1b2c3d4e5f"},
      {"_project", ""},
      {"x_project_project", "x"},
      {"x_project_internal", "x_project"},  // the _project trim runs first
      {"x_internal_dataview", "x_internal"},
  };
  for (const auto& c : cases) {
    EnvData d;
    d.environments[c.id] = at("/p");
    RegistryRepair r = migrate_suffixed_keys(d);
    EXPECT_TRUE(r.changed) << c.id;
    ASSERT_EQ(r.data.environments.size(), 1u);
    EXPECT_EQ(r.data.environments.begin()->first, c.bare) << c.id;
  }
  EnvData plain;
  plain.kestrin.pid = 8;
  plain.environments["abc"] = at("/p");
  RegistryRepair same = migrate_suffixed_keys(plain);
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.data, plain);
  EXPECT_FALSE(migrate_suffixed_keys(EnvData{}).changed);
}

using PruneTest = AppDataTest;

TEST_F(PruneTest, DropsEnvironmentsWhosePathIsGone) {
  make_dir("there");
  put(dir_ / "file", "x");
  EnvData d;
  d.kestrin.pid = 3;
  d.environments["dir"] = at((dir_ / "there").string());
  d.environments["file"] = at((dir_ / "file").string());
  d.environments["gone"] = at((dir_ / "deleted").string());
  // An empty path counts as gone, whereas a path to a regular file counts as present; only dir and
  // file are left of the four.
  d.environments["empty"] = at("");
  log::CaptureSink logs;
  RegistryRepair r = prune_stale_environments(d);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.data.kestrin.pid, 3u);
  EXPECT_EQ(r.data.environments.size(), 2u);
  EXPECT_TRUE(r.data.environments.contains("file"));
  EXPECT_TRUE(
      logs.contains("Removing stale environment 'gone' from metadata (path no longer "
                    "exists: " +
                    (dir_ / "deleted").string() + ")"));
  // A second pass over the result finds nothing more to drop.
  EXPECT_FALSE(prune_stale_environments(r.data).changed);
}

using RebuildTest = AppDataTest;

TEST_F(RebuildTest, ScansTheThreeFoldersByTheirRules) {
  EXPECT_EQ(reconstruct_metadata_from_filesystem(dir_), EnvData{});
  make_dir("uploads/P1/.venv");
  make_dir("uploads/P2");
  // The same name in all three folders shows which one wins: the entry must end up as the session.
  make_dir("uploads/both/.venv");
  put(dir_ / "uploads/venvfile/.venv", "");  // a .venv that is a file still qualifies
  make_dir("environments/D1/.venv");
  // This name is left out even though it has a .venv.
  make_dir("environments/application_backend/.venv");
  make_dir("environments/both/.venv");
  // Sessions need no .venv, unlike uploads, where P2 is dropped for lack of one.
  make_dir("sessions/S1");
  make_dir("sessions/both");
  put(dir_ / "sessions/afile", "x");
  make_dir("elsewhere/.venv");
  // The link's target has a .venv, so only the link itself can be the reason for leaving it out.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "uploads/linked");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "sessions/linked");

  log::CaptureSink logs;
  EnvData d = reconstruct_metadata_from_filesystem(dir_);
  EXPECT_EQ(d.kestrin, Kestrin{});
  std::vector<std::string> ids;
  for (const auto& [id, e] : d.environments) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"D1", "P1", "S1", "both", "venvfile"}));

  const Service preview{ServiceType::Preview, std::nullopt, "", std::nullopt, std::nullopt};
  const Service none{ServiceType::None, std::nullopt, "", std::nullopt, std::nullopt};
  EXPECT_EQ(d.environments.at("P1"), (EnvDetails{(dir_ / "uploads/P1").string(), EnvType::Project,
                                                 std::vector<Service>{preview}, std::nullopt}));
  EXPECT_EQ(d.environments.at("D1"),
            (EnvDetails{(dir_ / "environments/D1").string(), EnvType::DataView,
                        std::vector<Service>{none}, std::nullopt}));
  EXPECT_EQ(d.environments.at("both").env_type, EnvType::ResearchSession);
  EXPECT_EQ(d.environments.at("both").path, (dir_ / "sessions/both").string());
  EXPECT_TRUE(logs.contains("Reconstructed Project environment: P1"));
  EXPECT_TRUE(logs.contains("Reconstructed DataView environment: D1"));
  EXPECT_TRUE(logs.contains("Reconstructed ResearchSession: S1"));
  EXPECT_FALSE(logs.contains("linked"));
}

TEST_F(RebuildTest, NamesThatAreNotUnicodeAreSkipped) {
  make_dir("sessions/ok");
  // The byte 0xFF never occurs in UTF-8. Such a folder must be skipped without spoiling the scan
  // of its neighbour.
  make_dir(fs::path("sessions") / std::string("bad\xFF"));
  EnvData d = reconstruct_metadata_from_filesystem(dir_);
  ASSERT_EQ(d.environments.size(), 1u);
  EXPECT_TRUE(d.environments.contains("ok"));
}

}  // namespace
}  // namespace kestrin::metadata
