/*
 * Checks how ensure_python turns the bundled runtime archive into an interpreter under the app
 * data folder. Each test puts an archive into the resources folder, either the one made by the
 * build or a small one from write_archive, calls ensure_python and inspects the response, the
 * extracted files and the captured log. A version marker beside the extracted python folder
 * decides whether an existing copy is reused. The resources path and the interpreter path are
 * process-wide state, so the fixture sets both before each test.
 */
#include "handlers/ensure_python.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "platform/programs.hpp"
#include "support/python_env.hpp"
#include "utils/global_state.hpp"

namespace kestrin::handlers::ensure_python {
namespace {

namespace fs = std::filesystem;

// One archive member. write_archive looks at directory first, then at a non-empty link, and
// otherwise writes a regular file, so the three helpers below fill only the fields that fit their
// kind.
struct Entry {
  std::string name;
  std::string content;  // files
  std::string link;     // symbolic links: the target
  bool directory = false;
  // Used for regular files only; write_archive gives directories 0755 and links 0777 whatever is
  // stored here.
  mode_t mode = 0644;
};
Entry file(std::string name, std::string content, mode_t mode = 0644) {
  return Entry{std::move(name), std::move(content), "", false, mode};
}
Entry dir(std::string name) { return Entry{std::move(name), "", "", true, 0755}; }
Entry link(std::string name, std::string target) {
  return Entry{std::move(name), "", std::move(target), false, 0777};
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this function, and the
// calling test carries on.
void write_archive(const fs::path& out, const std::vector<Entry>& entries) {
  fs::create_directories(out.parent_path());
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // Restricted pax writes plain ustar headers and adds pax records only where an entry needs them.
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // In a tar file the header with the size comes before the data, so the size has to be known
      // before archive_write_header.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    // A fixed time in the past, so a test can tell a restored timestamp from the time of
    // unpacking.
    archive_entry_set_mtime(entry, 1'600'000'000, 0);
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the gzip stream; until then the file is
  // incomplete.
  archive_write_close(a);
  archive_write_free(a);
}

// Starts each test with its own resources folder and a fake uv. The path helpers mirror the
// expected layout: archive members begin with python/, and the version marker lies next to that
// folder inside python-runtime.
class EnsurePythonTest : public test::PythonEnvTest {
 protected:
  void SetUp() override {
    prepare(Uv::Fake);
    resources_ = root_ / "res";
    utils::set_global_resources_path(resources_.string());
    utils::set_global_python_binary_path("");
  }
  fs::path archive_in(const fs::path& folder) const {
    return folder / platform::kPythonRuntimeArchiveName;
  }
  fs::path extraction() const { return app_ / "python-runtime"; }
  fs::path interpreter() const { return extraction() / "python" / "bin" / "python3"; }
  // Needs the archive to exist in the build folder. copy_file throws if the target is already
  // there, so call this once per folder within a test.
  void ship_built_runtime(const fs::path& folder) {
    fs::create_directories(folder);
    fs::copy_file(test::build_dir() / "resources" / platform::kPythonRuntimeArchiveName,
                  archive_in(folder));
  }
  fs::path resources_;
};

TEST_F(EnsurePythonTest, UnpacksOnceThenFindsTheCurrentCopy) {
  ship_built_runtime(resources_);
  log::CaptureSink logs;
  EnsurePythonResponse first = ensure_python();
  ASSERT_FALSE(first.error.has_value()) << *first.error;
  EXPECT_EQ(first.python_path, interpreter().string());
  EXPECT_EQ(utils::global_python_binary_path(), interpreter().string());
  EXPECT_EQ(test::read_text(extraction() / ".python_version"), "3.11\n");
  EXPECT_EQ(fs::status(interpreter()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(logs.contains("=== Startup Diagnostics ==="));

  // The shipped entry runs the machine's interpreter.
  platform::ChildRegistry children;
  auto run = platform::run_process(
      {.argv = {interpreter().string(), "-c", "import sys; print(sys.version_info[:2])"}},
      children);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out.bytes, "(3, 11)\n");

  // An extra file that is not in the archive: it survives only if the second call leaves the
  // extracted folder alone.
  test::write_text(extraction() / "sentinel", "x");
  fs::remove(archive_in(resources_));  // not needed while the copy is current
  EnsurePythonResponse second = ensure_python();
  EXPECT_EQ(second, first);
  EXPECT_TRUE(fs::exists(extraction() / "sentinel"));
  EXPECT_TRUE(logs.contains("Python 3.11 already extracted at: " + interpreter().string()));
}

TEST_F(EnsurePythonTest, TheMarkerDecidesWhetherTheCopyIsCurrent) {
  ship_built_runtime(resources_ / "resources");  // only in the nested folder
  // Here current means that the existing copy is expected to be kept as it is.
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool current;
  };
  // Blanks and line ends around the marker are ignored, but the rest must match exactly: "3.11.1"
  // begins with 3.11 and still counts as another version. An unreadable or missing marker also
  // leads to a fresh unpack.
  const Case cases[] = {
      {"line feed", "3.11\n", true},       {"windows line end", "3.11\r\n", true},
      {"blanks", "  3.11  ", true},        {"other version", "3.10\n", false},
      {"longer version", "3.11.1", false}, {"empty", "", false},
      {"not UTF-8", "\xff\xfe", false},    {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    // Both files are rewritten for each case because a case that is not current replaces them.
    // With an interpreter in place, only the marker can decide the outcome.
    test::write_text(interpreter(), "old");
    test::write_text(extraction() / "sentinel", "x");
    if (c.marker) {
      test::write_text(extraction() / ".python_version", *c.marker);
    } else {
      // The previous case left a valid marker behind when it unpacked again, so the missing marker
      // has to be produced by deleting it.
      fs::remove(extraction() / ".python_version");
    }
    EnsurePythonResponse r = ensure_python();
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    // A copy with the wrong marker is cleared as a whole before unpacking, which removes the
    // sentinel and replaces the old interpreter.
    EXPECT_EQ(fs::exists(extraction() / "sentinel"), c.current);
    EXPECT_EQ(test::read_text(interpreter()) == "old", c.current);
    // Holds for the current cases too, so the archive is looked up even when it will not be
    // unpacked.
    EXPECT_TRUE(logs.contains("Found tarball in bundled resources subdirectory"));
    if (!c.current) {
      EXPECT_EQ(test::read_text(extraction() / ".python_version"), "3.11\n");
    }
  }
}

TEST_F(EnsurePythonTest, AMissingInterpreterIsUnpackedOverWhatIsThere) {
  write_archive(archive_in(resources_), {dir("python/"), file("python/bin/python3", "new", 0755),
                                         file("python/lib.txt", "fresh")});
  // With no interpreter in place the folder is not cleared: files named in the archive are
  // overwritten and the others stay. This differs from a copy whose marker is wrong.
  test::write_text(extraction() / "python" / "lib.txt", "stale");
  test::write_text(extraction() / "other", "kept");
  EnsurePythonResponse r = ensure_python();
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_EQ(test::read_text(extraction() / "python" / "lib.txt"), "fresh");
  EXPECT_EQ(test::read_text(extraction() / "other"), "kept");
  auto mtime = fs::last_write_time(extraction() / "python" / "lib.txt");
  // file_clock has an implementation-defined epoch, so the time is converted to the system clock
  // before it is compared with the Unix seconds stored in the archive.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                .count(),
            1'600'000'000);
}

TEST_F(EnsurePythonTest, ArchivesThatAreMissingBrokenOrHostileAreRefused) {
  const fs::path victim = root_ / "victim";
  // Only the start of the message is compared, because the rest depends on paths or on the detail
  // of the failure.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* error_start;
  };
  // From app_/python-runtime, ../victim and python/../../victim both lead to app_/victim, and so
  // does the link target seen from python/. The absolute name points at root_/victim, hence the
  // two places checked below. The first archive unpacks normally and fails only because it holds
  // no python folder.
  const Case cases[] = {
      {"no python folder",
       {file("runtime/bin/python3", "x")},
       "Python binary not found after extraction at: "},
      {"parent traversal", {file("../victim", "x")}, "Failed to extract tarball: "},
      {"nested traversal", {file("python/../../victim", "x")}, "Failed to extract tarball: "},
      {"absolute", {file(victim.string(), "x")}, "Failed to extract tarball: "},
      {"link out", {link("python/out", "../../victim")}, "Failed to extract tarball: "},
      {"absolute link", {link("python/out", "/etc")}, "Failed to extract tarball: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case may have unpacked, so no case finds files from another.
    fs::remove_all(extraction());
    write_archive(archive_in(resources_), c.entries);
    EnsurePythonResponse r = ensure_python();
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->starts_with(c.error_start)) << *r.error;
    EXPECT_EQ(r.python_path, "");
    // symlink_status does not follow links, so even a dangling link at this path would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(app_ / "victim")));
  }
  // A link that stays inside is fine.
  fs::remove_all(extraction());
  // The target real resolves next to the link, to python/bin/real, so the interpreter path exists
  // through it and the call succeeds.
  write_archive(archive_in(resources_),
                {file("python/bin/real", "#!/bin/sh\n", 0755), link("python/bin/python3", "real")});
  EXPECT_FALSE(ensure_python().error.has_value());

  test::write_text(archive_in(resources_), "not a gzip archive at all");
  fs::remove_all(extraction());
  EXPECT_TRUE(ensure_python().error->starts_with("Failed to extract tarball: "));
  fs::remove(archive_in(resources_));
  EnsurePythonResponse none = ensure_python();
  EXPECT_TRUE(none.error->starts_with("Failed to open tarball: ")) << *none.error;
  EXPECT_EQ(utils::global_python_binary_path(), interpreter().string());  // the earlier success
}

TEST_F(EnsurePythonTest, AMarkerThatCannotBeWrittenStillSucceeds) {
  // The archive itself carries a folder named .python_version, exactly where the marker file goes,
  // so writing the marker fails whatever the user's permissions. The interpreter is usable all the
  // same, and the failure is only logged.
  write_archive(archive_in(resources_),
                {file("python/bin/python3", "x", 0755), dir(".python_version/")});
  log::CaptureSink logs;
  EnsurePythonResponse r = ensure_python();
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(logs.contains("Warning: Failed to write version file: "));
}

// A data folder reached through a link above it: the runtime lands in the folder the link names,
// and the link stays.
TEST_F(EnsurePythonTest, AFolderReachedThroughALinkIsUnpackedIntoAndTheLinkKept) {
  ship_built_runtime(resources_);
  // The link lies inside root_ and points back at root_, so the same app folder can be reached by
  // a second path.
  const fs::path link = root_ / "linked home";
  fs::create_directory_symlink(root_, link);
  set_app_data_path((link / app_.filename()).string());
  EnsurePythonResponse r = ensure_python();
  // Restored before the first assertion, since a failing ASSERT would leave the test with the
  // linked path still set. The checks below use app_ directly and so look at the real folder.
  set_app_data_path(app_.string());
  ASSERT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(test::read_text(extraction() / ".python_version"), "3.11\n");
  EXPECT_TRUE(fs::exists(interpreter()));
}

}  // namespace
}  // namespace kestrin::handlers::ensure_python
