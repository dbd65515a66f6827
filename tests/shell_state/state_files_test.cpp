/*
 * Tests of the small files kept in one data folder: the .studio record, the start kind worked out
 * from it, and the .device_id file. Each test makes its own temporary folder, plants exact bytes
 * with put or lets the code under test write, then checks both the returned value and what slurp
 * finds on disk. The threaded tests let writers, readers or first starts overlap in one folder and
 * check that the outcome is whole and agreed. The cached device id is shared by the whole process,
 * so the test that expects it to be unset needs to run before anything else fills it.
 */
#include "state/state_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "state/device_id.hpp"
#include "state/identity.hpp"
#include "state/start_kind.hpp"
#include "state/studio_state.hpp"
#include "support/assert_ok.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio {
namespace {

namespace fs = std::filesystem;

// Truncation lets a second put on the same path replace the earlier text, and binary mode keeps
// bytes such as \xff as given. The stream is closed on return, so the text is in the file before
// the caller's next step reads it.
void put(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that can't be opened gives an empty string, not an error, so a missing file shows up as a
// mismatch wherever the expected text is not empty.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts the direct entries of any kind, without descending into folders. The dot entries are not
// part of a directory_iterator's range, so a folder that holds just the record gives 1.
size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// ---- .studio ----

TEST(StudioStateFile, CompletedRecordIsWrittenInTheFileFormatAndReadBack) {
  kestrin::test::TempDir dir("studio");
  ASSERT_OK(write_completed_studio_state(dir.path(), true));
  const std::string text = slurp(dir / ".studio");
  // regex_match has to cover the whole text, so this fixes the member order, the two-space indent
  // and the lack of a final newline. The fraction of a second may be absent or have 3, 6 or 9
  // digits: "05.123+00:00" passes, "05.12+00:00" does not.
  const std::regex shape(
      "\\{\n  \"version\": \"0\\.0\\.97\",\n  \"setup_completed\": true,\n  \"last_startup\": "
      "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\",\n"
      "  \"pending_update\": true\n\\}");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  auto state = read_studio_state(dir.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, "0.0.97");
  EXPECT_TRUE(state->setup_completed);
  EXPECT_EQ(state->pending_update, true);
  EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file is left behind";
}

TEST(StudioStateFile, DeferralKeepsAnExistingRecordAndMakesANewOneOtherwise) {
  kestrin::test::TempDir dir("studio");
  // No file: a record of this version that is not set up, with the deferral.
  kestrin::log::CaptureSink logs;
  ASSERT_OK(write_studio_state(dir.path(), true));
  EXPECT_TRUE(logs.contains("Set pending_update=true in studio state",
                            "vexora_studio_lib::preflight_checks"));
  auto fresh = read_studio_state(dir.path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->version, "0.0.97");
  EXPECT_FALSE(fresh->setup_completed);
  EXPECT_EQ(fresh->pending_update, true);
  // The record carries the current version, but its setup_completed is false, so a deferral made
  // before the set-up does not make the next start look like a finished one.
  EXPECT_EQ(detect_start_kind(dir.path()).kind, StartKind::FreshInstall);

  // An existing record keeps everything but the deferral.
  put(dir / ".studio",
      R"({"version":"0.0.90","setup_completed":true,"last_startup":"2026-01-02T03:04:05+00:00"})");
  ASSERT_OK(write_studio_state(dir.path(), false));
  auto kept = read_studio_state(dir.path());
  ASSERT_TRUE(kept);
  // The stored version stays 0.0.90 and last_startup is not refreshed. Writing 0.0.97 here would
  // hide the version change from the next start, which would then no longer count as an upgrade.
  EXPECT_EQ(*kept, (StudioState{"0.0.90", true, "2026-01-02T03:04:05+00:00", false}));
}

TEST(StudioStateFile, WriteIntoAMissingFolderReportsTheSystemError) {
  kestrin::test::TempDir dir("studio");
  auto r = write_studio_state(dir / "absent", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write studio state file: No such file or directory");
  // The writer must not create the folder on its way to the error.
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

struct RecordCase {
  const char* name;
  std::string text;
  bool valid;
  // The deferral expected from a valid text; nullopt covers both an absent member and an explicit
  // null. It is not looked at for texts that must be refused.
  std::optional<bool> pending = std::nullopt;
};

TEST(StudioStateFile, ValidityOfStoredTexts) {
  // Holds the three required members without braces, so that a case can append more members before
  // it closes the object.
  const std::string head = R"("version":"0.0.97","setup_completed":true,"last_startup":"t")";
  // Unknown members and trailing white space are accepted, while a repeated member, a flag of the
  // wrong JSON type and further text after the object are not. The torn case keeps 20 characters
  // of head and so ends just after the quote that opens "setup_completed".
  const std::vector<RecordCase> cases = {
      {"no pending_update", "{" + head + "}", true},
      {"pending_update null", "{" + head + R"(,"pending_update":null})", true},
      {"pending_update true", "{" + head + R"(,"pending_update":true})", true, true},
      {"unknown field", "{" + head + R"(,"theme":"dark"})", true},
      {"white space after", "{" + head + "}\n \t", true},
      {"version twice", "{" + head + R"(,"version":"0.0.97"})", false},
      {"setup_completed 1", R"({"version":"0.0.97","setup_completed":1,"last_startup":"t"})",
       false},
      {"setup_completed text",
       R"({"version":"0.0.97","setup_completed":"true","last_startup":"t"})", false},
      {"pending_update text", "{" + head + R"(,"pending_update":"yes"})", false},
      {"no last_startup", R"({"version":"0.0.97","setup_completed":true})", false},
      {"text after", "{" + head + "} x", false},
      {"torn", "{" + head.substr(0, 20), false},
      {"empty", "", false},
      {"array", "[]", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_studio_state(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->pending_update, c.pending) << c.name;
    }
  }
}

TEST(StudioStateFile, ConcurrentWritersNeverLeaveATornOrLostRecord) {
  kestrin::test::TempDir dir("studio");
  // A record has to exist before the reader starts, or its first reads could find no file and be
  // counted as unreadable.
  ASSERT_OK(write_completed_studio_state(dir.path(), false));
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done) {
      // A writer that emptied the file and then filled it would let this read see a blank or
      // partial text now and then; the count stays 0 only if each new record replaces the old one
      // in a single step.
      if (!read_studio_state(dir.path())) ++unreadable;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The other
    // locals are taken by reference, which holds because the threads are joined before those
    // locals go away.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Threads 0 and 2 write deferrals, 1 and 3 write completed records, 25 times each, so 100
        // writes compete for the one file.
        if (t % 2 == 0) {
          ASSERT_OK(write_studio_state(dir.path(), i % 2 == 0));
        } else {
          ASSERT_OK(write_completed_studio_state(dir.path(), false));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so the reader keeps polling for as long as they write.
  done = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  // The last write of each kind leaves a whole record; the deferral keeps the setup flag.
  ASSERT_OK(write_studio_state(dir.path(), true));
  auto last = read_studio_state(dir.path());
  ASSERT_TRUE(last);
  // This holds whichever thread wrote last: a completed record sets the flag, and a deferral
  // carries over the flag it finds.
  EXPECT_TRUE(last->setup_completed);
  EXPECT_EQ(last->pending_update, true);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// The end of the start-up reads the deferral flag only once it may write: a deferral made while
// it waits for the lock is not overwritten with the flag as it was before.
TEST(StudioStateFile, TheCompletedRecordKeepsADeferralMadeWhileItWaits) {
  kestrin::test::TempDir dir("studio");
  std::atomic<bool> pending{false};
  std::atomic<bool> started{false};
  // Declared outside the block so that the join comes after the lock is released. Joining inside
  // would wait for a thread that itself waits for this lock.
  std::thread completion;
  {
    std::unique_lock lock(state_files::writer_lock());
    completion = std::thread([&] {
      // Set before the call, so the main thread learns that the write is about to begin, not that
      // it already waits for the lock. Both orders must end with pending_update true.
      started = true;
      ASSERT_OK(write_completed_studio_state(dir.path(), pending));
    });
    while (!started) std::this_thread::yield();
    // The deferral command sets the flag and writes its record while the lock is held here; the
    // end of the start-up writes after it.
    pending = true;
  }
  completion.join();
  auto last = read_studio_state(dir.path());
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->setup_completed);
  EXPECT_EQ(last->pending_update, true);
}

// ---- start kind ----

struct KindCase {
  const char* name;
  std::optional<std::string> file;  // none: no file
  StartKind kind;
  // Whether the parsed record is handed back with the kind. It is also kept for a fresh install
  // when the file is readable but its set-up was not completed.
  bool record_kept;
};

// A file that can't be parsed means a fresh install without a record. Otherwise another version
// means an upgrade whatever the setup flag says, and only for the same version does the flag
// choose between a subsequent start and a fresh install.
TEST(StartKindDetection, DecisionTable) {
  auto record = [](std::string_view version, bool completed) {
    // Doubled braces are fmt's escape for literal ones, and a bool prints as true or false, which
    // is valid JSON without quotes.
    return fmt::format(R"({{"version":"{}","setup_completed":{},"last_startup":"t"}})", version,
                       completed);
  };
  // Versions are compared as exact text: " 0.0.97" differs from "0.0.97" by its leading blank and
  // so gives an upgrade.
  const std::vector<KindCase> cases = {
      {"no file", std::nullopt, StartKind::FreshInstall, false},
      {"empty file", "", StartKind::FreshInstall, false},
      {"not UTF-8", "{\"version\":\"\xff\"}", StartKind::FreshInstall, false},
      {"no last_startup", R"({"version":"0.0.97","setup_completed":true})", StartKind::FreshInstall,
       false},
      {"same version, set up", record("0.0.97", true), StartKind::Subsequent, true},
      {"same version, not set up", record("0.0.97", false), StartKind::FreshInstall, true},
      {"older version, not set up", record("0.0.96", false), StartKind::Upgrade, true},
      {"older version, set up", record("0.0.96", true), StartKind::Upgrade, true},
      {"version with blanks", record(" 0.0.97", true), StartKind::Upgrade, true},
  };
  for (const auto& c : cases) {
    kestrin::test::TempDir dir("kind");
    // Without a value the folder stays empty; an empty string still creates a file, which is a
    // case of its own.
    if (c.file) put(dir / ".studio", *c.file);
    auto r = detect_start_kind(dir.path());
    EXPECT_EQ(start_kind_name(r.kind), start_kind_name(c.kind)) << c.name;
    EXPECT_EQ(r.record.has_value(), c.record_kept) << c.name;
  }
}

TEST(StartKindDetection, LogsWhyAFileCountsAsAFreshInstall) {
  kestrin::test::TempDir dir("kind");
  kestrin::log::CaptureSink logs;
  detect_start_kind(dir.path());
  EXPECT_TRUE(
      logs.contains("No .studio file found, fresh install", "vexora_studio_lib::preflight_checks"));
  put(dir / ".studio", R"({"version":"0.0.97","setup_completed":true})");
  detect_start_kind(dir.path());
  EXPECT_TRUE(
      logs.contains("Failed to parse .studio file: missing field `last_startup`, treating "
                    "as fresh install"));
  put(dir / ".studio", R"({"version":"0.0.96","setup_completed":true,"last_startup":"t"})");
  detect_start_kind(dir.path());
  EXPECT_TRUE(logs.contains("Version changed from 0.0.96 to 0.0.97, upgrade startup"));
}

// ---- .device_id ----

TEST(DeviceIdFile, KeepsAStoredIdAndReplacesUnusableFiles) {
  // The form of a version 4 UUID in lower case: the third group starts with the version digit 4,
  // the fourth with the variant digit 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> kept;  // the id read from the file, when it is kept
  };
  // Stored text that is not blank is kept even if it is no UUID, and is returned trimmed: "
  // abc\n" gives "abc". A file of white space alone or of invalid UTF-8 is treated like a missing
  // one and replaced.
  const std::vector<Case> cases = {
      {"padded id", "  abc\n", "abc"},
      {"blank", "  \n\n ", std::nullopt},
      {"not UTF-8", "\xff\xfe", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    kestrin::test::TempDir dir("device");
    if (c.file) put(dir / ".device_id", *c.file);
    auto id = get_or_create_device_id(dir.path());
    ASSERT_OK(id);
    if (c.kept) {
      EXPECT_EQ(*id, *c.kept) << c.name;
      EXPECT_EQ(slurp(dir / ".device_id"), *c.file) << c.name << ": the file is left as it was";
      continue;
    }
    EXPECT_TRUE(std::regex_match(*id, uuid)) << c.name << ": " << *id;
    EXPECT_EQ(slurp(dir / ".device_id"), *id) << c.name;
    auto again = get_or_create_device_id(dir.path());
    ASSERT_OK(again);
    EXPECT_EQ(*again, *id) << c.name << ": the next start reads the same id";
  }
}

TEST(DeviceIdFile, UnwritableFolderGivesTheWriteError) {
  kestrin::test::TempDir dir("device");
  // An id that could not be stored is reported as an error instead of being handed out, since the
  // next start could not find it again.
  auto id = get_or_create_device_id(dir / "absent");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Failed to write device ID to file: No such file or directory");
}

TEST(DeviceIdFile, ConcurrentFirstStartsSettleOnOneId) {
  kestrin::test::TempDir dir("device");
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each thread writes its own element of a vector that is never resized, so no lock is needed.
    // A failed call leaves an empty string, which would stand out as a second value beside a real
    // id.
    threads.emplace_back([&, i] { ids[i] = get_or_create_device_id(dir.path()).value_or(""); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  // The agreed id must also be the one on disk, or the next start would read a different one.
  EXPECT_EQ(slurp(dir / ".device_id"), ids[0]);
}

// The set-up hook's step, in the order a run meets it: a failure leaves the cell empty (the
// identity falls back to the session id), the first id fills it, a later one is refused.
TEST(DeviceIdFile, SetUpStepFillsTheCellOnce) {
  kestrin::test::TempDir dir("device");
  kestrin::log::CaptureSink logs;
  init_device_id(dir / "absent");
  EXPECT_TRUE(
      logs.contains("Failed to get or create device ID: Failed to write device ID to "
                    "file: No such file or directory",
                    "vexora_studio_lib"));
  EXPECT_TRUE(current_identity().device_id_failed);
  init_device_id(dir.path());
  const std::string id = slurp(dir / ".device_id");
  EXPECT_TRUE(logs.contains("Device ID initialized: " + id));
  EXPECT_EQ(cached_device_id(), id);
  // The flag follows the state of the cell: it was true after the failure above and turns false
  // once an id is in place.
  EXPECT_FALSE(current_identity().device_id_failed);
  kestrin::test::TempDir other("device");
  // This folder has no id file yet, so the step comes up with a new id, but the cell keeps the
  // first one.
  init_device_id(other.path());
  EXPECT_TRUE(logs.contains("Failed to set device ID, continuing without it"));
  EXPECT_EQ(cached_device_id(), id);
}

}  // namespace
}  // namespace vexora_studio
