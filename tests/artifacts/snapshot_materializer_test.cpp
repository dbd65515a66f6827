/*
 * Builds snapshot folders and checks them on disk: member files are written from the database as
 * of one version, while uploads, data and non-Python artifact files are linked in from the
 * project. The Materializer fixture creates versions through the version writer and supplies a
 * small writer for the utils package. RefusingOps stands in front of the real file calls and
 * refuses chosen ones, which forces the descent from symbolic link to hard link to copy. The
 * returned VersionSnapshotDir owns its folder and removes it on destruction, so the tests look
 * inside it within a block and look for leftovers after it.
 */
#include "artifacts/snapshot_materializer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "artifacts/version_writer.hpp"
#include "common/logging.hpp"
#include "db/artifacts.hpp"
#include "fixture.hpp"

namespace kestrin::artifacts::snapshot_materializer {
namespace {

namespace fs = std::filesystem;
using test::ArtifactsFixture;

// The file system with chosen calls refused.
class RefusingOps : public SnapshotFileOps {
 public:
  // Separate switches, so that each step of the fallback can be made to fail by itself; a call
  // that is not refused goes on to the real file system.
  bool refuse_symlink = false;
  bool refuse_hard_link = false;
  bool refuse_dir_symlink = false;
  std::optional<uint64_t> free_bytes;  // none: the real figure
  // The counters run on across snapshots; a test that wants the figure for one run has to reset
  // them first.
  int free_space_calls = 0;
  int copies = 0;

