/*
 * Requests to the uploads routes run against real files, and the status and exact body of each
 * answer are compared. A test lays out its files below the app data folder with the two helpers,
 * then asks for the listing or for one file's content through the fixture's call. The listing
 * consults both the project's database row and its folder, while the content tests add no row at
 * all. The size limit is tested through the route and by calling the handler directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "handlers/project_uploads.hpp"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;

class UploadsTest : public ProjectsTest {
 protected:
  // Only builds the path and creates nothing, so a test can ask about a project that has no folder
  // yet.
  fs::path uploads(const std::string& project) {
    return app_data() / "projects" / project / "uploads";
  }
  // Missing parent folders are made first, so writing "sub/x.csv" also creates the uploads folder.
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before a request reads them.
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

// Nine entries go into the folder and five come back: the subfolder, the name that is not UTF-8
// and both links are left out. Names sort by byte value, so "." comes before "A", and "A" before
// "a".
TEST_F(UploadsTest, ListsTheRegularFilesSortedByName) {
  add_project("p", "P");
  const fs::path dir = uploads("p");
  write(dir / "b.txt", "bbb");
  write(dir / "A.csv", "1,2\n");
  write(dir / "a.csv", "x");
  write(dir / ".hidden", "hh");
  write(dir / "empty.txt", "");
  write(dir / "data" / "inner.csv", "nested");
  // The byte 0xFF cannot occur in UTF-8. Such a name is dropped from the list without failing the
  // request.
  write(dir / "\xFF name.bin", "not a UTF-8 name");
  write(dir_.path() / "outside.txt", "secret");
  fs::create_symlink(dir_.path() / "outside.txt", dir / "link.txt");
  // This link's target is itself a listed file, so being a link is enough to be left out, wherever
  // it leads.
  fs::create_symlink(dir / "b.txt", dir / "inner-link.txt");

  auto r = call("GET", "/api/research-projects/p/uploads");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(
      r.body,
      R"({"uploads":[{"name":".hidden","size":2},{"name":"A.csv","size":4},)"
      R"({"name":"a.csv","size":1},{"name":"b.txt","size":3},{"name":"empty.txt","size":0}]})");
}

TEST_F(UploadsTest, ListingNeedsTheProjectRowButNotTheFolder) {
  add_project("p", "P", "team-x", "2026-01-01 00:00:00", "2026-01-02 00:00:00");
  auto r = call("GET", "/api/research-projects/p/uploads");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"uploads":[]})");

  // The file exists on disk and only the row is missing, so the 404 can come from nothing but the
  // row.
  write(uploads("norow") / "x.csv", "x");
  r = call("GET", "/api/research-projects/norow/uploads");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Project not found"})");

  // A project folder whose uploads entry is a file, not a folder.
  add_project("q", "Q");
  write(uploads("q"), "a file");
  EXPECT_EQ(call("GET", "/api/research-projects/q/uploads").body, R"({"uploads":[]})");
}

TEST_F(UploadsTest, ContentIsTheTextOrSaysBinary) {
  // No database row needed: the route reads the folder only.
  const fs::path dir = uploads("p");
  write(dir / "notes.txt", "h\xC3\xA9llo\n");
  write(dir / "empty.txt", "");
  write(dir / "bom.txt", "\xEF\xBB\xBFhi");
  // The explicit length of 3 keeps the zero byte. Built from the literal alone, the string would
  // end after "a".
  write(dir / "zero.txt", std::string("a\0b", 3));
  write(dir / "ff.bin", "\xFF");
  // 0xC3 opens a two-byte sequence that never ends, so the whole file counts as binary and even
  // the readable "ok" is withheld.
  write(dir / "cut.txt", "ok\xC3");
  write(dir / "sub" / "x.csv", "1,2");

  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"notes.txt", "{\"content\":\"h\xC3\xA9llo\\n\",\"is_binary\":false}"},
      {"empty.txt", R"({"content":"","is_binary":false})"},
      {"bom.txt", "{\"content\":\"\xEF\xBB\xBFhi\",\"is_binary\":false}"},
      {"zero.txt", R"({"content":"a\u0000b","is_binary":false})"},
      {"ff.bin", R"({"content":"","is_binary":true})"},
      {"cut.txt", R"({"content":"","is_binary":true})"},
      {"sub/x.csv", R"({"content":"1,2","is_binary":false})"},
      {"sub%5Cx.csv", R"({"content":"1,2","is_binary":false})"},
      {"sub//x.csv", R"({"content":"1,2","is_binary":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = call("GET", std::string("/api/research-projects/p/uploads/content?path=") + c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

// A path refused for its form gets 400, and one that is well formed but names no regular file gets
// 404. The link targets exist, so their 404 comes from the links and not from a missing file.
TEST_F(UploadsTest, ContentRefusesPathsOutsideTheFolder) {
  const fs::path dir = uploads("p");
  write(dir / "x.csv", "x");
  write(dir / "sub" / "y.csv", "y");
  write(dir_.path() / "secret.txt", "secret");
  fs::create_directories(dir_.path() / "elsewhere");
  write(dir_.path() / "elsewhere" / "s.txt", "secret");
  fs::create_symlink(dir_.path() / "secret.txt", dir / "link.txt");
  fs::create_symlink(dir_.path() / "elsewhere", dir / "linkdir");

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const std::string base = "/api/research-projects/";
  // "./x.csv" and "a/../x.csv" get 400 although x.csv is there, so dot parts are refused and not
  // resolved. A drive prefix is refused only at the start: "C:x.csv" gives 400, "sub/C:x.csv" 404.
  // The project part of the URL is checked too, after decoding %2E%2E.
  const Case cases[] = {
      {"p/uploads/content?path=../x.csv", 400, R"({"error":"Invalid path"})"},
      {"p/uploads/content?path=%2Fx.csv", 400, R"({"error":"Invalid path"})"},
      {"p/uploads/content?path=C:%5Cx.csv", 400, R"({"error":"Invalid path"})"},
      {"p/uploads/content?path=./x.csv", 400, R"({"error":"Invalid path"})"},
      {"p/uploads/content?path=a/../x.csv", 400, R"({"error":"Invalid path"})"},
      {"p/uploads/content?path=..%2F..%2Fsecret.txt", 400, R"({"error":"Invalid path"})"},
      {"%2E%2E/uploads/content?path=x.csv", 400, R"({"error":"Invalid path"})"},
      // Symbolic links are not followed, at the end of the path or on the way.
      {"p/uploads/content?path=link.txt", 404, R"({"error":"File not found"})"},
      {"p/uploads/content?path=linkdir/s.txt", 404, R"({"error":"File not found"})"},
      {"p/uploads/content?path=sub", 404, R"({"error":"File not found"})"},
      {"p/uploads/content?path=", 404, R"({"error":"File not found"})"},
      {"p/uploads/content?path=C:x.csv", 400, R"({"error":"Invalid path"})"},
      {"p/uploads/content?path=sub/C:x.csv", 404, R"({"error":"File not found"})"},
      {"p/uploads/content?path=missing.csv", 404, R"({"error":"File not found"})"},
      {"other/uploads/content?path=x.csv", 404, R"({"error":"File not found"})"},
      {"p/uploads/content", 400, "Failed to deserialize query string: missing field `path`"},
      {"p/uploads/content?path=x.csv&path=x.csv", 400,
       "Failed to deserialize query string: duplicate field `path`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = call("GET", base + c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(UploadsTest, ContentAboveTheLimitIsRefusedUnread) {
  const fs::path dir = uploads("p");
  write(dir / "big.bin", "");
  // Resizing sets the length to one byte over the limit without writing ten megabytes of data.
  fs::resize_file(dir / "big.bin", handlers::project_uploads::kMaxContentBytes + 1);
  auto r = call("GET", "/api/research-projects/p/uploads/content?path=big.bin");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"File is too large to show: the limit is 10485760 bytes"})");

  // At the limit the file is answered whole.
  write(dir / "four.txt", "abcd");
  write(dir / "five.txt", "abcde");
  // The last argument is the limit, so small files can test the boundary: 4 bytes pass a limit of
  // 4, and 5 bytes do not.
  auto at = handlers::project_uploads::upload_content_answer(dir, "", "four.txt", 4);
  EXPECT_EQ(at.status, 200);
  EXPECT_EQ(at.body, R"({"content":"abcd","is_binary":false})");
  auto over = handlers::project_uploads::upload_content_answer(dir, "", "five.txt", 4);
  EXPECT_EQ(over.status, 400);
}

}  // namespace
}  // namespace kestrin::test
