/*
 * Exercises a store that keeps tokens as members of one JSON file, first directly and then behind
 * auth::TokenStore. The tests write the file themselves or compare its exact bytes, so they fix
 * the format as well as the results. Time comes from a clock callback that reads a fixture field,
 * which makes the written timestamp predictable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth/token_store.hpp"
#include "auth_file_store/auth_file_store.hpp"
#include "common/logging.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::auth_file_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TokenFileStoreTest : public ::testing::Test {
 protected:
  kestrin::test::TempDir dir_;
  fs::path file_ = dir_.path() / "keyring.json";
  system_clock::time_point now_ = sys_days{2025y / 1 / 31} + 9h + 5min + 7s + 500ms;
  TokenFileStore files_{file_, [this] { return now_; }};
};

TEST_F(TokenFileStoreTest, TokensLiveWholeInOneOwnerOnlyFile) {
  const std::string long_token(3000, 'a');
  // With an empty mask the 0600 checked below must come from the store itself and not from the
  // process settings. The mask is process-wide, so it is put back before the first assert can
  // return.
  const mode_t old_mask = ::umask(0);
  auto stored = files_.store_token("access_token", long_token);
  ::umask(old_mask);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "access token stored successfully");
  EXPECT_EQ(files_.get_token("access_token"), long_token);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Members it does not know are kept; the deletion of an absent key still rewrites the file.
  { std::ofstream(file_) << R"({"access_token":"a","other":"kept"})"; }
  // 09:05:07.5 plus one hour is written as 10:05:07Z, so the fraction is dropped. The callback
  // reads now_ when it is called, so no new store is needed.
  now_ += 1h;
  auto deleted = files_.delete_token("refresh_token");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, "refresh token deleted successfully");
  EXPECT_EQ(read_file(file_),
            R"({"access_token":"a","other":"kept","updated_at":"2025-01-31T10:05:07Z"})");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"keyring.json"});  // no temporary file left

  auto missing = files_.get_token("refresh_token");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No refresh token found");
}

// The store logs nothing of its own: the token routes report what fails.
TEST_F(TokenFileStoreTest, UnreadableFilesReadAsEmptyAndAreNotOverwritten) {
  log::CaptureSink logs;
  // A value of the wrong type, a document that is no object, cut-off JSON and a byte that is not
  // valid UTF-8.
  for (std::string content : {R"({"access_token":5})", "[]", "{", "\xFF"}) {
    SCOPED_TRACE(content);
    { std::ofstream(file_) << content; }
    EXPECT_TRUE(files_.load_keyring_file().empty());
    auto got = files_.get_token("access_token");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "No access token found");
    // Reading treats such content as empty, but writing must fail: starting from that empty set
    // would destroy whatever the file holds.
    EXPECT_FALSE(files_.store_token("access_token", "t"));
    EXPECT_EQ(read_file(file_), content);
  }
  // A file that cannot be read at all.
  fs::remove(file_);
  // A folder at the path cannot be read as a file even by root, whom removed permission bits would
  // not stop.
  fs::create_directory(file_);
  EXPECT_TRUE(files_.load_keyring_file().empty());
  EXPECT_EQ(files_.get_token("refresh_token").error(), "No refresh token found");
  EXPECT_FALSE(files_.store_token("access_token", "t"));
  EXPECT_TRUE(fs::is_empty(file_));
  for (const log::Record& r : logs.records()) {
    EXPECT_NE(r.target, "kestrin::auth") << r.message;
  }
}

TEST_F(TokenFileStoreTest, MissingFolderFailsWritesOnly) {
  // The parent folder is not created, so a write fails, while a read sees the missing file as a
  // store without tokens.
  TokenFileStore files(dir_.path() / "absent" / "keyring.json");
  auto stored = files.store_token("access_token", "t");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Failed to write keyring file: No such file or directory");
  EXPECT_EQ(files.get_token("access_token").error(), "No access token found");
}

TEST_F(TokenFileStoreTest, TokenStoreHandsEveryOperationToTheFile) {
  auth::TokenStore store(file_);
  auto stored = store.store_access_token(std::string(2000, 'x'));
  ASSERT_TRUE(stored);
  // A secret store would split 2000 characters into chunks; the message shows that the file takes
  // the token in one piece.
  EXPECT_EQ(stored->message, "access token stored successfully");
  auto read = store.get_access_token();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token->expose(), std::string(2000, 'x'));
  EXPECT_FALSE(read->message);
  auto deleted = store.delete_access_token();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->message, "access token deleted successfully");
  auto none = store.get_refresh_token();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Keyring error: No refresh token found");
  // Another writer changes the file: nothing was cached, so the next read sees it.
  { std::ofstream(file_) << R"({"access_token":"outside"})"; }
  EXPECT_EQ(store.get_access_token()->token->expose(), "outside");
}

}  // namespace
}  // namespace kestrin::auth_file_store
