// Reading a multipart/form-data body part by part, as a stream: the reader pulls the body from a
// byte source in pieces of bounded size and hands out each part's headers and then its data in
// chunks, so that no part (and no body) is ever held whole in memory. Memory stays bounded by
// the read size, the boundary and the limit on one part's header block.
//
// Parsing follows the multipart grammar: an optional preamble, parts that each begin with the
// delimiter line "--boundary" (transport padding of blanks and tabs allowed before its CRLF),
// header lines up to an empty line, the part's data up to the next CRLF "--boundary", and the
// closing "--boundary--"; an epilogue after it is never read. A body that ends before the closing
// delimiter, a delimiter line followed by anything but padding and CRLF, a header line without a
// colon or a header block past the limit is malformed. Header values are kept as the bytes sent:
// nothing is percent-decoded; in a quoted parameter \" and \\ stand for a quote and a backslash
// (any other backslash stays), and the value ends at the unescaped quote that the next ';' or the
// end follows, so that a quote inside a file name, raw or escaped, stays in it. A quote outside a
// quoted value once one has closed (raw filename="a";b.csv") makes the header malformed: the name
// is refused, never cut.
//
// Thread-safety: a MultipartReader and its source are one thread's at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.hpp"

namespace kestrin::http_server::multipart {

// Where the body's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `buffer`; 0 at the end of the body. The error is a description.
  virtual std::expected<size_t, std::string> read(char* buffer, size_t size) = 0;
};

// A body held in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : rest_(bytes) {}
  std::expected<size_t, std::string> read(char* buffer, size_t size) override;

 private:
  std::string_view rest_;
};

// A body in a file, read from its start; the source owns the descriptor.
class FileSource final : public ByteSource {
 public:
  // Opens the file for reading; the error is the system's text.
  static std::expected<FileSource, std::string> open(const std::filesystem::path& path);
  std::expected<size_t, std::string> read(char* buffer, size_t size) override;

 private:
  explicit FileSource(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// The boundary of a "multipart/form-data" content type (type and parameter names compared
// without regard to case, the value possibly quoted); none when the type is another or carries
// no usable boundary (1 to 200 characters, no CR, LF or NUL).
std::optional<std::string> form_data_boundary(std::string_view content_type);
// Whether the media type (before any parameter) is multipart/form-data.
bool is_form_data(std::string_view content_type);

struct PartHeaders {
  // The Content-Disposition parameters "name" and "filename", as sent.
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct ReaderLimits {
  // Bytes asked of the source per read.
  size_t read_size = 64 * 1024;
  // The header block of one part, its closing empty line included.
  size_t max_header_bytes = 16 * 1024;
};

class MultipartReader {
 public:
  // REQUIRES: `source` outlives the reader; `boundary` is not empty.
  MultipartReader(ByteSource& source, std::string boundary, ReaderLimits limits = {});

  // Skips what is left of the current part and gives the next part's headers; none once the
  // closing delimiter has been read. The error is the reason the body is malformed.
  std::expected<std::optional<PartHeaders>, std::string> next_part();

  // The next piece of the current part's data, valid until the next call on the reader; empty
  // once the part has ended (and on every later call until next_part()).
  std::expected<std::string_view, std::string> read_chunk();

 private:
  enum class State { Preamble, Headers, Data, End, Failed };

  // Reads more of the body; false at its end.
  std::expected<bool, std::string> fill();
  size_t available() const { return buf_.size() - pos_; }
  // After the delimiter: the rest of its line. Sets the state to Headers or End.
  std::expected<void, std::string> finish_delimiter();
  std::expected<PartHeaders, std::string> read_headers();
  std::unexpected<std::string> fail(std::string reason);

  ByteSource& source_;
  std::string delimiter_;  // "\r\n--" + boundary
  ReaderLimits limits_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  State state_ = State::Preamble;
  std::string error_;  // why the body is malformed, once it is
};

}  // namespace kestrin::http_server::multipart
