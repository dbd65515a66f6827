/*
 * Drives the readers and writers of the registry file against a real file in the fixture's folder.
 * A writer merges its change into what the file holds, under a lock shared with other processes,
 * and replaces the file by a rename. The tests follow that path from plain reads and merges,
 * through writes that change nothing and files that are rejected, to lock time-outs and
 * contention. Child processes stand for other programs using the file, threads for callers within
 * one. In the try_ forms a lock time-out is a returned outcome, while a rejected or missing file
 * shows up as a MetadataFault.
 */
#include "metadata/store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "metadata/env_data.hpp"

namespace kestrin::metadata {
namespace {

using namespace test;

// Services are an empty list here, not null; the two are written differently, as [] and null,
// which matters to the tests that compare whole entries or bytes.
EnvDetails details(std::string path, EnvType type = EnvType::Project) {
  return EnvDetails{std::move(path), type, std::vector<Service>{}, std::nullopt};
}

using StoreTest = AppDataTest;

TEST_F(StoreTest, MetadataPathFollowsAppDataPath) {
  EXPECT_EQ(metadata_path(), file());
  // With no folder set the path is the bare file name, relative to the working directory; below, a
  // trailing slash must not be doubled.
  set_app_data_path("");
  EXPECT_EQ(metadata_path(), fs::path(".kestrin-metadata"));
  set_app_data_path("/data/");
  EXPECT_EQ(metadata_path().string(), "/data/.kestrin-metadata");
}

TEST_F(StoreTest, ReaderFaultsOnMissingOrRejectedFileAndReadsEmptyAsEmpty) {
  EXPECT_THROW(read_env_metadata(), MetadataFault);
  EXPECT_FALSE(fs::exists(file()));  // the reader never creates it
  put(file(), "");
  EXPECT_EQ(read_env_metadata(), EnvData{});
  // Only a file of zero bytes reads as an empty registry. Blank text is not empty, so it is
  // rejected like other bad content.
  put(file(), "  \n");
  EXPECT_THROW(read_env_metadata(), MetadataFault);
  // The fields left out here, such as services and ssl_strategy, are optional to the reader.
  put(file(), R"({"kestrin":{"pid":5},"environments":{"a":{"path":"/a","env_type":"DataView"}}})");
  EnvData d = read_env_metadata();
  EXPECT_EQ(d.kestrin.pid, 5u);
  EXPECT_EQ(get_env_type("a"), EnvType::DataView);
  EXPECT_EQ(get_env_type("b"), std::nullopt);
}

TEST_F(StoreTest, CaptureFaultGivesTheFaultAsAValue) {
  // The callable's throw becomes the error side of the result. A callable that returns nothing, as
  // with the write below, yields a success without a value.
  auto missing = capture_fault([] { return read_env_metadata(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::string(missing.error().what()).rfind("failed to open ", 0), 0u)
      << missing.error().what();
  auto written = capture_fault([] { write_env_metadata(EnvData{}); });
  EXPECT_TRUE(written);
  EXPECT_EQ(capture_fault([] { return read_env_metadata(); }).value(), EnvData{});
}

TEST_F(StoreTest, WriteMergesIntoWhatTheFileHolds) {
  // Missing file: created with exactly the caller's registry, compact, no line end.
  EnvData first;
  first.kestrin = {7, SslStrategy::Rustls};
  first.environments["a"] = details("/a");
  EXPECT_EQ(try_write_env_metadata(first), WriteOutcome::Written);
  EXPECT_EQ(get(file()), env_data_to_json(first));

  // A second writer's copy lacks "a": it survives; the Kestrin entry is the last writer's.
  EnvData second;
  second.kestrin = {9, std::nullopt};
  second.environments["b"] = details("/b", EnvType::ResearchSession);
  write_env_metadata(second);
  EnvData now = read_env_metadata();
  EXPECT_EQ(now.kestrin, second.kestrin);
  ASSERT_EQ(now.environments.size(), 2u);
  EXPECT_EQ(now.environments.at("a"), first.environments.at("a"));

  // The caller's version of an entry replaces the file's whole.
  EnvData third;
  // The file's "a" has services [] and no borrowed environment; this one has null and "b". Reading
  // back exactly this entry shows that fields are not merged one by one.
  third.environments["a"] = EnvDetails{"/a2", EnvType::DataView, std::nullopt, "b"};
  write_env_metadata(third);
  EXPECT_EQ(read_env_metadata().environments.at("a"), third.environments.at("a"));
}

TEST_F(StoreTest, WriteOverEmptyOrPrettyFileAndUnknownKeys) {
  put(file(), "");
  write_env_metadata(EnvData{});
  EXPECT_EQ(get(file()), R"({"kestrin":{"pid":0,"ssl_strategy":null},"environments":{}})");
  put(file(),
      "{\n  \"kestrin\": {\"pid\": 3, \"junk\": 1},\n  \"environments\": {\"x\": "
      "{\"path\": \"/x\", \"env_type\": \"Project\"}}\n}\n");
  // This registry names no environments, yet x must survive the merge. Since the text is written
  // anew from the typed data, the junk key and the line breaks vanish and x's absent fields appear
  // as null.
  write_env_metadata(EnvData{Kestrin{4, std::nullopt}, {}});
  EXPECT_EQ(get(file()), R"({"kestrin":{"pid":4,"ssl_strategy":null},"environments":{"x":)"
                         R"({"path":"/x","env_type":"Project","services":null,)"
                         R"("borrow_venv_from":null}}})");
}

TEST_F(StoreTest, RemovalRewritesCompactAndLogs) {
  EnvData d;
  d.environments["a"] = details("/a");
  d.environments["b"] = details("/b");
  write_env_metadata(d);
  log::CaptureSink logs;
  remove_environment_from_metadata("a");
  EXPECT_TRUE(logs.contains("Environment a found and removed from metadata", "kestrin::metadata"));
  // Removing an unknown id is a success, not an error: both the "nothing to remove" and the
  // "Successfully removed" lines are logged.
  remove_environment_from_metadata("zz");
  EXPECT_TRUE(logs.contains("Environment zz not found in metadata, nothing to remove"));
  EXPECT_TRUE(logs.contains("Successfully removed environment zz from metadata file"));
  EnvData left = read_env_metadata();
  ASSERT_EQ(left.environments.size(), 1u);
  EXPECT_TRUE(left.environments.contains("b"));
  EXPECT_EQ(get(file()), env_data_to_json(left));
}

// A change that changes nothing leaves the file itself alone: every write is a new file renamed
// over the name, so the same file under the name means it was not written.
TEST_F(StoreTest, AWriteOrARemovalThatChangesNothingLeavesTheFileUnwritten) {
  EnvData d;
  d.kestrin.pid = 7;
  d.environments["a"] = details("/a");
  write_env_metadata(d);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  const std::string bytes = get(file());
  write_env_metadata(d);
  // Written means that the file now holds the wanted state, even when no write was needed to get
  // there.
  EXPECT_EQ(try_remove_environment_from_metadata("zz"), WriteOutcome::Written);
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(get(file()), bytes);
  // A change is still written.
  d.kestrin.pid = 8;
  write_env_metadata(d);
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  // The old file still occupies its inode while the replacement is created, so a real write must
  // show a different number.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(read_env_metadata().kestrin.pid, 8u);
}

TEST_F(StoreTest, AddEnvironmentKeepsEverythingElseAndNeedsTheFile) {
  // Unlike write_env_metadata, which creates a missing file, adding an entry requires one and must
  // not leave one behind when it faults.
  EXPECT_THROW(add_environment_to_metadata("a", details("/a")), MetadataFault);
  EXPECT_FALSE(fs::exists(file()));
  EnvData d;
  d.kestrin = {11, SslStrategy::NativeTlsWithCertFile};
  d.environments["keep"] = details("/k");
  write_env_metadata(d);
  add_environment_to_metadata("a", details("/a", EnvType::ResearchProject));
  // Adding under an id that is already there replaces the entry, so the count below is two, not
  // three.
  add_environment_to_metadata("a", details("/a2", EnvType::ResearchProject));
  EnvData now = read_env_metadata();
  EXPECT_EQ(now.kestrin, d.kestrin);
  EXPECT_EQ(now.environments.size(), 2u);
  EXPECT_EQ(now.environments.at("a").path, "/a2");
  EXPECT_EQ(get_env_type("a"), EnvType::ResearchProject);
}

TEST_F(StoreTest, RejectedFileFaultsEveryWriterAndStaysAsItWas) {
  // The JSON is well formed, but a negative pid does not fit the typed registry. A writer must
  // fault instead of overwriting content it could not read.
  const std::string bad = R"({"kestrin":{"pid":-4},"environments":{}})";
  put(file(), bad);
  EXPECT_THROW(write_env_metadata(EnvData{}), MetadataFault);
  EXPECT_THROW(remove_environment_from_metadata("a"), MetadataFault);
  EXPECT_THROW(add_environment_to_metadata("a", details("/a")), MetadataFault);
  EXPECT_EQ(get(file()), bad);
}

TEST_F(StoreTest, LockTimeOutChangesNothingAndIsReported) {
  write_env_metadata(EnvData{});
  const std::string before = get(file());
  auto holder = hold_lock_in_child();
  log::CaptureSink logs;
  EnvData d;
  d.environments["a"] = details("/a");
  EXPECT_EQ(try_write_env_metadata(d, kShortLock), WriteOutcome::LockTimedOut);
  EXPECT_EQ(try_remove_environment_from_metadata("a", kShortLock), WriteOutcome::LockTimedOut);
  EXPECT_EQ(try_add_environment_to_metadata("a", d.environments.at("a"), kShortLock),
            WriteOutcome::LockTimedOut);
  EXPECT_THROW(read_env_metadata(kShortLock), MetadataFault);
  // One line for each attempt above: the write, the removal, the add and the read.
  EXPECT_EQ(logs.count("Failed to acquire lock on metadata file within timeout"), 4u);
  EXPECT_FALSE(logs.contains("Successfully removed environment"));
  EXPECT_EQ(holder->release(), 0);
  EXPECT_EQ(get(file()), before);
}

// Readers share the lock with each other but never overlap a writer.
TEST_F(StoreTest, ReadersWaitForAWriterInsteadOfSeeingAPartialFile) {
  write_env_metadata(EnvData{});
  // The holder leaves half of its text in the file until just before it lets go.
  EnvData written;
  written.kestrin.pid = 12;
  written.environments["a"] = details("/a");
  // Passes no short wait to the read below, so the default wait has to outlast the 200 ms hold. A
  // reader that ignored the lock would meet half a text and fail to return the full registry.
  auto holder = hold_lock_in_child({.hold = 200ms, .rewrite = env_data_to_json(written)});
  EXPECT_EQ(read_env_metadata(), written);
  EXPECT_EQ(holder->release(), 0);
}

TEST_F(StoreTest, ConcurrentWritersInSeparateProcessesLoseNothing) {
  write_env_metadata(EnvData{});
  constexpr int kWriters = 3, kEach = 20;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(run_in_child([w] {
      for (int i = 0; i < kEach; ++i) {
        EnvData d = read_env_metadata();  // a stale copy on purpose: the merge must cope
        std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        // Others may have written since the read, so this copy can lack their newest entries.
        // Merging keeps those, because a writer only adds or replaces the ids it carries. Ids
        // include the writer's number, so the three children never collide and 3 * 20 = 60 entries
        // must remain.
        insert_environment(d.environments, id, details("/" + id));
        if (try_write_env_metadata(d) != WriteOutcome::Written) throw std::runtime_error(id);
      }
    }));
  }
  for (pid_t c : children) EXPECT_EQ(reap(c), 0);
  EnvData all = read_env_metadata();
  EXPECT_EQ(all.environments.size(), static_cast<size_t>(kWriters * kEach));
}

// Writers of this process queue for their turn instead of racing each other for the file's lock:
// with a wait far shorter than the burst takes, every one of them still gets through.
TEST_F(StoreTest, ConcurrentWritersInOneProcessAllSucceedWhateverTheWait) {
  write_env_metadata(EnvData{});
  // Covers three ways to write with one yes-or-no result. Every id is new, so the second case must
  // report Added, and the default case carries a registry of just one entry and relies on the
  // merge to keep the others.
  auto write = [](int kind, const std::string& id) {
    switch (kind) {
      case 0:
        return try_add_environment_to_metadata(id, details("/" + id), kShortLock) ==
               WriteOutcome::Written;
      case 1:
        return try_add_environment_if_missing(id, details("/" + id), kShortLock) ==
               AddOutcome::Added;
      default: {
        EnvData d;
        d.environments[id] = details("/" + id);
        return try_write_env_metadata(d, kShortLock) == WriteOutcome::Written;
      }
    }
  };
  // Each thread makes 15 writes, five of each kind, and a read after every one: 24 * 15 = 360
  // writes and as many reads competing at once.
  constexpr int kThreads = 24, kEach = 15;
  // Shared by all the threads, hence atomic. It counts failed writes and failed reads alike.
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failed, &write] {
      for (int i = 0; i < kEach; ++i) {
        if (!write(i % 3, fmt::format("t{}-{}", t, i))) ++failed;
        // Readers queue with them.
        try {
          (void)read_env_metadata(kShortLock);
        } catch (const MetadataFault&) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // A write that reported success but was overwritten by another would leave fewer than 360
  // entries, which the failure count alone would not show.
  EXPECT_EQ(read_env_metadata().environments.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(StoreTest, AddIfMissingKeepsAnEntryOfThatNameAndWaitsOnlyForOtherProcesses) {
  EnvData start;
  start.environments["p"] = details("/real", EnvType::ResearchSession);
  write_env_metadata(start);
  const std::string before = get(file());
  // The existing entry differs in both path and type, so the unchanged bytes prove that it was
  // neither replaced nor merged with the placeholder.
  EXPECT_EQ(try_add_environment_if_missing("p", details("/placeholder")),
            AddOutcome::AlreadyPresent);
  EXPECT_EQ(get(file()), before);
  EXPECT_EQ(try_add_environment_if_missing("q", details("/q")), AddOutcome::Added);
  EXPECT_EQ(read_env_metadata().environments.at("q").path, "/q");

  // Another process holding the file past the wait: nothing is added.
  auto holder = hold_lock_in_child();
  EXPECT_EQ(try_add_environment_if_missing("r", details("/r"), kShortLock),
            AddOutcome::LockTimedOut);
  EXPECT_EQ(holder->release(), 0);
  // Checked after the holder has let go, so that this read does not itself have to wait for the
  // lock.
  EXPECT_FALSE(read_env_metadata().environments.contains("r"));
}

}  // namespace
}  // namespace kestrin::metadata
