/*
 * Checks how a multipart form body is cut into parts, whatever sizes its bytes arrive in, and how
 * the boundary is taken from a content type. A test writes its body as a literal and wraps it in a
 * PieceSource, which decides how many bytes one read can give. read_all drives the reader over it:
 * next_part, then read_chunk until an empty chunk, and again until no part is left. It gives back
 * the collected Part values or the first error text, which the tests compare with what they
 * expect.
 */
#include "http_server/multipart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kestrin::http_server::multipart {
namespace {

// Hands the body out in the pieces given, at most `size` bytes per read.
class PieceSource final : public ByteSource {
 public:
  explicit PieceSource(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  std::expected<size_t, std::string> read(char* buffer, size_t size) override {
    // Steps over used-up and empty pieces before reading, because a result of 0 means the end of
    // the body. A split at offset 0 makes an empty first piece, and without this loop the reader
    // would take it for an empty body.
    while (next_ < pieces_.size() && at_ == pieces_[next_].size()) {
      ++next_;
      at_ = 0;
    }
    if (next_ == pieces_.size()) return 0;
    // A read never crosses from one piece into the next, so the reader meets each split as a short
    // read: pieces "ab" and "cd" read with size 8 give 2, 2 and then 0 bytes.
    size_t n = std::min(size, pieces_[next_].size() - at_);
    std::memcpy(buffer, pieces_[next_].data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  // Offset of the next unread byte within the current piece; it goes back to 0 whenever next_
  // moves on.
  size_t at_ = 0;
};

// One part as the reader reported it, with its data gathered into one string. The optionals keep a
// missing parameter or header apart from an empty one, and the defaulted comparison respects that
// difference.
struct Part {
  std::optional<std::string> name, filename, content_type;
  std::string data;
  bool operator==(const Part&) const = default;
};

// Reads the whole body and stops at the first error, dropping the parts gathered before it. A body
// that breaks off in its last part is therefore an error here, not a shorter list.
std::expected<std::vector<Part>, std::string> read_all(ByteSource& source,
                                                       const std::string& boundary,
                                                       ReaderLimits limits = {}) {
  MultipartReader reader(source, boundary, limits);
  std::vector<Part> parts;
  while (true) {
    auto next = reader.next_part();
    if (!next) return std::unexpected(next.error());
    // A successful result that holds no part means the closing delimiter was reached.
    if (!*next) return parts;
    Part p{(*next)->name, (*next)->filename, (*next)->content_type, {}};
    while (true) {
      auto chunk = reader.read_chunk();
      if (!chunk) return std::unexpected(chunk.error());
      // An empty chunk ends this part's data. A part with no data gives one at once and is still
      // added to the list.
      if (chunk->empty()) break;
      p.data.append(*chunk);
    }
    parts.push_back(std::move(p));
  }
}

// Cuts the body in two at `at`, which may be anything from 0 to the body's size. The first limit
// caps a single read and the second the header bytes of a part.
std::expected<std::vector<Part>, std::string> read_split(const std::string& body, size_t at,
                                                         size_t read_size) {
  PieceSource source({body.substr(0, at), body.substr(at)});
  return read_all(source, "XyZ", ReaderLimits{read_size, 16 * 1024});
}

// A preamble, padding after a delimiter, data that holds near-delimiters and line breaks, a part
// without headers, a part whose data is empty, and an epilogue.
const std::string kBody =
    "preamble\r\n--Xy-not-a-delimiter\r\n"
    "--XyZ \t\r\n"
    "Content-Disposition: form-data; name=\"prompt\"\r\n"
    "\r\n"
    "line one\r\nline two\r\n--XyZ\r\n"
    "content-disposition: form-data; name=files; filename=\"C:\\data\\a;b.csv\"\r\n"
    "Content-Type: text/csv\r\n"
    "\r\n"
    "a,b\r\n\r\n--Xy\r\n-\r\n--X\r\r\n"
    "--XyZ\r\n"
    "\r\n"
    "no headers\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\nepilogue --XyZ garbage";

// The line break before a delimiter belongs to the delimiter, so "line two" ends without one. In
// the second part the data ends in "\r" followed by "\r\n--XyZ": only the last "\r\n" is taken
// away and the lone "\r" stays. The ';' in the file name does not end it, as it stands inside
// quotes.
const std::vector<Part> kParts = {
    {"prompt", std::nullopt, std::nullopt, "line one\r\nline two"},
    {"files", "C:\\data\\a;b.csv", "text/csv", "a,b\r\n\r\n--Xy\r\n-\r\n--X\r"},
    {std::nullopt, std::nullopt, std::nullopt, "no headers"},
    {"empty", std::nullopt, std::nullopt, ""},
};

// Tries every split point with four read sizes, so that each delimiter, header line and
// near-delimiter is broken at each of its bytes at least once. Reads of one byte give the reader
// the least to look ahead at.
TEST(MultipartReader, ReadsPartsWhereverTheBodyIsSplit) {
  for (size_t read_size : {size_t{1}, size_t{3}, size_t{8}, size_t{64 * 1024}}) {
    for (size_t at = 0; at <= kBody.size(); ++at) {
      auto parts = read_split(kBody, at, read_size);
      ASSERT_TRUE(parts.has_value())
          << parts.error() << " split at " << at << " reads of " << read_size;
      ASSERT_EQ(*parts, kParts) << "split at " << at << " reads of " << read_size;
    }
  }
}

TEST(MultipartReader, EveryBodyCutBeforeTheClosingDelimiterIsMalformed) {
  // Offset just past the closing delimiter. The longest cut below it ends in "--XyZ-", one dash
  // short, and must still fail; the body cut exactly here passes, so neither a line break nor an
  // epilogue is required.
  const size_t closing = kBody.find("--XyZ--") + std::strlen("--XyZ--");
  for (size_t len = 0; len < closing; ++len) {
    for (size_t read_size : {size_t{1}, size_t{64 * 1024}}) {
      PieceSource source({kBody.substr(0, len)});
      auto parts = read_all(source, "XyZ", ReaderLimits{read_size, 16 * 1024});
      ASSERT_FALSE(parts.has_value()) << "cut at " << len;
      EXPECT_EQ(parts.error(), "the body ended before the closing boundary") << "cut at " << len;
    }
  }
  PieceSource whole({kBody.substr(0, closing)});
  EXPECT_TRUE(read_all(whole, "XyZ").has_value());
}

TEST(MultipartReader, RefusesMalformedBodies) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The folded line does contain a colon but is refused for its leading space. The second X-Big
  // header never ends, so the size limit has to stop it before the end of the body is noticed.
  const Case cases[] = {
      {"--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--",
       "a part header line has no colon"},
      {"--XyZ\r\n folded: first\r\n\r\nx\r\n--XyZ--", "a part header line has no colon"},
      {"--XyZ\r\n\r\nx\r\n--XyZjunk\r\n\r\ny\r\n--XyZ--",
       "a boundary line is followed by other text"},
      {"--XyZ junk\r\n\r\nx\r\n--XyZ--", "a boundary line is followed by other text"},
      {"--XyZ\r\nX-Big: " + std::string(200, 'a') + "\r\n\r\nx\r\n--XyZ--",
       "the headers of a part exceed 128 bytes"},
      {"--XyZ\r\nX-Big: " + std::string(300, 'a'), "the headers of a part exceed 128 bytes"},
      {"", "the body ended before the closing boundary"},
      {"no delimiter at all", "the body ended before the closing boundary"},
  };
  for (const Case& c : cases) {
    PieceSource source({c.body});
    // Reads of 5 bytes are shorter than the header lines, so the errors must also be found across
    // reads. The 128 is the number the header error quotes.
    auto parts = read_all(source, "XyZ", ReaderLimits{5, 128});
    ASSERT_FALSE(parts.has_value()) << c.body;
    EXPECT_EQ(parts.error(), c.error) << c.body;
  }
}

// Parameter names match in any letter case and with spaces around the '=', as NAME = files shows.
// The filename* parameter does not replace the plain filename.
TEST(MultipartReader, ParameterValuesAreKeptAsSent) {
  const std::string body =
      "--b\r\n"
      "Content-Disposition: form-data; filename=\"x%22y\\\".txt\" ; NAME = files ; "
      "filename*=UTF-8''other.txt; name=\"second\"\r\n"
      "Content-Disposition: form-data; name=\"third\"\r\n"
      "\r\n"
      "d\r\n--b--";
  PieceSource source({body});
  auto parts = read_all(source, "b");
  ASSERT_TRUE(parts.has_value()) << parts.error();
  ASSERT_EQ(parts->size(), 1u);
  // The first of each parameter and of each header counts; no percent-decoding.
  EXPECT_EQ((*parts)[0].name, "files");
  EXPECT_EQ((*parts)[0].filename, "x%22y\".txt");
}

// An escaped quote or backslash stands for itself; every other backslash stays, for a Windows
// path's separators. A raw quote that leaves text after it and a ';' is no end of the name: the
// header is refused rather than the name cut there.
TEST(MultipartReader, AQuoteInsideAFileNameStaysInIt) {
  struct Case {
    std::string disposition;
    std::string filename;  // empty: refused
  };
  // Worked through: in "a\";b.csv" the backslash escapes the quote, so the name runs on to the
  // last quote. In "a\\";b.csv" the two backslashes make one, the quote before the ';' then ends
  // the name, and the quote after b.csv is left over, which refuses the header. In "reports\" the
  // last quote has nothing after it, so it closes the value and the backslash stays.
  const Case cases[] = {
      {R"(form-data; name=files; filename="a"b.csv")", R"(a"b.csv)"},
      {R"(form-data; name=files; filename="a\"b.csv")", R"(a"b.csv)"},
      {R"(form-data; name=files; filename="a%22b.csv")", R"(a%22b.csv)"},
      {R"(form-data; filename=""quoted".csv" ; name=files)", R"("quoted".csv)"},
      {R"(form-data; name=files; filename="a\";b.csv")", R"(a";b.csv)"},
      {R"(form-data; filename="a\";b.csv"; name=files)", R"(a";b.csv)"},
      {R"(form-data; name=files; filename="a\\";b.csv")", ""},
      {R"(form-data; name=files; filename="a";b.csv")", ""},
      {R"(form-data; filename="a";b.csv"; name=files)", ""},
      {R"(form-data; filename="a"; b=c.csv"; name=files)", ""},
      {R"(form-data; name=files; filename="a"; b="c.csv)", ""},
      {R"(form-data; x=a"b; name=files; filename="x.csv")", "x.csv"},
      {R"(form-data; name=files; filename="C:\dir\x"y.csv")", R"(C:\dir\x"y.csv)"},
      {R"(form-data; name=files; filename="C:\\dir\\a\nb.csv")", R"(C:\dir\a\nb.csv)"},
      {R"(form-data; name=files; filename="a\nb.csv")", R"(a\nb.csv)"},
      {R"(form-data; name=files; filename="reports\")", R"(reports\)"},
      {R"(form-data; name=files; filename="reports\\")", R"(reports\)"},
      {R"(form-data; name=files; filename="open"ended)", R"(open"ended)"},
  };
  for (const Case& c : cases) {
    const std::string body = "--b\r\nContent-Disposition: " + c.disposition + "\r\n\r\nd\r\n--b--";
    PieceSource source({body});
    auto parts = read_all(source, "b");
    if (c.filename.empty()) {
      ASSERT_FALSE(parts.has_value()) << c.disposition;
      EXPECT_NE(parts.error().find("a quote stands outside a quoted value"), std::string::npos)
          << parts.error();
      continue;
    }
    ASSERT_TRUE(parts.has_value()) << parts.error() << " " << c.disposition;
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].filename, c.filename) << c.disposition;
    EXPECT_EQ((*parts)[0].name, "files") << c.disposition;
  }
}

// The first part holds 300 KB and one chunk gives at most 64 KB, so at least 236 KB are unread
// when next_part is called. It must pass over them and land on the second part, not return
// leftover data.
TEST(MultipartReader, SkipsUnreadDataOfAPart) {
  const std::string big(300 * 1024, 'z');
  const std::string body = "--b\r\n\r\n" + big + "\r\n--b\r\n\r\nsecond\r\n--b--";
  PieceSource source({body});
  MultipartReader reader(source, "b");
  ASSERT_TRUE(reader.next_part().value().has_value());
  auto first = reader.read_chunk();
  ASSERT_TRUE(first.has_value());
  EXPECT_LE(first->size(), 64u * 1024);
  auto second = reader.next_part();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(reader.read_chunk().value(), "second");
  EXPECT_EQ(reader.read_chunk().value(), "");
  EXPECT_FALSE(reader.next_part().value().has_value());
}

TEST(FormDataBoundary, ReadsTheContentType) {
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  // Quotes keep a blank and a ';' inside the value, while blanks around an unquoted value are
  // dropped. An empty boundary, one of 201 characters, or a type other than multipart/form-data
  // gives none, even when a boundary parameter is present.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data ; boundary = x1 ", "x1"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(201, 'a'), std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form_data_boundary(c.content_type), c.boundary) << c.content_type;
  }
}

}  // namespace
}  // namespace kestrin::http_server::multipart
