// The backend executable on storage that fails it: a damaged database is kept aside, the start
// says so in one sentence and goes on with a new database; a request body that the disk cannot
// take is answered with the system's reason and the folder. The full disk is made by a file size
// limit on the backend's process, which the system enforces for every user, root included.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/damage.hpp"
#include "support/damaged_db.hpp"
#include "support/http_client.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::Running;

class StorageTest : public ::testing::Test {
 protected:
  fs::path app() const { return scratch_ / "app data"; }
  fs::path database() const { return app() / "databases" / "vexora_studio.db"; }

  // A data folder as a first start leaves it, with its example sessions.
  void first_start() {
    fs::remove_all(app());
    auto r = test::run_kestrind(scratch_.path(), {"--app-data", app().string()}, {});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  std::vector<fs::path> kept_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app() / "databases" / "damaged", ec)) {
      if (e.path().extension() == ".db") out.push_back(e.path());
    }
    return out;
  }

  static std::string error_of(const test::HttpReply& r) {
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    return doc.is_object() && doc.contains("error") ? doc["error"].get<std::string>() : r.body;
  }

  test::TempDir scratch_{"storage"};
};

TEST_F(StorageTest, ADamagedDatabaseIsKeptAsideAndTheStartGoesOnWithANewOne) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"sessions table",
       [](const fs::path& f) { return test::damage_table_page(f, "research_sessions"); }},
      {"header", [](const fs::path& f) { return test::damage_header(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(first_start());
    const std::string damaged = c.damage(database());

    const fs::path err = scratch_ / "stderr.txt";
    Running backend(scratch_.path(), {"--app-data", app().string()},
                    {.env = std::vector<std::string>{}, .stderr_file = err});
    ASSERT_NE(backend.port(), 0) << test::slurp_file(err);
    for (const char* target : {"/api/research-sessions", "/api/research-projects"}) {
      auto r = test::request(backend.port(), "GET", target);
      EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    }
    backend.end(SIGTERM);

    auto kept = kept_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::file_bytes(kept[0]), damaged);
    const std::string log = test::slurp_file(err);
    EXPECT_NE(log.find(db::damaged_at_start_text(database(), kept[0])), std::string::npos) << log;
  }
}

TEST_F(StorageTest, ARequestBodyTheDiskCannotTakeIsAnsweredWithWhyAndWhere) {
  ASSERT_NO_FATAL_FAILURE(first_start());
  constexpr size_t kLimit = 8u << 20;
  const fs::path err = scratch_ / "stderr.txt";
  // Writes past the limit fail with "File too large" instead of ending the process.
  const std::vector<std::string> wrapper = {
      "/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(kLimit) + " \"$@\"",
      "sh"};
  Running backend(scratch_.path(), {"--app-data", app().string()},
                  {.wrapper = wrapper, .stderr_file = err});
  ASSERT_NE(backend.port(), 0) << test::slurp_file(err);

  const std::string boundary = "b0undary";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nLook\r\n--" +
                     boundary +
                     "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.csv\"\r\n"
                     "Content-Type: text/csv\r\n\r\n";
  body += std::string(kLimit + (256u << 10), 'a');
  body += "\r\n--" + boundary + "--\r\n";
  auto r = test::request(backend.port(), "POST", "/api/research-sessions",
                         {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r),
            "Failed to store the request body: File too large in " + (app() / "spool").string());
}

// Marks a file or folder immutable for as long as it lives (the file system's flag, which holds
// for root too); holds() is false where the file system or the user cannot set it.
class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)) {
    holds_ = std::system(("chattr +i '" + path_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  ~Immutable() {
    if (holds_) (void)std::system(("chattr -i '" + path_.string() + "'").c_str());
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool holds() const { return holds_; }

 private:
  fs::path path_;
  bool holds_ = false;
};

TEST_F(StorageTest, AStartOnAReadOnlyDatabaseSaysWhatIsReadOnly) {
  ASSERT_NO_FATAL_FAILURE(first_start());
  struct Case {
    fs::path read_only;
    std::string sentence;
  };
  const Case cases[] = {
      {app() / "databases",
       "unable to open database file (the folder " + (app() / "databases").string() +
           " is read-only: Operation not permitted)"},
      {database(),
       "The database file " + database().string() + " is read-only: Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_only.string());
    Immutable flag(c.read_only);
    if (!flag.holds()) GTEST_SKIP() << "the file system takes no immutable flag here";
    auto r = test::run_kestrind(scratch_.path(), {"--app-data", app().string()}, {});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.sentence), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kestrin
