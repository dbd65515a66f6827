/*
 * Checks the helpers that the migration steps share: listing a classic project's files, decoding
 * their text, storing the marker file that records progress, and choosing artifact names. Most
 * tests build a project folder under a temporary app data directory, call one helper and compare
 * its result with exact paths or bytes. The marker tests also read back what was written, so the
 * writer and the strict reader are held to the same format. Log messages are captured where a
 * helper reports a problem but carries on.
 */
#include "classic_migration/utils.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/logging.hpp"
#include "fixture.hpp"

namespace kestrin::classic_migration {
namespace {

namespace fs = std::filesystem;
using test::ClassicDataTest;

// Binary mode keeps the bytes untouched, so comparisons are exact. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps the collector's order, so comparing the result with a sorted list also tests the sorting.
std::vector<std::string> relative_paths(const std::vector<MigrationFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.relative_path);
  return out;
}

TEST_F(ClassicDataTest, CollectsRegularFilesSortedPassingOverLeftoversLinksAndTheMarker) {
  auto p = classic("c1");
  // The names come in unsorted. Caches and virtual environments are left out at any depth tried
  // here, even when "deep/__pycache__" is a plain file, whereas the marker name is special at the
  // root alone: "migrated_dir_holder/migrated" is kept.
  for (const char* rel :
       {"z.py", "app.py", "pages/layout.py", "pages/__pycache__/layout.cpython-313.pyc",
        "_validation/report.json", ".venv/bin/python", "deep/.venv/x.py", "deep/__pycache__",
        "migrated", "migrated_dir_holder/migrated", "schema/schema.txt", "sub/pyproject.toml",
        "pyproject.toml", "data/sales.csv",
        // What a crash while the marker was replaced leaves beside it.
        ".migrated.tmp-3f2a9c"}) {
    p.file(rel, "x");
  }
  p.file("sub/migrated/inside.py", "x");
  // Links to a folder of Python files and to a file contribute nothing.
  fs::create_directories(dir_.path() / "elsewhere");
  std::ofstream(dir_.path() / "elsewhere" / "secret.py") << "x";
  // One link points to a folder and one to a file, since a walk that followed either kind would
  // add a path to the list below.
  fs::create_directory_symlink(dir_.path() / "elsewhere", p.uploads() / "linked");
  fs::create_symlink(dir_.path() / "elsewhere" / "secret.py", p.uploads() / "link.py");

  auto files = collect_migration_files(p.uploads());
  EXPECT_EQ(relative_paths(files),
            (std::vector<std::string>{"app.py", "data/sales.csv", "migrated_dir_holder/migrated",
                                      "pages/layout.py", "pyproject.toml", "schema/schema.txt",
                                      "sub/migrated/inside.py", "sub/pyproject.toml", "z.py"}));
  EXPECT_EQ(files.front().absolute_path, p.uploads() / "app.py");
  // Index 3 is "pages/layout.py" in the sorted list above. The absolute path is the given root
  // joined with the relative one.
  EXPECT_EQ(files[3].absolute_path, p.uploads() / "pages" / "layout.py");
  // "sub/pyproject.toml" was collected but is not reported here: the name counts at the project
  // root, not in a subfolder.
  EXPECT_EQ(runtime_only_files(files),
            (std::vector<std::string>{"pyproject.toml", "schema/schema.txt"}));
}

TEST_F(ClassicDataTest, AFolderHoldingOnlyTheMarkerHasNothingToMigrate) {
  auto p = classic("c1");
  p.file("migrated", R"({"research_project_id":"","completed":false})");
  EXPECT_TRUE(collect_migration_files(p.uploads()).empty());
  // Only a marker file is passed over: a root folder of that name is walked.
  auto q = classic("c2");
  q.file("migrated/inside.py", "x");
  EXPECT_EQ(relative_paths(collect_migration_files(q.uploads())),
            std::vector<std::string>{"migrated/inside.py"});
}

TEST_F(ClassicDataTest, AnUnreadableFolderIsLoggedAndPassedOver) {
  // Permission bits do not stop root, so the locked folder would be read and its file listed.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  auto p = classic("c1");
  p.file("ok.py", "x");
  p.file("locked/hidden.py", "x");
  fs::permissions(p.uploads() / "locked", fs::perms::none);
  log::CaptureSink logs;
  auto files = collect_migration_files(p.uploads());
  // Access is given back before the first check, so the folder can be cleaned up however the
  // checks turn out.
  fs::permissions(p.uploads() / "locked", fs::perms::owner_all);
  EXPECT_EQ(relative_paths(files), std::vector<std::string>{"ok.py"});
  EXPECT_TRUE(logs.contains("    warning: skipping unreadable directory " +
                                (p.uploads() / "locked").string() + ": Permission denied",
                            "kestrin::classic_migration::utils"));
}

TEST_F(ClassicDataTest, ReadsLatin1TextWithOneNoteAndUtf8WithoutAny) {
  auto p = classic("c1");
  // A lone byte E9 is é in Latin-1 but is not valid UTF-8, whereas the next file holds the same
  // letter as the pair C3 A9. Both must decode to the same text.
  p.file("latin.py", "name = \"caf\xe9\"\n");
  p.file("utf8.py", "name = \"caf\xc3\xa9\"\n");
  log::CaptureSink logs;
  auto latin = read_source_text(p.uploads() / "latin.py");
  ASSERT_OK(latin);
  EXPECT_EQ(latin->text, "name = \"caf\xc3\xa9\"\n");
  EXPECT_FALSE(latin->is_utf8);
  EXPECT_EQ(logs.count("is not valid UTF-8 -- decoding as Latin-1"), 1u);
  auto utf8 = read_source_text(p.uploads() / "utf8.py");
  ASSERT_OK(utf8);
  EXPECT_EQ(utf8->text, latin->text);
  EXPECT_TRUE(utf8->is_utf8);
  // The count is still 1 after the second read, so the UTF-8 file added no note of its own.
  EXPECT_EQ(logs.count("is not valid UTF-8"), 1u);
  EXPECT_FALSE(read_source_text(p.uploads() / "missing.py").has_value());
}

TEST_F(ClassicDataTest, MarkerIsWrittenCompactAndRecreatesItsFolder) {
  // The classic folder is gone; the marker brings it back.
  ASSERT_OK(write_migration_marker(app_data(), "c1", "r-1", true));
  EXPECT_EQ(read_file(migration_marker_path(app_data(), "c1")),
            R"({"research_project_id":"r-1","completed":true})");
  EXPECT_EQ(migration_marker_path(app_data(), "c1"), app_data() / "uploads" / "c1" / "migrated");
  // An absent failure is left out of the JSON, as the first write shows, while a present one is
  // escaped so that its quotes and newline stay inside a single JSON string.
  ASSERT_OK(store_migration_marker(app_data(), "c1", {"", false, "bad \"quote\"\nline", {}}));
  EXPECT_EQ(read_file(migration_marker_path(app_data(), "c1")),
            R"({"research_project_id":"","completed":false,"failure":"bad \"quote\"\nline"})");
  EXPECT_EQ(read_migration_marker(app_data(), "c1"),
            (MigrationMarker{"", false, "bad \"quote\"\nline", {}}));
  // Files that became artifacts under other names are listed last, and read back.
  ASSERT_OK(write_migration_marker(app_data(), "c1", "r-2", true, {{"a:b.csv", "a_b.csv"}}));
  EXPECT_EQ(
      read_file(migration_marker_path(app_data(), "c1")),
      R"({"research_project_id":"r-2","completed":true,"renamed_files":{"a:b.csv":"a_b.csv"}})");
  EXPECT_EQ(read_migration_marker(app_data(), "c1"),
            (MigrationMarker{"r-2", true, std::nullopt, {{"a:b.csv", "a_b.csv"}}}));
}

