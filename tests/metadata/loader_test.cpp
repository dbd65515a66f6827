/*
 * Runs load_metadata against files in every state the tests can set up and checks the returned
 * registry, the bytes left on disk and the log together. A usable file stays byte for byte as it
 * was, a repairable one is written back indented, and text that parses into no registry is
 * replaced by one rebuilt from the session and upload folders. Failures to create, open, lock or
 * decode come back as errors, and a file that could not be locked or decoded keeps its contents.
 */
#include "metadata/loader.hpp"

#include <sys/stat.h>

#include "fixture.hpp"
#include "metadata/store.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::metadata {
namespace {

using namespace test;

class LoaderTest : public AppDataTest {
 protected:
  // A registry whose environments all exist on disk, so pruning leaves it alone.
  EnvData live_registry() {
    make_dir("uploads/p1");
    EnvData d;
    d.kestrin = {77, SslStrategy::Rustls};
    d.environments["p1"] =
        EnvDetails{(dir_ / "uploads/p1").string(), EnvType::Project,
                   std::vector<Service>{{ServiceType::Preview, std::nullopt, "uv run", 5, 9000}},
                   std::nullopt};
    return d;
  }
};

TEST_F(LoaderTest, CreatesFolderAndFileWhenMissing) {
  fs::path app = dir_ / "a" / "b";
  log::CaptureSink logs;
  auto d = load_metadata(app);
  ASSERT_OK(d);
  EXPECT_EQ(*d, EnvData{});
  // The new file holds the compact form of the defaults plus a newline, unlike repaired files,
  // which are indented.
  EXPECT_EQ(get(app / ".kestrin-metadata"),
            std::string(R"({"kestrin":{"pid":0,"ssl_strategy":null},"environments":{}})") + "\n");
  EXPECT_TRUE(logs.contains("application data folder not found; creating"));
  EXPECT_TRUE(logs.contains(".kestrin-metadata file not found; creating"));
}

TEST_F(LoaderTest, FolderThatCannotBeCreatedIsAnError) {
  // A plain file as the parent makes creating the folder fail whatever the user's permissions are.
  put(dir_ / "plain", "x");
  auto d = load_metadata(dir_ / "plain" / "sub");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("failed to create folder"), std::string::npos);
}

TEST_F(LoaderTest, FileThatNeedsNoRepairIsNotWritten) {
  EnvData live = live_registry();
  // Both layouts are tried because a load that rewrote the file in one fixed layout would change
  // the other text.
  for (std::string text : {env_data_to_json(live), env_data_to_pretty_json(live) + "\n"}) {
    put(file(), text);
    auto d = load_metadata(dir_);
    ASSERT_OK(d);
    EXPECT_EQ(*d, live);
    EXPECT_EQ(get(file()), text);
  }
}

TEST_F(LoaderTest, RepairsAreWrittenBackPretty) {
  // One text to repair, the log records its repair must leave, and the ids that remain afterwards.
  struct Case {
    std::string name, text;
    std::vector<std::string> records;
    std::vector<std::string> ids;
  };
  make_dir("uploads/p1");
  const std::string p1 = (dir_ / "uploads/p1").string();
  // Leaves out services and borrow_venv_from, so these entries also show that both fields may be
  // missing.
  auto env = [&](const std::string& type, const std::string& path) {
    return R"({"path":")" + path + R"(","env_type":")" + type + R"("})";
  };
  // The first three texts parse as they are and are then migrated. The last fails to parse for
  // want of service_type; once that is filled in, its key still goes from "p1_project" to "p1", so
  // two repairs run in one load.
  const Case cases[] = {
      {"suffix",
       R"({"kestrin":{"pid":1},"environments":{"p1_project":)" + env("Project", p1) + "}}",
       {"Migrated metadata from suffixed to UUID-only keys", "Metadata migrations written to file"},
       {"p1"}},
      {"internal",
       R"({"kestrin":{"pid":1},"environments":{"p1":)" + env("Project", p1) +
           R"(,"old":{"env_type":"Internal"}}})",
       {"Removed 1 legacy internal backend environment(s) from metadata",
        "Metadata migrations written to file"},
       {"p1"}},
      {"stale",
       R"({"kestrin":{"pid":1},"environments":{"p1":)" + env("Project", p1) + R"(,"gone":)" +
           env("DataView", p1 + "-deleted") + "}}",
       {"Removed stale projects from metadata", "Metadata migrations written to file"},
       {"p1"}},
      {"service type",
       R"({"kestrin":{"pid":1},"environments":{"p1_project":{"path":")" + p1 +
           R"(","env_type":"Project","services":[{"uv_command":"u"}]}}})",
       {"Failed to parse metadata: missing field `service_type`",
        "Attempting service_type migration", "service_type migration successful",
        "Suffix migration was successful", "Stale project migration unnecessary",
        "Both migrations completed successfully"},
       {"p1"}},
  };
  for (const auto& c : cases) {
    put(file(), c.text);
    log::CaptureSink logs;
    auto d = load_metadata(dir_);
    ASSERT_OK(d) << c.name;
    std::vector<std::string> ids;
    for (const auto& [id, e] : d->environments) ids.push_back(id);
    EXPECT_EQ(ids, c.ids) << c.name;
    for (const auto& r : c.records) EXPECT_TRUE(logs.contains(r)) << c.name << ": " << r;
    // The texts put in are single lines, so a match with the indented form shows that the repair
    // reached the disk. The last case's file stays there for the check after the loop.
    EXPECT_EQ(get(file()), env_data_to_pretty_json(*d) + "\n") << c.name;
  }
  // The repaired service carries the default of its environment's kind.
  EXPECT_EQ((*load_metadata(dir_)->environments.at("p1").services)[0].service_type,
            ServiceType::Preview);
}