  std::error_code symlink_file(const fs::path& t, const fs::path& l) override {
    if (refuse_symlink) return std::make_error_code(std::errc::operation_not_permitted);
    return SnapshotFileOps::symlink_file(t, l);
  }
  std::error_code hard_link(const fs::path& t, const fs::path& l) override {
    // The error a system reports for a hard link between two file systems, the usual reason for
    // this step to fail.
    if (refuse_hard_link) return std::make_error_code(std::errc::cross_device_link);
    return SnapshotFileOps::hard_link(t, l);
  }
  std::error_code copy_file(const fs::path& f, const fs::path& t) override {
    ++copies;
    return SnapshotFileOps::copy_file(f, t);
  }
  std::error_code symlink_directory(const fs::path& t, const fs::path& l) override {
    if (refuse_dir_symlink) return std::make_error_code(std::errc::operation_not_permitted);
    return SnapshotFileOps::symlink_directory(t, l);
  }
  std::expected<uint64_t, std::error_code> free_space(const fs::path& p) override {
    // Counted before the fixed figure is returned, so the number of checks is known in either
    // case.
    ++free_space_calls;
    if (free_bytes) return *free_bytes;
    return SnapshotFileOps::free_space(p);
  }
};

class Materializer : public ArtifactsFixture {
 protected:
  void SetUp() override {
    ArtifactsFixture::SetUp();
    // Snapshots are created directly in the test's own folder, where a leftover ".tmp" folder can
    // be found.
    options_.temp_parent = dir_.path();
    options_.write_utils_package = [this](const fs::path& folder, std::string_view entity) {
      entity_ = entity;
      write_file(folder / "utils" / "__init__.py", "");
      write_file(folder / "utils" / "get_credential_util.py", std::string(entity));
      // symlink_status does not follow links, so __init__.py is written only into a real artifacts
      // folder and never through a link into another one.
      if (fs::is_directory(fs::symlink_status(folder / "artifacts"))) {
        write_file(folder / "artifacts" / "__init__.py", "");
      }
    };
  }
  // Every call appends a version whose snapshot records the project's members at that moment, so
  // the order of the writes in a test decides what a version contains.
  version_writer::CreatedVersion write(const std::string& path, const std::string& code) {
    auto r = version_writer::create_or_append_artifact_version(conn_, "p1", path, code, "s1",
                                                               "agent_generated");
    EXPECT_OK(r);
    return *r;
  }
  fs::path project() const { return app_ / "projects" / "p1"; }
  std::expected<VersionSnapshotDir, SnapshotError> materialize(const std::string& version_id) {
    return materialize_version_snapshot("p1", version_id, "PROJECT_P1", conn_, options_);
  }
  MaterializeOptions options_;
  std::string entity_;
};

TEST_F(Materializer, BuildsTheProjectAsOfTheVersion) {
  write("lib/helpers.py", "def h(): pass");
  auto main = write("main.py", "from lib import helpers");
  // Both writes from here on come after the version under test, so neither may show up in its
  // snapshot.
  write("main.py", "print('newer, not in the snapshot')");
  write("__init__.py", "member of nothing");
  // Project files: uploads, data and non-Python artifact data.
  write_file(project() / "uploads" / "in.csv", "a,b\n");
  write_file(project() / "data" / "big.parquet", "PAR1");
  write_file(artifacts_dir() / "table.csv", "x\n");
  write_file(artifacts_dir() / "lib" / "lookup.json", "{}");
  // The extension is compared without regard to case, so this is Python and not data; as it is no
  // member either, it must not appear at all.
  write_file(artifacts_dir() / "Other.PY", "not data");
  // By extension this file and the one below would pass as data; only their folders keep them out.
  write_file(artifacts_dir() / "__pycache__" / "x.bin", "cache");
  write_file(artifacts_dir() / ".venv" / "cfg", "venv");

  // Declared outside the block, because the path is needed after the snapshot object is gone.
  fs::path root;
  {
    auto snap = materialize(main.version.id);
    ASSERT_OK(snap);
    root = snap->path();
    EXPECT_TRUE(root.filename().string().starts_with(".tmp"));
    // Ten characters: the four of ".tmp" and six more that vary.
    EXPECT_EQ(root.filename().string().size(), 10u);
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // Only the owner may enter the folder; the mask leaves out the file type bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Members at their recorded versions; the newer main.py is not what is written.
    EXPECT_EQ(read_file(root / "artifacts" / "main.py"), "from lib import helpers");
    EXPECT_EQ(read_file(root / "artifacts" / "lib" / "helpers.py"), "def h(): pass");
    EXPECT_EQ(entity_, "PROJECT_P1");
    EXPECT_EQ(read_file(root / "utils" / "get_credential_util.py"), "PROJECT_P1");
    EXPECT_EQ(read_file(root / "artifacts" / "__init__.py"), "");
    // Folders and data files are links into the project.
    EXPECT_TRUE(fs::is_symlink(root / "uploads"));
    EXPECT_EQ(read_file(root / "uploads" / "in.csv"), "a,b\n");
    EXPECT_TRUE(fs::is_symlink(root / "data"));
    // Inside artifacts the links are made file by file, since a folder such as lib holds a written
    // member next to linked data.
    EXPECT_TRUE(fs::is_symlink(root / "artifacts" / "table.csv"));
    EXPECT_EQ(read_file(root / "artifacts" / "lib" / "lookup.json"), "{}");
    // Python files and the skipped folders are not data.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "artifacts" / "Other.PY")));
    EXPECT_FALSE(fs::exists(root / "artifacts" / "__pycache__"));
    EXPECT_FALSE(fs::exists(root / "artifacts" / ".venv"));
  }
  // Dropped: the folder and its links are gone, the project's files are not.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(read_file(project() / "uploads" / "in.csv"), "a,b\n");
  EXPECT_EQ(read_file(artifacts_dir() / "table.csv"), "x\n");
  EXPECT_EQ(read_file(project() / "data" / "big.parquet"), "PAR1");
}

TEST_F(Materializer, MembersTheDatabaseHolds) {
  auto own = write("solo.py", "print(1)");
  // Without member rows the materializer has to fall back on the version row itself.
  exec("DELETE FROM artifact_version_snapshot_members");
  {
    // No members: the version's own file.
    auto snap = materialize(own.version.id);
    ASSERT_OK(snap);
    EXPECT_EQ(read_file(snap->path() / "artifacts" / "solo.py"), "print(1)");
    // The project has no uploads folder at this point, and that is not an error.
    EXPECT_FALSE(fs::exists(snap->path() / "uploads"));
  }
  {
    // An unknown version: an empty snapshot, not an error.
    auto snap = materialize("no-such-version");
    ASSERT_OK(snap);
    EXPECT_FALSE(fs::exists(snap->path() / "artifacts" / "solo.py"));
  }
  // Unsafe and repeated member paths are skipped; a NULL code is an empty file; archived
  // member artifacts are still written.
  auto a = write("a.py", "a");
  exec(
      "INSERT INTO project_artifacts (id, project_id, path, created_at, archived_at) VALUES "
      "('evil', 'p1', '../evil.py', '2026-01-01 00:00:00', NULL), "
      "('dup', 'p1', 'a.py', '2026-01-01 00:00:00', '2026-01-02 00:00:00')");
  exec(
      "INSERT INTO project_artifact_versions (id, artifact_id, code, created_at) VALUES "
      "('ve', 'evil', 'boom', '2026-01-01 00:00:00'), ('vd', 'dup', NULL, '2026-01-01 00:00:00')");
  // Now both artifacts with the path a.py have NULL code, so the expected empty file does not
  // depend on which of the two is kept.
  exec("UPDATE project_artifact_versions SET code = NULL WHERE id = ?", {a.version.id});
  // Once a version has member rows they alone decide the content, so its own solo.py is no longer
  // written.
  ASSERT_OK(db::insert_snapshot_members(
      conn_, {db::new_snapshot_member_row(own.version.id, "evil", "ve"),
              db::new_snapshot_member_row(own.version.id, "dup", "vd"),
              db::new_snapshot_member_row(own.version.id, a.artifact.id, a.version.id)}));
  auto snap = materialize(own.version.id);
  ASSERT_OK(snap);
  // Two places to look, for the two folders that "../evil.py" could be resolved against: the
  // artifacts folder and the snapshot root.
  EXPECT_FALSE(fs::exists(snap->path() / "evil.py"));
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.py"));
  EXPECT_EQ(read_file(snap->path() / "artifacts" / "a.py"), "");
  EXPECT_FALSE(fs::exists(snap->path() / "artifacts" / "solo.py"));  // not a member
}

TEST_F(Materializer, AFailedMemberWriteLeavesNoFolder) {
  auto a = write("a.py", "a");
  // A file and a folder of one name among the members.
  exec(
      "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
      "('b', 'p1', 'a.py/b.py', '2026-01-01 00:00:00')");
  exec(
      "INSERT INTO project_artifact_versions (id, artifact_id, code, created_at) VALUES "
      "('vb', 'b', 'b', '2026-01-01 00:00:00')");
  // a.py now has to be a file and also the folder of b.py. Whichever is written first, the other
  // fails.
  ASSERT_OK(
      db::insert_snapshot_members(conn_, {db::new_snapshot_member_row(a.version.id, "b", "vb")}));
  auto snap = materialize(a.version.id);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().display().starts_with("I/O error: ")) << snap.error().display();
  // The write fails after the temporary folder was made, so the error path has to remove it as
  // well.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
}

TEST_F(Materializer, LinkFallbacksAndTheSpaceCheck) {
  auto main = write("main.py", "x");
  for (const char* name : {"a.csv", "b.csv", "c.csv"}) write_file(artifacts_dir() / name, name);
  write_file(project() / "uploads" / "u.txt", "upload");
  RefusingOps ops;
  // The options hold a plain pointer, so ops must outlive both snapshots below.
  options_.file_ops = &ops;

  ops.refuse_symlink = true;
  ops.refuse_dir_symlink = true;
  {
    log::CaptureSink sink;
    auto snap = materialize(main.version.id);
    ASSERT_OK(snap);
    // Hard links once the first symbolic link failed; the folder copied as space allows.
    for (const char* name : {"a.csv", "b.csv", "c.csv"}) {
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link could not pass for the file behind it.
      // A link count of 2 is the project's name plus the snapshot's.
      ASSERT_EQ(::lstat((snap->path() / "artifacts" / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_nlink, 2u) << name;
    }
    // One message for three files: after the first refusal the method changes for all the rest and
    // is not tried again for each file.
    EXPECT_EQ(sink.count("Symlink failed ("), 1u);
    EXPECT_FALSE(fs::is_symlink(snap->path() / "uploads"));
    EXPECT_EQ(read_file(snap->path() / "uploads" / "u.txt"), "upload");
    // The uploads folder was copied, yet the counter is 0: a folder copy does not go through
    // copy_file.
    EXPECT_EQ(ops.copies, 0);
  }

  ops.refuse_hard_link = true;
  ops.free_bytes = 1;  // room for nothing
  // The first run already made a check for its folder copy; without the reset it would be added to
  // the two expected below.
  ops.free_space_calls = 0;
  {
    log::CaptureSink sink;
    auto snap = materialize(main.version.id);
    ASSERT_OK(snap);
    // The first file is copied, then the check finds no room: the rest is not placed.
    EXPECT_EQ(ops.copies, 1);
    EXPECT_EQ(sink.count("HardLink failed ("), 1u);
    EXPECT_EQ(sink.count("skipping artifact data copy for p1: need ~"), 1u);
    EXPECT_EQ(sink.count("skipping directory copy for p1"), 1u);
    EXPECT_FALSE(fs::exists(snap->path() / "uploads"));
    // Counts the files instead of naming one, since the order in which a folder is listed is not
    // fixed and any of the three may be the one copied.
    int placed = 0;
    for (const char* name : {"a.csv", "b.csv", "c.csv"}) {
      placed += fs::exists(snap->path() / "artifacts" / name) ? 1 : 0;
    }
    EXPECT_EQ(placed, 1);
    // One check for the folder copy, one for the artifact data.
    EXPECT_EQ(ops.free_space_calls, 2);
  }
}

// A link planted as the project folder or one of the folders the snapshot links in: the snapshot
// fails, naming the folder, leaves no folder of its own, and the outside folder is as it was.
TEST_F(Materializer, AProjectFolderPlantedAsALinkFailsTheSnapshot) {
  auto main = write("main.py", "x");
  const fs::path outside = dir_.path() / "outside";
  // Maps each relative path to its content, so that an added, removed or changed entry under the
  // outside folder makes the two maps differ.
  auto tree = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      out[e.path().lexically_relative(outside).string()] =
          e.is_directory() ? "<dir>" : read_file(e.path());
    }
    return out;
  };
  const fs::path temp = dir_.path() / "snapshots";
  // A folder of its own for snapshots, since the outside and moved trees also lie in the test
  // folder and would spoil the check for emptiness.
  options_.temp_parent = temp;
  // The first case links the project folder itself; the error then names uploads, the first folder
  // the snapshot tries to open below it.
  const std::pair<const char*, const char*> cases[] = {
      {"", "projects/p1/uploads"},
      {"uploads", "projects/p1/uploads"},
      {"data", "projects/p1/data"},
      {"artifacts", "projects/p1/artifacts"},
  };
  const fs::path moved = dir_.path() / "p1-moved";
  // The real project is set aside as a template, and every case starts from a fresh copy of it.
  fs::rename(project(), moved);
  for (const auto& [linked, named] : cases) {
    SCOPED_TRACE(std::string("linked: ") + linked);
    fs::remove_all(project());
    fs::remove_all(outside);
    fs::remove_all(temp);
    fs::create_directories(temp);
    fs::copy(moved, project(), fs::copy_options::recursive);
    // The outside tree has the same folder names and even a main.py, so following the link would
    // find believable files, and a write through it would show.
    for (const char* folder : {"uploads", "data", "artifacts"}) {
      write_file(outside / folder / "t.csv", "outside");
    }
    write_file(outside / "artifacts" / "main.py", "outside");
    // The empty case is handled apart because project() / "" ends in a separator, and a link
    // cannot be created under such a path.
    const fs::path link = std::string(linked).empty() ? project() : project() / linked;
    fs::remove_all(link);
    fs::create_directory_symlink(outside, link);
    const auto before = tree();

    auto snap = materialize(main.version.id);
    ASSERT_FALSE(snap.has_value());
    // The path in the message is relative to the app data folder, and the text after it is the
    // system's wording for a link met where none may be followed.
    EXPECT_EQ(snap.error().display(),
              fmt::format("I/O error: {}: Too many levels of symbolic links", named));
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(Materializer, HelpersOverTheFileSystem) {
  write_file(dir_.path() / "t" / "a.bin", std::string(10, 'x'));
  write_file(dir_.path() / "t" / "sub" / "b.bin", std::string(5, 'y'));
  fs::create_symlink(dir_.path() / "t" / "a.bin", dir_.path() / "t" / "link.bin");
  // 10 + 5 = 15: the link to a.bin adds nothing; following it would give 25.
  EXPECT_EQ(folder_size(dir_.path() / "t"), 15u);
  EXPECT_EQ(folder_size(dir_.path() / "missing"), 0u);

  write_file(dir_.path() / "proj" / "artifacts" / "x.Py", "");
  write_file(dir_.path() / "proj" / "artifacts" / ".py", "");  // no extension: data
  write_file(dir_.path() / "proj" / "artifacts" / "d" / "e.txt", "");
  write_file(dir_.path() / "proj" / "artifacts" / ".git" / "HEAD", "");
  auto files = collect_artifact_data_files(dir_.path(), "proj");
  ASSERT_OK(files);
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(files->begin(), files->end());
  EXPECT_EQ(*files, (std::vector<fs::path>{".py", "d/e.txt"}));

  RefusingOps ops;
  // The folder needs 15 bytes: exactly 15 free is enough, 14 is not.
  ops.free_bytes = 15;
  EXPECT_TRUE(has_room_for_artifact_data(dir_.path() / "t", dir_.path(), "p1", &ops));
  ops.free_bytes = 14;
  EXPECT_FALSE(has_room_for_artifact_data(dir_.path() / "t", dir_.path(), "p1", &ops));

  log::CaptureSink sink;
  // An id that would climb out of the projects folder is logged and skipped, and the call still
  // reports success.
  EXPECT_OK(link_project_folder("../p1", "uploads", dir_.path()));
  EXPECT_EQ(sink.count("refusing unsafe project_id for uploads symlink: ../p1"), 1u);
}

TEST_F(Materializer, AMovedIntoFolderRemovesItsOwnFolderOnce) {
  // Long names, so that the paths live on the heap, where a use after free shows.
  const fs::path first = dir_.path() / "snapshot-folder-that-is-replaced-by-another";
  const fs::path second = dir_.path() / "snapshot-folder-that-takes-its-place-for-good";
  write_file(first / "a.txt", "a");
  write_file(second / "b.txt", "b");
  {
    VersionSnapshotDir held(first);
    VersionSnapshotDir incoming(second);
    // The assignment must remove the folder held so far, take over the new one and leave the
    // source with an empty path, so that its destructor has nothing to delete.
    held = std::move(incoming);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(held.path(), second);
    EXPECT_TRUE(incoming.path().empty());
    EXPECT_TRUE(fs::exists(second / "b.txt"));

    // A folder made again under the old name is someone else's: nothing removes it twice.
    write_file(first / "new.txt", "n");
    // The self-move goes through a reference because compilers may warn about held =
    // std::move(held). It must neither delete the folder nor lose the path.
    auto& same = held;
    held = std::move(same);
    EXPECT_EQ(held.path(), second);
    EXPECT_TRUE(fs::exists(second / "b.txt"));
  }
  // Both objects are destroyed by now: the second folder went with its owner, and the one made
  // again under the first name was left alone.
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(first / "new.txt"));
}

}  // namespace
}  // namespace kestrin::artifacts::snapshot_materializer