// The result maps old names to new ones and holds just the files that need a change, so "ok.py"
// and "a_b.csv" are missing from it.
TEST(ArtifactRenames, NamesTheArtifactStoreRefusesGetStorableOnes) {
  std::vector<MigrationFile> files;
  for (const char* rel : {"a:b.csv", "a_b.csv", "q?.csv", "nul.txt", "data/COM1.tar.gz", "trail.",
                          "con/x.py", "ok.py", "pages/x<y>.py", "a?b.csv"}) {
    files.push_back({rel, fs::path("/c") / rel});
  }
  // "a:b.csv" would become "a_b.csv", but a real file has that name, so it takes "_2" and
  // "a?b.csv" takes "_3". With no clash, "q?.csv" simply becomes "q_.csv". Reserved device names
  // get an underscore before the first dot, as in "COM1_.tar.gz", and this applies to folder names
  // too, as "con_/x.py" shows.
  EXPECT_EQ(artifact_renames(files), (std::map<std::string, std::string>{
                                         {"a:b.csv", "a_b_2.csv"},
                                         {"a?b.csv", "a_b_3.csv"},
                                         {"con/x.py", "con_/x.py"},
                                         {"data/COM1.tar.gz", "data/COM1_.tar.gz"},
                                         {"nul.txt", "nul_.txt"},
                                         {"pages/x<y>.py", "pages/x_y_.py"},
                                         {"q?.csv", "q_.csv"},
                                         {"trail.", "trail_"},
                                     }));
}

