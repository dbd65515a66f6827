#include "credentials/file_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/logging.hpp"
#include "credentials/credentials.hpp"
#include "credentials/entry_store.hpp"
#include "credentials/scope.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::credentials {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CredentialFileNames, EscapeEveryByteButLettersDigitsDashAndUnderscore) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"com.vexora.studio:credentials.project", "com%2Evexora%2Estudio%3Acredentials%2Eproject"},
      {"PROJECT_X-1", "PROJECT_X-1"},
      {"50% off", "50%25%20off"},
      {"\xC3\xA9", "%C3%A9"},
      {"../a/b", "%2E%2E%2Fa%2Fb"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_file_name(c.text), c.escaped) << c.text;
}

TEST(CredentialFileNames, StoreFolderSitsBesideTheKeyringFile) {
  EXPECT_EQ(credential_store_dir("/x/e2e/keyring.json"), fs::path("/x/e2e/credentials"));
  EXPECT_EQ(credential_store_dir("keyring.json"), fs::path("credentials"));
  EXPECT_EQ(credential_store_dir("/"), fs::path("./credentials"));
  EXPECT_EQ(keyring_path_from_env_value(nullptr), std::nullopt);
  EXPECT_EQ(keyring_path_from_env_value(""), std::nullopt);
  EXPECT_EQ(keyring_path_from_env_value("\xFF"), std::nullopt);
  EXPECT_EQ(keyring_path_from_env_value("/k.json"), fs::path("/k.json"));
}

class FileStoreTest : public ::testing::Test {
 protected:
  kestrin::test::TempDir dir_;
  fs::path keyring_ = dir_.path() / "e2e" / "keyring.json";
  CredentialFileStore files_{keyring_};
};

TEST_F(FileStoreTest, EntriesAreOwnerOnlyFilesReplacedAtomically) {
  const mode_t old_mask = ::umask(0);  // modes must not depend on the umask
  auto w1 = files_.write(kProjectService, "PROJECT_X", "first");
  auto w2 = files_.write(kProjectService, "PROJECT_X", "second");
  auto w3 = files_.write("svc%\xC3\xA9", "acc.1", "third");
  ::umask(old_mask);
  ASSERT_TRUE(w1 && w2 && w3);

  const fs::path store = dir_.path() / "e2e" / "credentials";
  const fs::path service_dir = store / "com%2Evexora%2Estudio%3Acredentials%2Eproject";
  EXPECT_EQ(names_in(store), (std::vector<std::string>{
                                 "com%2Evexora%2Estudio%3Acredentials%2Eproject", "svc%25%C3%A9"}));
  EXPECT_EQ(names_in(service_dir), std::vector<std::string>{"PROJECT_X"});  // no temporary file
  EXPECT_EQ(mode_of(dir_.path() / "e2e"), 0700u);
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(mode_of(service_dir), 0700u);
  EXPECT_EQ(mode_of(service_dir / "PROJECT_X"), 0600u);
  EXPECT_EQ(files_.read(kProjectService, "PROJECT_X"), "second");
  EXPECT_EQ(files_.read("svc%\xC3\xA9", "acc.1"), "third");
  EXPECT_TRUE(fs::exists(store / "svc%25%C3%A9" / "acc%2E1"));
}

TEST_F(FileStoreTest, MissingAndBrokenFiles) {
  log::CaptureSink sink;
  EXPECT_EQ(files_.read(kProjectService, "NEVER"), std::nullopt);
  EXPECT_TRUE(files_.remove(kProjectService, "NEVER"));
  EXPECT_TRUE(sink.records().empty());

  // A file that is not UTF-8, and one that cannot be read (a folder where it goes), read as
  // absent without a word, and so does the record above them.
  ASSERT_TRUE(files_.write(kProjectService, "PROJECT_X", "x"));
  { std::ofstream(files_.entry_path(kProjectService, "PROJECT_X")) << "\xFF\xFE"; }
  fs::create_directories(files_.entry_path(kProjectService, "PROJECT_Y"));
  CredentialStore store{EntryStore(keyring_)};
  for (const char* account : {"PROJECT_X", "PROJECT_Y"}) {
    SCOPED_TRACE(account);
    EXPECT_EQ(files_.read(kProjectService, account), std::nullopt);
    EXPECT_TRUE(store.list_credential_names(kProjectService, account).empty());
  }
  EXPECT_TRUE(sink.records().empty());

  // A folder that cannot be made: a file stands where the service folder goes.
  { std::ofstream(dir_.path() / "e2e" / "credentials" / "blocked") << "x"; }
  auto w = files_.write("blocked", "A", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, CredentialError::Kind::Keyring);
  EXPECT_TRUE(
      w.error().display().starts_with("Keyring error: Failed to create credential "
                                      "directory"))
      << w.error().display();
}

TEST_F(FileStoreTest, RecordsRoundTripThroughFiles) {
  CredentialStore store{EntryStore(keyring_)};
  const std::string account = project_credential_scope("p-1");
  std::map<std::string, std::string> secrets;
  for (int i = 0; i < 60; ++i) secrets["KEY_" + std::to_string(i)] = std::string(30, 'v');
  ASSERT_TRUE(store.set_credential(kProjectService, account, secrets));
  EXPECT_EQ(store.list_credential_names(kProjectService, account).size(), 60u);
  EXPECT_EQ(store.get_credential(kProjectService, account, "KEY_7"), std::string(30, 'v'));
  // Chunked on disk: the marker and its chunks.
  const fs::path service_dir = files_.entry_path(kProjectService, account).parent_path();
  EXPECT_GT(names_in(service_dir).size(), 2u);
  store.delete_credential_entry(kProjectService, account);
  EXPECT_TRUE(names_in(service_dir).empty());
}

}  // namespace
}  // namespace kestrin::credentials
