/*
 * Checks the zip writer by reading its archives back with libarchive, an independent
 * implementation, and comparing names, contents, modes and times. Archives are built entry by
 * entry or packed from a temporary folder, and read_back turns either kind into a map by name.
 * What libarchive does not report, the name-encoding flag, is read from the raw bytes.
 */
#include "zip/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using kestrin::zip::zip_directory;
using kestrin::zip::ZipWriter;

namespace {

struct ReadEntry {
  std::string bytes;
  mode_t mode = 0;
  time_t mtime = 0;
};

// Reads every entry back with libarchive, checking each one's CRC along the way.
std::map<std::string, ReadEntry> read_back(const std::string& archive_bytes) {
  // Keyed by name, so a duplicate entry would overwrite the earlier one and the size counts
  // distinct names.
  std::map<std::string, ReadEntry> out;
  // The seekable reader takes each entry's mode from the central directory, where the writer
  // puts it; it refuses an archive without entries, which the streaming reader then reads.
  // libarchive converts names through the locale's character set.
  setlocale(LC_CTYPE, "C.UTF-8");
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_memory(a, archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK) {
    // A handle whose open failed cannot be reused, so it is freed and a new one made for the
    // streaming reader.
    archive_read_free(a);
    a = archive_read_new();
    archive_read_support_format_zip_streamable(a);
    EXPECT_EQ(archive_read_open_memory(a, archive_bytes.data(), archive_bytes.size()), ARCHIVE_OK);
  }
  struct archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    ReadEntry e;
    e.mode = archive_entry_mode(entry);
    e.mtime = archive_entry_mtime(entry);
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) e.bytes.append(buf, n);
    // Zero means the entry's data ended normally; a negative count is a read error, such as a
    // checksum mismatch.
    EXPECT_EQ(n, 0) << archive_error_string(a);
    out[archive_entry_pathname_utf8(entry)] = e;
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

// The temporary stream closes at the end of its statement, so the bytes are on disk before the
// folder is packed.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(ZipWriter, EntriesReadBackWithFixedAttributes) {
  ZipWriter w;
  const std::string big(300000, 'x');
  ASSERT_TRUE(w.add_file("app.py", "print('hi')\n"));
  ASSERT_TRUE(w.add_file("data/big.txt", big));
  ASSERT_TRUE(w.add_file("données/é.csv", "a,b\n"));
  ASSERT_TRUE(w.add_file("empty", ""));
  auto bytes = w.finish();
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_LT(bytes->size(), 10000u);  // the repeated text was really deflated

  auto entries = read_back(*bytes);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries["app.py"].bytes, "print('hi')\n");
  EXPECT_EQ(entries["data/big.txt"].bytes, big);
  EXPECT_EQ(entries["données/é.csv"].bytes, "a,b\n");
  EXPECT_EQ(entries["empty"].bytes, "");
  for (auto& [name, e] : entries) {
    // The octal value joins the regular-file type 0100000 with permissions 0644.
    EXPECT_EQ(e.mode, static_cast<mode_t>(0100644)) << name;
    struct tm tm {};
    time_t t = e.mtime;
    localtime_r(&t, &tm);  // DOS times carry no zone: readers take them as local time
    EXPECT_EQ(tm.tm_year + 1900, 1980) << name;
    EXPECT_EQ(tm.tm_mon, 0) << name;
    EXPECT_EQ(tm.tm_mday, 1) << name;
  }
  // The UTF-8 flag (bit 11 of the general-purpose flags) is set on the non-ASCII name only.
  auto flags_of = [&](const std::string& name) {
    // Walks the central directory headers by their signature. Name length and flags are
    // little-endian pairs: flag bytes 0x00 and 0x08 give 0x0800, which is 1 << 11. The casts to
    // uint8_t keep a byte above 0x7f from being sign-extended.
    size_t at = bytes->find(std::string("PK\x01\x02", 4));
    while (at != std::string::npos) {
      uint16_t len = static_cast<uint8_t>((*bytes)[at + 28]) |
                     static_cast<uint8_t>((*bytes)[at + 29]) << 8;
      if (bytes->substr(at + 46, len) == name)
        return static_cast<uint8_t>((*bytes)[at + 8]) | static_cast<uint8_t>((*bytes)[at + 9]) << 8;
      at = bytes->find(std::string("PK\x01\x02", 4), at + 1);
    }
    // A missing name gives -1, which equals neither expected value, so it fails the check instead
    // of passing as zero flags.
    return -1;
  };
  EXPECT_EQ(flags_of("données/é.csv"), 1 << 11);
  EXPECT_EQ(flags_of("app.py"), 0);
}

TEST(ZipWriter, EmptyArchiveIsValid) {
  ZipWriter w;
  auto bytes = w.finish();
  ASSERT_TRUE(bytes);
  // An archive without entries is just the end-of-central-directory record, 22 bytes when it has
  // no comment.
  EXPECT_EQ(bytes->size(), 22u);
  EXPECT_TRUE(read_back(*bytes).empty());
}

TEST(ZipDirectory, PacksRegularFilesAndSkipsLinksAndFolders) {
  kestrin::test::TempDir tmp;
  const fs::path root = tmp.path() / "pkg";
  write(root / "app.py", "import helpers\n");
  write(root / "artifacts" / "helpers.py", "X = 1\n");
  fs::create_directories(root / "data");
  write(tmp.path() / "outside.txt", "secret");
  fs::create_symlink(tmp.path() / "outside.txt", root / "link.txt");
  // This link points to the parent of the packed folder. Following it would pull in outside.txt
  // and the folder itself again, so the count of two below also proves it was not entered. The
  // empty data folder adds no entry either.
  fs::create_directory_symlink(tmp.path(), root / "dirlink");

  auto bytes = zip_directory(root);
  ASSERT_TRUE(bytes) << bytes.error();
  auto entries = read_back(*bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["app.py"].bytes, "import helpers\n");
  EXPECT_EQ(entries["artifacts/helpers.py"].bytes, "X = 1\n");
}

TEST(ZipDirectory, UnreadableFileFailsWithItsPath) {
  // Root ignores permission bits, so the read would succeed.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  kestrin::test::TempDir tmp;
  write(tmp.path() / "locked.py", "x");
  fs::permissions(tmp.path() / "locked.py", fs::perms::none);
  auto bytes = zip_directory(tmp.path());
  ASSERT_FALSE(bytes);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // system's reason follows the path.
  EXPECT_EQ(bytes.error().rfind("Failed to read " + (tmp.path() / "locked.py").string() + ": ", 0),
            0u)
      << bytes.error();
}

TEST(ZipDirectory, MissingFolderFails) {
  // A folder that cannot be opened is an error with the same prefix, not an empty archive.
  auto bytes = zip_directory("/nonexistent/zip/folder");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().rfind("Failed to read /nonexistent/zip/folder: ", 0), 0u);
}
