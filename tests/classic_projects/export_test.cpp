/*
 * Exports classic projects as zip archives over HTTP and reads the bytes back with libarchive to
 * compare names and contents. Each test gets a fresh backend with its own data folder, resources
 * folder and temporary folder, so leftover staging folders can be counted reliably. The temporary
 * folder has to be in place before the backend starts, and the tests write their projects only
 * after the startup migration has scanned. The rule for the download's file name is also tested
 * directly, without a backend.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <map>

#include "api/start.hpp"
#include "handlers/classic_project_export.hpp"
#include "support/classic_auto_migration.hpp"
#include "support/classic_project.hpp"
#include "support/http_client.hpp"
#include "support/private_tmpdir.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;

// Every entry's bytes, read back by an independent reader.
std::map<std::string, std::string> read_zip(const std::string& bytes) {
  // Keyed by path, so entries come out sorted whatever their order in the archive, and a path
  // stored twice would show up once, with the later bytes.
  std::map<std::string, std::string> out;
  // libarchive converts entry names through the current locale, so a UTF-8 one is set for names
  // outside ASCII. The setting holds for the whole process.
  setlocale(LC_CTYPE, "C.UTF-8");
  struct archive* a = archive_read_new();
  // Reads the entries front to back from their local headers and does not rely on the central
  // directory at the end.
  archive_read_support_format_zip_streamable(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, n);
    out[archive_entry_pathname_utf8(entry)] = data;
  }
  // The loop ends on any code other than OK, so this tells a clean end from a damaged archive. The
  // error text belongs to the reader and must be used before it is freed.
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

std::vector<std::string> names(const std::map<std::string, std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& [name, _] : entries) out.push_back(name);
  return out;
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

size_t staging_folders(const fs::path& tmp) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("deployment_package_")) ++n;
  }
  return n;
}

class ClassicExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api::KestrinConfig config;
    config.app_data_path = dir_ / "app data";
    // Port 0 lets the system choose a free port, so test processes can run side by side; get()
    // asks the backend which one it was.
    config.http_port = 0;
    config.keyring_path = dir_ / "keyring" / "keyring.json";
    config.sample_documents.emplace();
    config.resources_path = dir_ / "installed";
    // Created before the start so that it is already listening when the startup scan writes its
    // log lines.
    log::CaptureSink start_logs;
    auto started = api::start_kestrin(config);
    ASSERT_OK(started);
    backend_ = std::move(*started);
    // Classic projects the tests write are theirs, not the start's migration's.
    ASSERT_TRUE(classic_auto_migration_scanned(start_logs));
  }
  // Stops the backend while the temporary folder and the data folder still exist. The order of the
  // members gives the same guarantee, as backend_ is declared last.
  void TearDown() override { backend_.reset(); }

  ClassicProjectFixture classic(const std::string& id) { return {dir_ / "app data", id}; }
  HttpReply get(const std::string& target) {
    return request(backend_->http_port(), "GET", target, {}, {});
  }
  void add_resources() {
    write(dir_ / "installed" / "resources" / "flarn_design_kit-3.0.0-py3-none-any.whl", "kit");
    write(dir_ / "installed" / "resources" / "flarn_embedded-3.0.1-py3-none-any.whl", "emb");
    write(dir_ / "installed" / "resources" / "LICENSE", "licence");
    write(dir_ / "installed" / "resources" / "README", "readme");
  }

  TempDir dir_{"export"};
  // A temporary folder of the test's own, set before the backend's threads start: staging folders
  // of other test processes running at the same time must not count as left over here.
  PrivateTmpdir tmp_{dir_ / "tmp"};
  std::unique_ptr<api::Backend> backend_;
};

TEST_F(ClassicExportTest, TheArchiveHoldsTheAppsFilesTheEditedPyprojectAndTheWheels) {
  add_resources();
  auto p = classic("c1");
  p.row("Q1 Sales: North/South");
  // Nine of these sixteen files must stay out. Some pairs differ only in case, which matters:
  // Procfile goes in and procfile does not, while data/thumbs.db goes in and assets/Thumbs.db does
  // not. The test therefore needs a file system that tells case apart.
  for (const char* rel :
       {"app.py", "notes.txt", "pages/home.py", "pages/__pycache__/home.cpython-313.pyc",
        ".venv/bin/python", "procfile", "Procfile", "uv.lock", "data/sales.csv",
        "data/archive.git.csv", "data/thumbs.db", "assets/Thumbs.db", "assets/logo.png",
        "components/.github/ci.yml", "utils/__init__.py", "migrated"}) {
    p.file(rel, std::string("bytes of ") + rel);
  }
  p.file("pyproject.toml", "[project]\nname = \"classic\"\n# a comment\n");
  // Links are left out, to files and to folders alike.
  write(dir_ / "outside" / "secret.py", "secret");
  fs::create_symlink(dir_ / "outside" / "secret.py", p.uploads() / "pages" / "linked.py");
  fs::create_directory_symlink(dir_ / "outside", p.uploads() / "components" / "linked");

  auto r = get("/api/projects/c1/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"Q1_Sales__North_South.zip\"");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  auto entries = read_zip(r.body);
  // The map sorts by byte value, so names in capitals come before those in lower case.
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"LICENSE", "Procfile", "README", "app.py", "assets/logo.png",
                                      "data/sales.csv", "data/thumbs.db", "pages/home.py",
                                      "pyproject.toml", "utils/__init__.py",
                                      "wheels/flarn_design_kit-3.0.0-py3-none-any.whl",
                                      "wheels/flarn_embedded-3.0.1-py3-none-any.whl"}));
  EXPECT_EQ(entries["pages/home.py"], "bytes of pages/home.py");
  // Looks for the added setting only, so the rest of the rewritten file may be laid out
  // differently without failing the test.
  EXPECT_NE(entries["pyproject.toml"].find("find-links = [ \"./wheels\" ]"), std::string::npos)
      << entries["pyproject.toml"];
  EXPECT_EQ(entries["wheels/flarn_embedded-3.0.1-py3-none-any.whl"], "emb");
  // The project's own files are untouched, and the staging folder is gone.
  std::ifstream in(p.uploads() / "pyproject.toml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "[project]\nname = \"classic\"\n# a comment\n");
  EXPECT_EQ(staging_folders(tmp_.path()), 0u);
}

TEST_F(ClassicExportTest, AnEmptyFolderWithoutResourcesGivesAnEmptyArchive) {
  auto p = classic("c1");
  // Nothing in this name survives the cleaning, so the download falls back to "project.zip".
  p.row("***");
  fs::create_directories(p.uploads());
  auto r = get("/api/projects/c1/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"project.zip\"");
  // An existing but empty folder is a valid export: read_zip must still reach a proper end of
  // archive, just without entries.
  EXPECT_TRUE(read_zip(r.body).empty());
}

TEST_F(ClassicExportTest, MissingProjectsFilesAndBrokenPyprojectAnswerErrors) {
  EXPECT_EQ(get("/api/projects/none/export").body, R"({"error":"Project not found"})");
  auto p = classic("c1");
  p.row("One");
  // The row exists but the uploads folder does not, which gives a different message from an
  // unknown project.
  auto r = get("/api/projects/c1/export");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Project files not found"})");
  // A link in place of the project's folder is no project folder.
  write(dir_ / "outside" / "app.py", "x");
  fs::create_directories(p.uploads().parent_path());
  fs::create_directory_symlink(dir_ / "outside", p.uploads());
  EXPECT_EQ(get("/api/projects/c1/export").status, 404);
  // Removes the link itself and not the folder it points to, so that the next step can create a
  // real uploads folder in its place.
  fs::remove(p.uploads());

  p.file("app.py", "x").file("pyproject.toml", "this is [ not toml");
  r = get("/api/projects/c1/export");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Failed to create project export"})");
  // The broken file makes the export fail part way, and the staging folder must be gone on that
  // path too.
  EXPECT_EQ(staging_folders(tmp_.path()), 0u);
}

TEST(ExportFileName, KeepsAsciiLettersDigitsDashesAndUnderscores) {
  using handlers::classic_project_export::export_file_name;
  EXPECT_EQ(export_file_name("Sales"), "Sales.zip");
  EXPECT_EQ(export_file_name("Q1 Sales: North/South"), "Q1_Sales__North_South.zip");
  // "Café été" shows that a character, not a byte, becomes one underscore: é, space and é give the
  // three in the middle, where counting bytes would give five. The final é becomes an underscore
  // that is then trimmed.
  EXPECT_EQ(export_file_name("Caf\xc3\xa9 \xc3\xa9t\xc3\xa9"), "Caf___t.zip");
  EXPECT_EQ(export_file_name("***"), "project.zip");
  EXPECT_EQ(export_file_name(""), "project.zip");
  // Underscores are trimmed at both ends only; the double one inside stays.
  EXPECT_EQ(export_file_name("_a-b__c_"), "a-b__c.zip");
}

}  // namespace
}  // namespace kestrin::test
