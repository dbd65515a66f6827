#include "http_server/multipart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/file_stream.hpp"

namespace kestrin::http_server::multipart {
namespace {

constexpr std::string_view kTruncated = "the body ended before the closing boundary";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool only_blanks_from(std::string_view value, size_t from) {
  while (from < value.size() && is_blank(value[from])) ++from;
  return from == value.size();
}

struct Quoted {
  std::string text;
  size_t close;  // the closing quote; npos when the value runs to the end unclosed
};

// A quoted parameter value whose text starts at `from`. A backslash before '"' or '\' escapes
// it, as the common writers escape a quote inside a file name; every other backslash stays as
// sent, for a Windows path's separators. The value ends at the first unescaped '"' that nothing
// but blanks separates from the next ';' or the end; an unescaped '"' followed by anything else
// belongs to the value. A \" that ends the header is a backslash and the closing quote: a
// trailing separator sent raw, which would otherwise leave the value unclosed.
Quoted read_quoted(std::string_view value, size_t from) {
  Quoted q{{}, std::string_view::npos};
  for (size_t i = from; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) {
      if (value[i + 1] == '"' && only_blanks_from(value, i + 2)) {
        q.text.push_back('\\');
        q.close = i + 1;
        return q;
      }
      q.text.push_back(value[++i]);
      continue;
    }
    if (c == '"') {
      size_t after = i + 1;
      while (after < value.size() && is_blank(value[after])) ++after;
      if (after == value.size() || value[after] == ';') {
        q.close = i;
        return q;
      }
    }
    q.text.push_back(c);
  }
  return q;
}

struct Parameter {
  std::string_view name;
  std::string value;
};

// The parameters after the first ';' of a header value: `name=value` or `name="value"`, the
// quoted form read as read_quoted says (an unclosed one runs to the end). A quote outside a
// quoted value after one has closed fails the whole header: it is a quote the sender meant
// inside that value, and taking the value as ending before it would hand out a shortened name.
template <class F>
std::expected<void, std::string> for_each_parameter(std::string_view value, F&& each) {
  bool after_quoted = false;
  auto stray = [&](std::string_view text) -> std::expected<void, std::string> {
    if (!after_quoted || text.find('"') == std::string_view::npos) return {};
    return std::unexpected(fmt::format(
        "a quote stands outside a quoted value in the part header parameter {}; a quote inside "
        "a file name is sent escaped, as \\\" or %22",
        trim(text)));
  };
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    size_t name_end = i;
    while (name_end < value.size() && value[name_end] != '=' && value[name_end] != ';') ++name_end;
    std::string_view name = trim(value.substr(i, name_end - i));
    if (auto ok = stray(name); !ok) return ok;
    if (name_end >= value.size() || value[name_end] == ';') {
      i = name_end < value.size() ? name_end : std::string_view::npos;
      continue;
    }
    size_t v = name_end + 1;
    while (v < value.size() && is_blank(value[v])) ++v;
    std::string text;
    size_t next;
    if (v < value.size() && value[v] == '"') {
      Quoted quoted = read_quoted(value, v + 1);
      // Unclosed, its opening quote is as stray as any other.
      if (quoted.close == std::string_view::npos) {
        if (auto ok = stray(value.substr(i)); !ok) return ok;
      }
      text = std::move(quoted.text);
      next = quoted.close == std::string_view::npos ? std::string_view::npos
                                                    : value.find(';', quoted.close + 1);
      after_quoted = true;
    } else {
      next = value.find(';', v);
      const size_t length = next == std::string_view::npos ? std::string_view::npos : next - v;
      text = std::string(trim(value.substr(v, length)));
      if (auto ok = stray(text); !ok) return ok;
    }
    each(Parameter{name, std::move(text)});
    i = next;
  }
  return {};
}

}  // namespace

