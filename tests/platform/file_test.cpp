/*
 * Exercises the file and process helpers against the real file system. Each file test works in its
 * own temporary folder, changes it through the helper under test, and then looks at the result
 * with plain standard or POSIX calls, so that a helper is seldom its own witness. Much of it is
 * about the edges: exact modes under different umasks, symbolic links in the path or in place of
 * the file, and which error a failure gives. The last tests ask about processes, using this
 * process and a forked child.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/process_info.hpp"
#include "support/assert_ok.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string here, so a comparison with expected text
// fails instead of stopping the test.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at a link itself, not at what it points to. The mask keeps the permission bits with
// setuid, setgid and sticky, and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A set, because a directory is listed in no particular order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets the umask for one scope; it is process-wide, so only single-threaded tests use it.
class Umask {
 public:
  // umask() returns the previous mask, which the destructor puts back even when a failed ASSERT
  // leaves the scope early.
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FileTest : public ::testing::Test {
 protected:
  // temp_ must be declared before dir_, which is initialized from it.
  test::TempDir temp_{"file"};
  const fs::path dir_ = temp_.path();
};

TEST_F(FileTest, AtomicWriteReplacesWholeWithTheExactMode) {
  const fs::path file = dir_ / "settings.json";
  {
    Umask wide_open(0);
    ASSERT_TRUE(write_file_atomic(file, "first version, longer", 0644));
    EXPECT_EQ(mode_of(file), 0644);
  }
  {
    Umask strict(077);
    // Under umask 077 an ordinary create with 0640 would end up as 0600, so the mode must be set
    // apart from the create call.
    ASSERT_TRUE(write_file_atomic(file, "second", 0640));
    EXPECT_EQ(mode_of(file), 0640);  // the umask does not take bits away
  }
  // The second text is shorter than the first, so leftovers of the old contents would show.
  EXPECT_EQ(slurp(file), "second");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});  // no temporary left

  // A link in its place is replaced, not written through.
  const fs::path target = dir_ / "target";
  // The unnamed stream closes at the end of this statement, so the text is in the file before the
  // next step.
  std::ofstream(target) << "untouched";
  fs::create_symlink(target, dir_ / "link");
  ASSERT_TRUE(write_file_atomic(dir_ / "link", "new", 0600));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(slurp(dir_ / "link"), "new");
  EXPECT_EQ(slurp(target), "untouched");

  // A failed write leaves no temporary file and changes nothing.
  auto missing = write_file_atomic(dir_ / "no-such-folder" / "f", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  fs::create_directory(dir_ / "folder");
  auto over_folder = write_file_atomic(dir_ / "folder", "x", 0600);
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error(), std::errc::is_a_directory);
  // Checked after both failures: a temporary file left by either would appear here as an extra
  // name.
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"folder", "link", "settings.json", "target"}));
}

TEST_F(FileTest, OpensAreCloseOnExecAndCanRefuseLinks) {
  const fs::path file = dir_ / "f";
  auto created = open_file(file, {.access = Access::ReadWrite, .creation = Creation::CreateNew});
  ASSERT_TRUE(created);
  EXPECT_NE(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC, 0);

  // CreateNew insists on making the file, so a second call fails instead of opening the one that
  // is there.
  auto again = open_file(file, {.access = Access::ReadWrite, .creation = Creation::CreateNew});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);

  fs::create_symlink(file, dir_ / "link");
  EXPECT_TRUE(open_file(dir_ / "link", {}));
  // Refusing to follow gives the "too many links" error even for a single link, as open() does
  // with O_NOFOLLOW.
  auto refused = open_file(dir_ / "link", {.follow_symlinks = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::too_many_symbolic_link_levels);
  // A link never stands in for a new file, even one that points nowhere.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_FALSE(
      open_file(dir_ / "dangling", {.access = Access::Write, .creation = Creation::CreateNew}));
  // The target is still missing, so the refused call did not create a file through the link.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(FileTest, ReadAllAndRewriteAllWorkOnTheWholeFile) {
  auto fd =
      open_file(dir_ / "f", {.access = Access::ReadWrite, .creation = Creation::CreateIfMissing});
  ASSERT_TRUE(fd);
  ASSERT_TRUE(rewrite_all(*fd, std::string(200'000, 'a')));
  ASSERT_TRUE(rewrite_all(*fd, "short"));  // cut, not overwritten in place
  ::lseek(fd->get(), 3, SEEK_SET);         // the offset does not matter
  // Reading from the current offset of 3 would give only "rt".
  EXPECT_EQ(read_all(*fd).value(), "short");
  EXPECT_EQ(file_size(*fd).value(), 5u);
  EXPECT_EQ(slurp(dir_ / "f"), "short");

  // An empty UniqueFd gives the error of a closed descriptor, not an empty text.
  auto closed = read_all(UniqueFd());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), std::errc::bad_file_descriptor);
}

TEST_F(FileTest, HoldsExactlyComparesTheWholeFileAndNothingElse) {
  auto fd =
      open_file(dir_ / "f", {.access = Access::ReadWrite, .creation = Creation::CreateIfMissing});
  ASSERT_TRUE(fd);
  // Longer than one piece of the reader, so that a difference in a later piece counts.
  const std::string big = std::string(150'000, 'a') + "end";
  struct Case {
    std::string file, expected;
    bool same;
  };
  // The short pairs cover equal texts, a differing byte, and a file that is longer or shorter than
  // expected, the empty file included. The long ones repeat this at the end of 150,003 bytes,
  // where a check of the first piece alone would call them equal.
  const std::vector<Case> cases = {
      {"", "", true},          {"abc", "abc", true},
      {"abc", "abd", false},   {"abc", "ab", false},
      {"ab", "abc", false},    {"", "a", false},
      {big, big, true},        {big, big + "x", false},
      {big + "x", big, false}, {big, std::string(150'000, 'a') + "enD", false},
  };
  for (const Case& c : cases) {
    // The size is enough to find the failing case without printing 150,000 characters.
    SCOPED_TRACE(c.file.size());
    ASSERT_TRUE(rewrite_all(*fd, c.file));
    EXPECT_EQ(holds_exactly(*fd, c.expected).value(), c.same);
  }
}

TEST_F(FileTest, AFileVersionChangesWithEveryWriteAndEveryReplacement) {
  const fs::path f = dir_ / "f";
  ASSERT_TRUE(write_file_atomic(f, "one", 0600, Flush::No));
  // The path is opened anew on each call, so a file put in its place is seen. EXPECT is used
  // because ASSERT returns without a value and cannot stand in a lambda that returns one.
  auto version = [&] {
    auto fd = open_file(f, {.access = Access::Read});
    EXPECT_TRUE(fd);
    return file_version(*fd).value();
  };
  const FileVersion first = version();
  EXPECT_EQ(first, version());
  EXPECT_EQ(first.size, 3u);
  ASSERT_TRUE(write_file_atomic(f, "two", 0600, Flush::No));  // another inode, as many bytes
  const FileVersion second = version();
  EXPECT_NE(second, first);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number.
  EXPECT_NE(second.inode, first.inode);
  {
    auto fd = open_file(f, {.access = Access::ReadWrite});
    ASSERT_TRUE(fd);
    ASSERT_TRUE(rewrite_all(*fd, "six"));  // the same inode and size
  }
  const FileVersion third = version();
  EXPECT_EQ(third.inode, second.inode);
  // Not strictly greater: file times advance in coarse steps, so two quick writes can carry the
  // same time.
  EXPECT_GE(third.changed_ns, second.changed_ns);
  EXPECT_GT(third.changed_ns, 0);
}

TEST_F(FileTest, OpenBeneathStaysInsideTheBaseFolder) {
  fs::create_directories(dir_ / "base" / "a" / "b");
  std::ofstream(dir_ / "base" / "a" / "b" / "file") << "inside";
  std::ofstream(dir_ / "outside") << "outside";
  // This link leads to the parent of the base folder, so "up/outside" would name a real file
  // outside it if links were followed.
  fs::create_directory_symlink(dir_, dir_ / "base" / "up");
  fs::create_symlink(dir_ / "outside", dir_ / "base" / "a" / "to-outside");
  fs::create_directory_symlink(dir_ / "base", dir_ / "base-link");

  struct Case {
    const char* relative;
    std::errc error;  // {} for success
  };
  // A link is refused in the middle of a path as well as at its end. The path with ".." is refused
  // for its form, although it would lead back to a/b/file inside the base, and so are an absolute
  // and an empty path. "." and doubled slashes do no harm.
  const Case cases[] = {
      {"a/b/file", {}},
      {"./a//b/file", {}},
      {"up/outside", std::errc::too_many_symbolic_link_levels},
      {"a/to-outside", std::errc::too_many_symbolic_link_levels},
      {"a/../a/b/file", std::errc::invalid_argument},
      {"/etc/passwd", std::errc::invalid_argument},
      {"", std::errc::invalid_argument},
      {"a/missing/file", std::errc::no_such_file_or_directory},
      {"a/b/file/more", std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto fd = open_beneath(dir_ / "base", c.relative, {});
    // A value-initialized errc is zero, which matches no error and so marks success.
    if (c.error == std::errc{}) {
      ASSERT_OK(fd);
      EXPECT_EQ(read_all(*fd).value(), "inside");
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error(), c.error);
    }
  }
  // The base itself may be reached through a link; new files are created below it.
  auto created = open_beneath(dir_ / "base-link", "a/new",
                              {.access = Access::Write, .creation = Creation::CreateNew});
  ASSERT_TRUE(created);
  // The file is looked up through the real folder, which shows that base-link was followed.
  EXPECT_TRUE(fs::exists(dir_ / "base" / "a" / "new"));
}

TEST_F(FileTest, WritesAndListingsBeneathFollowNoLink) {
  fs::create_directories(dir_ / "base" / "a");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "kept") << "outside";
  std::ofstream(dir_ / "base" / "a" / "file") << "inside";
  fs::create_directory_symlink(dir_ / "outside", dir_ / "base" / "linked");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "base" / "a" / "deeper");
  fs::create_symlink(dir_ / "outside" / "kept", dir_ / "base" / "a" / "to-kept");

  struct Case {
    const char* relative;
    std::errc write_error;  // {} for success
    std::errc list_error;   // of the relative path's folder
  };
  // Each row is used twice: the whole path for a write and its folder for a listing.
  // "a/deeper/new" has its link below a real folder, so checking only the first part of the path
  // would miss it.
  const Case cases[] = {
      {"a/new", {}, {}},
      {"linked/new", std::errc::too_many_symbolic_link_levels,
       std::errc::too_many_symbolic_link_levels},
      {"a/deeper/new", std::errc::too_many_symbolic_link_levels,
       std::errc::too_many_symbolic_link_levels},
      {"a/../new", std::errc::invalid_argument, std::errc::invalid_argument},
      {"missing/new", std::errc::no_such_file_or_directory, std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    const fs::path relative = c.relative;
    auto written = write_file_atomic_beneath(dir_ / "base", relative, "new", 0644, Flush::No);
    auto listed = list_directory_beneath(dir_ / "base", relative.parent_path());
    // The yes-or-no check must agree with the listing: true exactly where the folder can be
    // listed.
    EXPECT_EQ(is_directory_beneath(dir_ / "base", relative.parent_path()), !!listed);
    if (c.write_error == std::errc{}) {
      ASSERT_OK(written);
      EXPECT_EQ(slurp(dir_ / "base" / relative), "new");
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), c.write_error);
    }
    if (c.list_error != std::errc{}) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), c.list_error);
    }
  }
  // Nothing reached the folder the links point to.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_ / "outside"), {}),
            std::vector<fs::path>{dir_ / "outside" / "kept"});

  // A link as the file itself is replaced, not followed.
  ASSERT_OK(write_file_atomic_beneath(dir_ / "base", "a/to-kept", "replaced", 0644));
  EXPECT_FALSE(fs::is_symlink(dir_ / "base" / "a" / "to-kept"));
  EXPECT_EQ(slurp(dir_ / "outside" / "kept"), "outside");

  // Entries are what they are themselves, links included, with their own sizes.
  fs::create_directory(dir_ / "base" / "a" / "sub");
  auto entries = list_directory_beneath(dir_ / "base", "a");
  ASSERT_OK(entries);
  // Keyed by name, because the entries may come in any order.
  std::map<std::string, std::pair<EntryType, uint64_t>> got;
  for (const auto& e : *entries) got[e.name] = {e.type, e.size};
  // These are file, new, to-kept, deeper and sub. "new" was written by the first case above, so
  // this part depends on the loop having run.
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(got["file"], std::make_pair(EntryType::File, uint64_t{6}));
  EXPECT_EQ(got["new"], std::make_pair(EntryType::File, uint64_t{3}));
  // The size is that of "replaced", 8 bytes, since the link gave way to a regular file.
  EXPECT_EQ(got["to-kept"], std::make_pair(EntryType::File, uint64_t{8}));
  // Only the type is compared for the link and the folder. Had the link been followed, it would be
  // listed as a directory.
  EXPECT_EQ(got["deeper"].first, EntryType::Symlink);
  EXPECT_EQ(got["sub"].first, EntryType::Directory);
  // An empty path means the base folder itself here, whereas open_beneath() refuses it.
  auto root = list_directory_beneath(dir_ / "base", "");
  ASSERT_OK(root);
  EXPECT_EQ(root->size(), 2u);  // "a" and "linked"
}

TEST_F(FileTest, PrivateTempFoldersAreNewAndOwnerOnly) {
  // With no umask to take bits away, the mode 0700 has to come from the call itself.
  Umask wide_open(0);
  auto a = create_private_temp_dir(dir_, "work-");
  auto b = create_private_temp_dir(dir_, "work-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), dir_);
  EXPECT_TRUE(a->filename().string().starts_with("work-"));
  EXPECT_EQ(mode_of(*a), 0700);

  // A slash in the prefix would place the folder somewhere else, so it is refused as an invalid
  // argument.
  auto bad = create_private_temp_dir(dir_, "a/b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), std::errc::invalid_argument);
}

TEST_F(FileTest, PrivateFoldersAreMadeOwnerOnlyAndExistingOnesKeepTheirModes) {
  fs::create_directory(dir_ / "shared");
  // Set explicitly, because the mode that create_directory gives depends on the umask of whoever
  // runs the test.
  fs::permissions(dir_ / "shared", fs::perms(0755));
  {
    Umask wide_open(0);
    ASSERT_OK(create_private_dirs(dir_ / "shared" / "a" / "b"));
    ASSERT_OK(create_private_dirs(dir_ / "shared" / "a" / "b"));  // all there: nothing to do
  }
  // Only the folders that the call had to create are private; the existing parent keeps 0755.
  EXPECT_EQ(mode_of(dir_ / "shared"), 0755);
  EXPECT_EQ(mode_of(dir_ / "shared" / "a"), 0700);
  EXPECT_EQ(mode_of(dir_ / "shared" / "a" / "b"), 0700);

  std::ofstream(dir_ / "file") << "x";
  // The file blocks the call both as the last part of the path and as a parent, with the same
  // error.
  for (const fs::path& blocked : {dir_ / "file", dir_ / "file" / "below"}) {
    auto r = create_private_dirs(blocked);
    ASSERT_FALSE(r) << blocked;
    EXPECT_EQ(r.error(), std::errc::not_a_directory) << blocked;
  }
}

// Whatever the umask, a file created with an exact mode gets it, an existing one keeps its own, and
// a folder made private is set so also when it exists.
TEST_F(FileTest, ExactModesAndPrivateFoldersIgnoreTheUmask) {
  // The two extremes: 0 takes nothing away, and 0777 would leave an ordinary new file with no
  // permissions at all. to_string writes decimal, so the files are f0 and f511.
  for (mode_t mask : {mode_t(0), mode_t(0777)}) {
    SCOPED_TRACE(mask);
    const fs::path f = dir_ / ("f" + std::to_string(mask));
    {
      Umask m(mask);
      auto fd = open_file(f, {.access = Access::Write,
                              .creation = Creation::CreateIfMissing,
                              .mode = 0600,
                              .exact_mode = true});
      ASSERT_OK(fd);
      ASSERT_OK(write_all(*fd, "abc"));
      // The second write goes on where the first stopped, which gives "abcdef".
      ASSERT_OK(write_all(*fd, "def"));
    }
    EXPECT_EQ(mode_of(f), 0600);
    EXPECT_EQ(slurp(f), "abcdef");
  }
  ::chmod((dir_ / "f0").c_str(), 0640);
  // The file exists with 0640 by now, so the exact mode of 0600 must not be applied to it.
  ASSERT_OK(open_file(dir_ / "f0",
                      {.creation = Creation::CreateIfMissing, .mode = 0600, .exact_mode = true}));
  EXPECT_EQ(mode_of(dir_ / "f0"), 0640);

  fs::create_directories(dir_ / "old" / "inner");
  ::chmod((dir_ / "old").c_str(), 0755);
  ::chmod((dir_ / "old" / "inner").c_str(), 0755);
  ASSERT_OK(make_private_directory(dir_ / "old"));
  EXPECT_EQ(mode_of(dir_ / "old"), 0700);
  // Only the named folder is changed, not what lies inside it.
  EXPECT_EQ(mode_of(dir_ / "old" / "inner"), 0755);
  EXPECT_EQ(make_private_directory(dir_ / "f0").error(), std::errc::not_a_directory);

  auto fd = open_file(dir_ / "f0", {});
  ASSERT_OK(fd);
  auto mapped = map_for_reading(*fd);
  ASSERT_OK(mapped);
  fd->reset();  // the mapping outlives the descriptor
  EXPECT_EQ(mapped->bytes(), "abcdef");
}

TEST(ProcessInfo, TellsRunningFromGone) {
  EXPECT_TRUE(process_exists(current_pid()));
  EXPECT_EQ(current_pid(), static_cast<uint32_t>(::getpid()));
  // Neither can be a process id: pid_t is a signed int, so INT_MAX + 1 does not fit, and calls
  // such as kill() take 0 and negative values to mean process groups.
  for (uint32_t invalid : {0u, static_cast<uint32_t>(INT_MAX) + 1u}) {
    EXPECT_FALSE(process_exists(invalid));
  }
  // A child that has exited but is not reaped yet already counts as gone.
  pid_t child = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // copied from the test program.
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // This waits until the child has exited, while WNOWAIT leaves it unreaped. Without that flag the
  // next check would see a process that is already gone altogether.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process_exists(static_cast<uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(process_exists(static_cast<uint32_t>(child)));
  // Standard input, output and error are counted at least.
  EXPECT_GE(open_descriptor_count(), 3u);
}

TEST(ProcessInfo, CountsTheResidentMemoryOfARunningProcess) {
  const auto before = resident_memory_bytes(current_pid());
  ASSERT_TRUE(before);
  // Pages count once they are written.
  constexpr size_t kTouched = size_t{32} << 20;
  // Filling the vector writes all of its 33,554,432 bytes, so its pages become resident.
  std::vector<char> block(kTouched, 'x');
  const auto after = resident_memory_bytes(current_pid());
  ASSERT_TRUE(after);
  // Half the block is enough, which leaves room for memory that was already resident and is
  // reused, or that is given back in the meantime.
  EXPECT_GE(*after, *before + kTouched / 2) << *before << " -> " << *after;
  // Reading the block after the measurement keeps it in use until then.
  EXPECT_EQ(block[kTouched - 1], 'x');
  EXPECT_FALSE(resident_memory_bytes(0));
}

}  // namespace
}  // namespace kestrin::platform