TEST_F(ClassicDataTest, MarkerReadingIsStrictAboutItsTwoRequiredMembers) {
  struct Case {
    std::string text;
    std::optional<MigrationMarker> expected;
  };
  // Key order, unknown members and a null failure are accepted. A missing or non-boolean
  // "completed", the same key given twice, a root that is not an object and text that is not JSON
  // each make the marker count as absent.
  const Case cases[] = {
      {R"({"research_project_id":"r","completed":true})", MigrationMarker{"r", true, {}, {}}},
      {R"({"completed":false,"research_project_id":"r","failure":null,"extra":1})",
       MigrationMarker{"r", false, {}, {}}},
      {R"({"research_project_id":"r","completed":false,"failure":"boom"})",
       MigrationMarker{"r", false, "boom", {}}},
      {"not json", std::nullopt},
      {R"({"research_project_id":"r"})", std::nullopt},
      {R"({"research_project_id":"r","completed":"yes"})", std::nullopt},
      {R"({"research_project_id":"r","completed":true,"completed":false})", std::nullopt},
      {R"(["r",true])", std::nullopt},
  };
  auto p = classic("c1");
  for (const auto& c : cases) {
    p.file("migrated", c.text);
    EXPECT_EQ(read_migration_marker(app_data(), "c1"), c.expected) << c.text;
  }
  fs::remove(p.uploads() / "migrated");
  // A missing file gives the same empty result as a malformed one, so callers cannot tell the two
  // apart.
  EXPECT_EQ(read_migration_marker(app_data(), "c1"), std::nullopt);
}

TEST_F(ClassicDataTest, AnIdThatIsNotOneSegmentNeverReachesTheDisk) {
  // A marker one level up, which "../x" would otherwise name.
  std::ofstream(app_data() / "migrated") << R"({"research_project_id":"r","completed":true})";
  // The ids cover parent and current folder, the empty string, both slash styles and a drive
  // prefix.
  for (const char* id : {"..", ".", "", "a/b", "a\\b", "C:"}) {
    EXPECT_EQ(read_migration_marker(app_data() / "uploads" / "x", id), std::nullopt) << id;
    EXPECT_EQ(read_migration_marker(app_data(), id), std::nullopt) << id;
    EXPECT_FALSE(write_migration_marker(app_data(), id, "r", true).has_value()) << id;
  }
  // Writing a marker normally creates its folder, so a missing "uploads" shows that the ids were
  // refused before any directory was made.
  EXPECT_FALSE(fs::exists(app_data() / "uploads"));
}

TEST_F(ClassicDataTest, AClassicDatabaseThatCannotBeOpenedNamesTheClassicDb) {
  fs::create_directories(app_data() / "databases" / "projects");
  // A plain file occupies the path where the project's database folder belongs, so opening fails
  // for "c1". The project "c2" has no folder yet and still connects, which ties the failure to the
  // one id.
  std::ofstream(app_data() / "databases" / "projects" / "c1") << "a file where a folder belongs";
  auto conn = connect_classic_db(pools(), "c1");
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().starts_with("failed to connect to classic project db: "))
      << conn.error();
  EXPECT_OK(connect_classic_db(pools(), "c2"));
}

}  // namespace
}  // namespace kestrin::classic_migration