std::expected<size_t, std::string> MemorySource::read(char* buffer, size_t size) {
  size_t n = std::min(size, rest_.size());
  std::memcpy(buffer, rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

std::expected<FileSource, std::string> FileSource::open(const std::filesystem::path& path) {
  auto fd = platform::open_file(path, platform::OpenOptions{});
  if (!fd) return std::unexpected(fd.error().message());
  return FileSource(std::move(*fd));
}

std::expected<size_t, std::string> FileSource::read(char* buffer, size_t size) {
  auto n = platform::read_some(fd_, buffer, size);
  if (!n) return std::unexpected(n.error().message());
  return *n;
}

bool is_form_data(std::string_view content_type) {
  return iequals(trim(content_type.substr(0, content_type.find(';'))), "multipart/form-data");
}

std::optional<std::string> form_data_boundary(std::string_view content_type) {
  if (!is_form_data(content_type)) return std::nullopt;
  std::optional<std::string> boundary;
  auto read = for_each_parameter(content_type, [&](const Parameter& p) {
    if (!boundary && iequals(p.name, "boundary")) boundary = p.value;
  });
  if (!read || !boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  if (boundary->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return std::nullopt;
  }
  return boundary;
}

MultipartReader::MultipartReader(ByteSource& source, std::string boundary, ReaderLimits limits)
    : source_(source), delimiter_("\r\n--" + boundary), limits_(limits) {
  // A body may open with its first delimiter line: as if a line break came before it.
  buf_ = "\r\n";
}

std::unexpected<std::string> MultipartReader::fail(std::string reason) {
  state_ = State::Failed;
  error_ = reason;
  buf_.clear();
  pos_ = 0;
  return std::unexpected(std::move(reason));
}

std::expected<bool, std::string> MultipartReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + limits_.read_size);
  auto n = source_.read(buf_.data() + old, limits_.read_size);
  if (!n) {
    buf_.resize(old);
    return std::unexpected(fmt::format("failed to read the body: {}", n.error()));
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

std::expected<void, std::string> MultipartReader::finish_delimiter() {
  while (available() < 2) {
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail(std::string(kTruncated));
  }
  if (buf_[pos_] == '-' && buf_[pos_ + 1] == '-') {
    // The closing delimiter: whatever follows is the epilogue, which is never read.
    state_ = State::End;
    buf_.clear();
    pos_ = 0;
    return {};
  }
  while (true) {
    while (available() > 0 && is_blank(buf_[pos_])) ++pos_;
    if (available() >= 2) break;
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail(std::string(kTruncated));
  }
  if (buf_[pos_] != '\r' || buf_[pos_ + 1] != '\n') {
    return fail("a boundary line is followed by other text");
  }
  pos_ += 2;
  state_ = State::Headers;
  return {};
}

std::expected<PartHeaders, std::string> MultipartReader::read_headers() {
  size_t end;
  while (true) {
    std::string_view rest(buf_.data() + pos_, available());
    if (rest.starts_with("\r\n")) {
      pos_ += 2;
      state_ = State::Data;
      return PartHeaders{};
    }
    end = rest.find("\r\n\r\n");
    if (end != std::string_view::npos && end + 4 <= limits_.max_header_bytes) break;
    if (end != std::string_view::npos || rest.size() > limits_.max_header_bytes) {
      return fail(fmt::format("the headers of a part exceed {} bytes", limits_.max_header_bytes));
    }
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail(std::string(kTruncated));
  }
  std::string_view block(buf_.data() + pos_, end + 2);
  PartHeaders headers;
  std::string disposition;
  std::string* last = nullptr;
  std::string content_type;
  bool has_type = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (!line.empty() && is_blank(line.front())) {
      // A folded line continues the header before it.
      if (!last) return fail("a part header line has no colon");
      last->push_back(' ');
      last->append(trim(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("a part header line has no colon");
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    last = nullptr;
    if (iequals(name, "content-disposition") && disposition.empty()) {
      disposition = value;
      last = &disposition;
    } else if (iequals(name, "content-type") && !has_type) {
      content_type = value;
      has_type = true;
      last = &content_type;
    }
  }
  pos_ += end + 4;
  auto read = for_each_parameter(disposition, [&](const Parameter& p) {
    if (iequals(p.name, "name")) {
      if (!headers.name) headers.name = p.value;
    } else if (iequals(p.name, "filename")) {
      if (!headers.filename) headers.filename = p.value;
    }
  });
  if (!read) return fail(std::move(read.error()));
  if (has_type) headers.content_type = std::move(content_type);
  state_ = State::Data;
  return headers;
}

std::expected<std::optional<PartHeaders>, std::string> MultipartReader::next_part() {
  switch (state_) {
    case State::Failed:
      return std::unexpected(error_);
    case State::End:
      return std::optional<PartHeaders>();
    case State::Preamble:
      while (true) {
        size_t at = std::string_view(buf_).find(delimiter_, pos_);
        if (at != std::string_view::npos) {
          pos_ = at + delimiter_.size();
          break;
        }
        // What cannot hold the start of a delimiter is preamble, dropped as it is read.
        const size_t keep = delimiter_.size() - 1;
        if (available() > keep) pos_ = buf_.size() - keep;
        auto more = fill();
        if (!more) return fail(more.error());
        if (!*more) return fail(std::string(kTruncated));
      }
      if (auto done = finish_delimiter(); !done) return std::unexpected(done.error());
      break;
    case State::Data:
      while (state_ == State::Data) {
        auto chunk = read_chunk();
        if (!chunk) return std::unexpected(chunk.error());
      }
      break;
    case State::Headers:
      break;
  }
  if (state_ == State::Failed) return std::unexpected(error_);
  if (state_ == State::End) return std::optional<PartHeaders>();
  auto headers = read_headers();
  if (!headers) return std::unexpected(headers.error());
  return std::optional<PartHeaders>(std::move(*headers));
}

std::expected<std::string_view, std::string> MultipartReader::read_chunk() {
  if (state_ == State::Failed) return std::unexpected(error_);
  if (state_ != State::Data) return std::string_view();
  while (true) {
    size_t at = std::string_view(buf_).find(delimiter_, pos_);
    if (at != std::string_view::npos) {
      if (at > pos_) {
        std::string_view piece(buf_.data() + pos_, at - pos_);
        pos_ = at;
        return piece;
      }
      pos_ = at + delimiter_.size();
      if (auto done = finish_delimiter(); !done) return std::unexpected(done.error());
      return std::string_view();
    }
    // Bytes that cannot be the start of a delimiter are data now.
    const size_t keep = delimiter_.size() - 1;
    if (available() > keep) {
      const size_t n = available() - keep;
      std::string_view piece(buf_.data() + pos_, n);
      pos_ += n;
      return piece;
    }
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail(std::string(kTruncated));
  }
}

}  // namespace kestrin::http_server::multipart