TEST_F(LoaderTest, UnusableTextIsRebuiltFromTheFolders) {
  make_dir("sessions/s1");
  make_dir("uploads/u1/.venv");
  struct Case {
    std::string text, failure;
  };
  // The first two texts are not JSON at all; the other two are, but hold nothing a migration
  // recognises. Lowercase "internal" is not the "Internal" that gets an entry removed as legacy.
  const Case cases[] = {
      {"", "Migration failed: Failed to parse JSON: "},
      {" \n\t", "Migration failed: Failed to parse JSON: "},
      {"null", "Migration failed: No migration needed, but deserialization still failed"},
      {R"({"kestrin":{"pid":1},"environments":{"x":{"path":"/x","env_type":"internal"}}})",
       "Migration failed: No migration needed, but deserialization still failed"},
  };
  for (const auto& c : cases) {
    put(file(), c.text);
    // A new sink for each text, so a record left by the previous round cannot satisfy this one.
    log::CaptureSink logs;
    auto d = load_metadata(dir_);
    ASSERT_OK(d);
    EXPECT_TRUE(logs.contains(c.failure)) << c.text;
    EXPECT_TRUE(logs.contains("Reconstructed metadata with 2 environments from filesystem"));
    // The rebuild starts from defaults: the pid 1 in the last text is not carried over, and its
    // entry "x" is gone too, since the two environments come from s1 and u1.
    EXPECT_EQ(d->kestrin, Kestrin{});
    EXPECT_EQ(d->environments.size(), 2u);
    const std::string written = get(file());
    EXPECT_EQ(written, env_data_to_pretty_json(*d) + "\n");
    // The rebuilt file reads at once and is left alone by the next load.
    auto again = load_metadata(dir_);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *d);
    EXPECT_EQ(get(file()), written);
  }
}

TEST_F(LoaderTest, InvalidUtf8IsAReadErrorAndTheFileStays) {
  // The byte 0xFF never occurs in valid UTF-8. Unlike broken JSON, such text is not rebuilt from
  // the folders: the load stops with an error before writing.
  const std::string bad = "{\"kestrin\":{\"pid\":1},\"environments\":{\"\xFF\":{}}}";
  put(file(), bad);
  auto d = load_metadata(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(get(file()), bad);
}

TEST_F(LoaderTest, FileThatCannotBeOpenedForWritingFailsAtTheOpen) {
  // A folder in the file's place fails the read-write open for everyone, the superuser included.
  fs::create_directory(file());
  auto d = load_metadata(dir_);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("failed to open"), std::string::npos) << d.error().message;
  // The folder has to go before a real file can take its name for the permission check.
  fs::remove(file());

  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
  put(file(), env_data_to_json(EnvData{}));
  // The text needs no repair, yet the load still fails: it asks for write access up front, not
  // just when it has something to write.
  fs::permissions(file(), fs::perms::owner_read);
  d = load_metadata(dir_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, IoErrorKind::PermissionDenied);
}

TEST_F(LoaderTest, WaitsForAHolderWithTheDefaultSchedule) {
  put(file(), env_data_to_json(EnvData{}));
  // The holder rewrites the file while it holds the lock for about a second: a load that did
  // not wait would read half a registry and rebuild it from the folders.
  const EnvData written{Kestrin{31, SslStrategy::Rustls}, {}};
  auto holder = hold_lock_in_child({.hold = 1000ms, .rewrite = env_data_to_json(written)});
  log::CaptureSink logs;
  auto d = load_metadata(dir_);
  ASSERT_OK(d);
  // The file starts with pid 0 and the holder writes 31, so getting 31 back shows the read came
  // after the holder's rewrite.
  EXPECT_EQ(*d, written);
  EXPECT_FALSE(logs.contains("Failed to parse metadata"));
  EXPECT_EQ(holder->release(), 0);
  EXPECT_EQ(get(file()), env_data_to_json(written));
}

TEST_F(LoaderTest, GivesUpOnAHolderThatStaysTooLong) {
  // Had the load read this without the lock, it would have logged a failed migration and rebuilt
  // the file; the log and the bytes are both checked for that.
  const std::string text = "not even json";
  put(file(), text);
  auto holder = hold_lock_in_child();
  log::CaptureSink logs;
  // The holder has no hold time and keeps the lock until release, so the short schedule is what
  // ends the wait.
  auto d = load_metadata(dir_, kShortLock);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(d.error().message, "Failed to acquire lock on metadata file within timeout");
  EXPECT_FALSE(logs.contains("Migration failed"));  // nothing was read
  EXPECT_EQ(holder->release(), 0);
  EXPECT_EQ(get(file()), text);
}

}  // namespace
}  // namespace kestrin::metadata
