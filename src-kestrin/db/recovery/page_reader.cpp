#include "db/recovery/page_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_map>

#include "common/logging.hpp"
#include "db/recovery/table_text.hpp"
#include "platform/file.hpp"
#include "platform/file_stream.hpp"

namespace kestrin::db::recovery {

namespace {

constexpr std::string_view kPagesTarget = "kestrin::db";
constexpr uint8_t kTableInterior = 0x05;
constexpr uint8_t kTableLeaf = 0x0d;
// Far deeper than any tree of a file SQLite can address; a deeper one loops through garbage.
constexpr int kMaxDepth = 40;
// A row longer than SQLite would ever write is garbage.
constexpr uint64_t kMaxPayload = 1'000'000'000;
// What a file whose header is lost is read at to find its page size: as much as a few pages of
// the largest size hold.
constexpr size_t kPageSizeSample = 4u << 20;

uint32_t u16(std::string_view p, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[at])) << 8 | static_cast<uint8_t>(p[at + 1]);
}

uint32_t u32(std::string_view p, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[at + 2])) << 8 |
         static_cast<uint8_t>(p[at + 3]);
}

// Reads the variable-length integer at `at` that must end before `end`; moves `at` past it.
bool varint(std::string_view p, size_t& at, size_t end, uint64_t& out) {
  out = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= end || at >= p.size()) return false;
    const auto b = static_cast<uint8_t>(p[at++]);
    if (i == 8) {
      out = out << 8 | b;
      return true;
    }
    out = out << 7 | (b & 0x7f);
    if ((b & 0x80) == 0) return true;
  }
  return true;
}

// The bytes a record value of `serial` takes; none for a kind no record holds.
std::optional<uint64_t> content_size(uint64_t serial) {
  static constexpr uint8_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (serial < 10) return kFixed[serial];
  if (serial < 12) return std::nullopt;
  return (serial - 12) / 2;
}

enum class Held { Null, Integer, Real, Text, Blob };

Held held(uint64_t serial) {
  if (serial == 0) return Held::Null;
  if (serial == 7) return Held::Real;
  if (serial < 12) return Held::Integer;
  return serial % 2 == 0 ? Held::Blob : Held::Text;
}

Held held_of(uint64_t serial) { return held(serial); }
Held held_of(const Value& v) {
  static constexpr Held kByIndex[] = {Held::Null, Held::Integer, Held::Real, Held::Text,
                                      Held::Blob};
  return kByIndex[v.index()];
}

// The serial types of the record whose start `payload` holds (the whole header must be in it);
// `total` is the record's whole length, which the types must add up to.
std::optional<std::vector<uint64_t>> record_types(std::string_view payload, uint64_t total) {
  size_t at = 0;
  uint64_t header = 0;
  if (!varint(payload, at, payload.size(), header)) return std::nullopt;
  if (header < at || header > payload.size() || header > total) return std::nullopt;
  std::vector<uint64_t> types;
  uint64_t body = 0;
  while (at < header) {
    uint64_t t = 0;
    if (!varint(payload, at, header, t)) return std::nullopt;
    auto size = content_size(t);
    if (!size) return std::nullopt;
    body += *size;
    if (body > total) return std::nullopt;
    types.push_back(t);
  }
  if (at != header || header + body != total) return std::nullopt;
  return types;
}

std::optional<std::vector<Value>> decode_record(std::string_view payload) {
  auto types = record_types(payload, payload.size());
  if (!types) return std::nullopt;
  size_t at = 0;
  uint64_t header = 0;
  (void)varint(payload, at, payload.size(), header);
  at = static_cast<size_t>(header);
  std::vector<Value> out;
  out.reserve(types->size());
  for (uint64_t t : *types) {
    const auto size = static_cast<size_t>(*content_size(t));
    const std::string_view bytes = payload.substr(at, size);
    at += size;
    switch (held(t)) {
      case Held::Null:
        out.emplace_back(Null{});
        break;
      case Held::Integer: {
        if (t == 8 || t == 9) {
          out.emplace_back(int64_t{t == 9 ? 1 : 0});
          break;
        }
        uint64_t v = static_cast<uint8_t>(bytes[0]) & 0x80 ? ~uint64_t{0} : 0;
        for (char c : bytes) v = v << 8 | static_cast<uint8_t>(c);
        out.emplace_back(static_cast<int64_t>(v));
        break;
      }
      case Held::Real: {
        uint64_t v = 0;
        for (char c : bytes) v = v << 8 | static_cast<uint8_t>(c);
        out.emplace_back(std::bit_cast<double>(v));
        break;
      }
      case Held::Text:
        out.emplace_back(std::string(bytes));
        break;
      case Held::Blob:
        out.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        break;
    }
  }
  return out;
}

PageColumn::Kind kind_of_type(std::string_view declared) {
  // SQLite's own rules for a column's affinity, in their order.
  const std::string t = upper(declared);
  if (t.find("INT") != std::string::npos) return PageColumn::Kind::Number;
  if (t.find("CHAR") != std::string::npos || t.find("CLOB") != std::string::npos ||
      t.find("TEXT") != std::string::npos) {
    return PageColumn::Kind::Text;
  }
  if (t.empty() || t.find("BLOB") != std::string::npos) return PageColumn::Kind::Any;
  if (t.find("REAL") != std::string::npos || t.find("FLOA") != std::string::npos ||
      t.find("DOUB") != std::string::npos) {
    return PageColumn::Kind::Number;
  }
  return PageColumn::Kind::Any;  // numeric: keeps text that does not read as a number
}

bool fits(const PageColumn& c, Held h) {
  if (c.rowid_alias) return h == Held::Null;
  if (h == Held::Null) return !c.not_null;
  switch (c.kind) {
    case PageColumn::Kind::Text:
      return h == Held::Text || h == Held::Blob;
    case PageColumn::Kind::Number:
      return h == Held::Integer || h == Held::Real;
    case PageColumn::Kind::Any:
      return true;
  }
  return false;
}

// Whether a row of these kinds of values is one of `shape`'s: its values fit their columns, and
// (`by_shape`: nothing but its shape says whose it is) it holds those a row of it holds at least.
template <class Kinds>
bool fits(const PageTableShape& shape, const Kinds& kinds, bool by_shape) {
  if (kinds.empty() || kinds.size() > shape.columns.size()) return false;
  if (by_shape && kinds.size() < shape.fewest) return false;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (!fits(shape.columns[i], held_of(kinds[i]))) return false;
  }
  return true;
}

// A b-tree page whose header and cells lie inside a page of `usable` bytes: what a page of the
// file's size looks like, to find the size of a file whose header is lost.
bool looks_like_a_page(std::string_view p, uint32_t usable) {
  if (p.size() < usable || usable < 512) return false;
  const auto type = static_cast<uint8_t>(p[0]);
  if (type != 0x02 && type != 0x05 && type != 0x0a && type != kTableLeaf) return false;
  const uint32_t header = type == 0x02 || type == kTableInterior ? 12 : 8;
  const uint32_t count = u16(p, 3);
  uint32_t content = u16(p, 5);
  if (content == 0) content = 65536;
  if (count == 0 || header + 2 * count > content || content > usable) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = u16(p, header + 2 * i);
    if (at < content || at + 4 > usable) return false;
    if (type == kTableLeaf) {
      size_t pos = at;
      uint64_t size = 0, rowid = 0;
      if (!varint(p, pos, usable, size) || !varint(p, pos, usable, rowid)) return false;
      if (size <= usable - 35 && pos + size > usable) return false;
    }
  }
  return true;
}

// A file read at offsets through the reader's own reads, so that a failed read (a failing disk's
// EIO) is told apart from what the file holds: the first failure is kept, and what it failed to
// read is none.
class ReadAt {
 public:
  bool open(const std::filesystem::path& path) {
    auto fd = platform::open_file(path, {});
    if (!fd) {
      // A file that is not there is none; any other failure to open it may pass.
      if (fd.error() != std::errc::no_such_file_or_directory) failure_ = fd.error();
      return false;
    }
    fd_ = std::move(*fd);
    return true;
  }
  bool is_open() const { return fd_.valid(); }
  // Exactly `size` bytes at `offset` into `out`; false at the end of the file or on a failure.
  bool read(uint64_t offset, char* out, size_t size) const {
    if (!fd_.valid()) return false;
    auto n = platform::read_at(fd_, out, size, offset);
    if (!n) {
      if (!failure_) failure_ = n.error();
      return false;
    }
    return *n == size;
  }
  const std::error_code& failure() const { return failure_; }
  void fail(std::error_code e) const {
    if (!failure_) failure_ = e;
  }

 private:
  platform::UniqueFd fd_;
  mutable std::error_code failure_;
};

// The page size at which most of the first pages of `in` read as b-tree pages; none when no size
// shows one. Page 1 is left out: its header is what was lost.
std::optional<uint32_t> page_size_shown(const ReadAt& in, uintmax_t bytes) {
  std::string sample(static_cast<size_t>(std::min<uintmax_t>(bytes, kPageSizeSample)), '\0');
  if (!in.read(0, sample.data(), sample.size())) return std::nullopt;
  std::optional<uint32_t> best;
  size_t best_count = 0;
  for (uint32_t size = 512; size <= 65536; size *= 2) {
    size_t count = 0;
    for (size_t at = size; at + size <= sample.size(); at += size) {
      count += looks_like_a_page(std::string_view(sample).substr(at, size), size) ? 1 : 0;
    }
    if (count > best_count) {
      best = size;
      best_count = count;
    }
  }
  return best;
}

// The frames of a log: its header's checksum and those of its frames.
class LogSum {
 public:
  explicit LogSum(bool big_endian) : big_endian_(big_endian) {}
  void add(std::string_view bytes) {
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      uint32_t a = u32(bytes, i), b = u32(bytes, i + 4);
      if (!big_endian_) {
        a = __builtin_bswap32(a);
        b = __builtin_bswap32(b);
      }
      s0_ += a + s1_;
      s1_ += b + s0_;
    }
  }
  bool matches(std::string_view bytes, size_t at) const {
    return s0_ == u32(bytes, at) && s1_ == u32(bytes, at + 4);
  }

 private:
  bool big_endian_;
  uint32_t s0_ = 0, s1_ = 0;
};

constexpr uint32_t kLogMagic = 0x377f0682;

// The page size that the header of the log `log` names, when its checksum holds.
std::optional<uint32_t> log_page_size(const ReadAt& log) {
  std::string header(32, '\0');
  if (!log.read(0, header.data(), 32)) return std::nullopt;
  const uint32_t magic = u32(header, 0);
  if ((magic & 0xfffffffe) != kLogMagic) return std::nullopt;
  LogSum sum((magic & 1) != 0);
  sum.add(std::string_view(header).substr(0, 24));
  const uint32_t size = u32(header, 8);
  if (!sum.matches(header, 24) || size < 512 || size > 65536 || (size & (size - 1)) != 0) {
    return std::nullopt;
  }
  return size;
}

}  // namespace

// The pages of a database file as SQLite would read them: the file's own, or the newest copy that
// a committed transaction of its log holds.
class PageFile {
 public:
  // None when the file is no database's pages, or when it could not be read: `failure` then
  // says why.
  static std::unique_ptr<PageFile> open(const std::filesystem::path& file,
                                        std::error_code& failure) {
    auto out = std::unique_ptr<PageFile>(new PageFile);
    auto failed = [&]() -> std::unique_ptr<PageFile> {
      failure = out->failure();
      return nullptr;
    };
    if (!out->in_.open(file)) return failed();
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file, ec);
    if (ec || bytes < 512) return failed();
    std::string header(100, '\0');
    if (!out->in_.read(0, header.data(), 100)) return failed();
    uint32_t size = u16(header, 16);
    if (size == 1) size = 65536;
    const auto reserved = static_cast<uint8_t>(header[20]);
    const bool sound = header.compare(0, 16, std::string_view("SQLite format 3\0", 16)) == 0 &&
                       size >= 512 && size <= 65536 && (size & (size - 1)) == 0 &&
                       size - reserved >= 480;
    const std::string log = file.string() + "-wal";
    (void)out->log_.open(log);
    if (sound) {
      // Text in another encoding than UTF-8 would come out garbled.
      if (const uint32_t encoding = u32(header, 56); encoding > 1) return nullptr;
      out->page_size_ = size;
      out->usable_ = size - reserved;
    } else {
      // The header is lost: its log, or its pages themselves, tell the size; the program's files
      // keep no bytes of a page reserved, and hold UTF-8.
      auto shown = log_page_size(out->log_);
      if (!shown) shown = page_size_shown(out->in_, bytes);
      if (!shown) return failed();
      out->header_read_ = false;
      out->page_size_ = out->usable_ = *shown;
    }
    out->page_count_ = static_cast<uint32_t>(std::min<uintmax_t>(bytes / out->page_size_,
                                                                  UINT32_MAX / 2));
    out->read_log();
    if (out->failure()) return failed();
    return out;
  }

  uint32_t usable() const { return usable_; }
  uint32_t page_count() const { return page_count_; }
  bool header_read() const { return header_read_; }
  bool is_page(uint64_t n) const { return n >= 1 && n <= page_count_; }
  // The first read of the file or its log that failed for a cause other than what they hold.
  std::error_code failure() const { return in_.failure() ? in_.failure() : log_.failure(); }

  std::optional<std::string> page(uint32_t n) const {
    if (!is_page(n)) return std::nullopt;
    std::string out(page_size_, '\0');
    const auto frame = frames_.find(n);
    const bool read = frame != frames_.end() ? log_.read(frame->second, out.data(), page_size_)
                                             : in_.read(static_cast<uint64_t>(n - 1) * page_size_,
                                                        out.data(), page_size_);
    if (!read) return std::nullopt;
    return out;
  }

 private:
  PageFile() = default;

  // The frames of the log up to its last commit whose checksums hold, as SQLite's own recovery
  // of a log finds them. A transaction can only have grown the file by pages that its log's frames
  // hold: a frame or a commit that names more pages than the file and those frames have is not of
  // this file, and the log is read no further.
  void read_log() {
    if (!log_.is_open()) return;
    std::string header(32, '\0');
    if (!log_.read(0, header.data(), 32)) return;
    const uint32_t magic = u32(header, 0);
    if ((magic & 0xfffffffe) != kLogMagic || u32(header, 8) != page_size_) return;
    LogSum sum((magic & 1) != 0);
    sum.add(std::string_view(header).substr(0, 24));
    if (!sum.matches(header, 24)) return;
    const uint32_t salt1 = u32(header, 16), salt2 = u32(header, 20);
    std::unordered_map<uint32_t, uint64_t> pending;
    std::string frame(24 + page_size_, '\0');
    uint64_t at = 32;
    const uint64_t file_pages = page_count_;
    uint64_t frames = 0;
    while (log_.read(at, frame.data(), frame.size())) {
      const std::string_view f(frame);
      if (u32(f, 8) != salt1 || u32(f, 12) != salt2) break;
      sum.add(f.substr(0, 8));
      sum.add(f.substr(24));
      if (!sum.matches(f, 16)) break;
      const uint32_t page = u32(f, 0);
      const uint64_t most = file_pages + ++frames;
      if (page == 0 || page > most) break;
      pending[page] = at + 24;
      if (const uint32_t pages_after = u32(f, 4); pages_after != 0) {
        if (pages_after > most) break;
        for (const auto& [p, offset] : pending) frames_[p] = offset;
        pending.clear();
        page_count_ = pages_after;
      }
      at += frame.size();
    }
    // Frames of a page past the end of the committed database are not its pages.
    std::erase_if(frames_, [&](const auto& e) { return e.first > page_count_; });
  }

  ReadAt in_;
  ReadAt log_;
  uint32_t page_size_ = 0;
  uint32_t usable_ = 0;
  uint32_t page_count_ = 0;
  bool header_read_ = true;
  std::unordered_map<uint32_t, uint64_t> frames_;  // page -> offset of its data in the log
};

namespace {

// A b-tree page of a table whose header and cell pointers lie inside the page.
struct TablePage {
  std::string bytes;
  uint8_t type = 0;
  uint32_t count = 0;           // cells, as its header says
  std::vector<uint32_t> cells;  // offsets that lie inside the page; bad ones are left out
  int bad_cells = 0;
  uint32_t right = 0;  // interior: the last child
};

std::optional<TablePage> table_page(const PageFile& file, uint32_t n) {
  auto bytes = file.page(n);
  if (!bytes) return std::nullopt;
  const std::string_view p(*bytes);
  const uint32_t usable = file.usable();
  const uint32_t start = n == 1 ? 100 : 0;
  TablePage out;
  out.type = static_cast<uint8_t>(p[start]);
  if (out.type != kTableInterior && out.type != kTableLeaf) return std::nullopt;
  const uint32_t header = out.type == kTableInterior ? 12 : 8;
  out.count = u16(p, start + 3);
  uint32_t content = u16(p, start + 5);
  if (content == 0) content = 65536;
  const uint32_t pointers = start + header;
  if (pointers + 2 * out.count > usable || content > usable) return std::nullopt;
  if (out.count > 0 && content < pointers + 2 * out.count) return std::nullopt;
  if (out.type == kTableInterior) {
    out.right = u32(p, start + 8);
    if (!file.is_page(out.right) || out.right == 1) return std::nullopt;
  }
  for (uint32_t i = 0; i < out.count; ++i) {
    const uint32_t at = u16(p, pointers + 2 * i);
    if (at < content || at + 4 > usable) {
      ++out.bad_cells;
      continue;
    }
    out.cells.push_back(at);
  }
  out.bytes = std::move(*bytes);
  return out;
}

// A cell of a table leaf: where its payload starts, how much of it the page holds, and the
// first page of the rest.
struct LeafCell {
  int64_t rowid = 0;
  uint64_t size = 0;
  uint32_t local_at = 0;
  uint32_t local = 0;
  uint32_t overflow = 0;
};

std::optional<LeafCell> leaf_cell(const PageFile& file, std::string_view p, uint32_t at) {
  const uint32_t usable = file.usable();
  size_t pos = at;
  LeafCell c;
  uint64_t rowid = 0;
  if (!varint(p, pos, usable, c.size) || !varint(p, pos, usable, rowid)) return std::nullopt;
  if (c.size > kMaxPayload) return std::nullopt;
  c.rowid = static_cast<int64_t>(rowid);
  c.local_at = static_cast<uint32_t>(pos);
  const uint64_t most = usable - 35;
  if (c.size <= most) {
    c.local = static_cast<uint32_t>(c.size);
  } else {
    const uint64_t least = (static_cast<uint64_t>(usable - 12) * 32 / 255) - 23;
    const uint64_t k = least + (c.size - least) % (usable - 4);
    c.local = static_cast<uint32_t>(k <= most ? k : least);
  }
  const bool spills = c.local < c.size;
  if (c.local_at + c.local + (spills ? 4 : 0) > usable) return std::nullopt;
  if (spills) {
    c.overflow = u32(p, c.local_at + c.local);
    if (!file.is_page(c.overflow) || c.overflow == 1) return std::nullopt;
    // More overflow than the file has pages is garbage.
    if ((c.size - c.local) / (usable - 4) > file.page_count()) return std::nullopt;
  }
  return c;
}

// The pages an overflow chain may not take: those of a tree or of the free list, and those it
// took already (a chain that comes back to a page runs in a circle).
struct ChainMarks {
  const std::vector<uint8_t>& held;
  std::vector<uint32_t>& visits;  // by page: the number of the last chain that took it
  uint32_t& chain;
};

std::optional<std::string> payload(const PageFile& file, ChainMarks& marks, std::string_view p,
                                   const LeafCell& c) {
  std::string out(p.substr(c.local_at, c.local));
  uint32_t next = c.overflow;
  const uint32_t usable = file.usable();
  if (out.size() < c.size && ++marks.chain == 0) {
    std::fill(marks.visits.begin(), marks.visits.end(), 0);
    marks.chain = 1;
  }
  while (out.size() < c.size) {
    if (!file.is_page(next) || next == 1 || marks.held[next] != 0) return std::nullopt;
    if (marks.visits[next] == marks.chain) return std::nullopt;
    marks.visits[next] = marks.chain;
    auto page = file.page(next);
    if (!page) return std::nullopt;
    const size_t take = std::min<uint64_t>(usable - 4, c.size - out.size());
    out.append(*page, 4, take);
    next = u32(*page, 0);
  }
  return out;
}

// The serial types of the cells of a leaf page that read as records whose header lies on the page,
// and how many did not.
struct LeafShapes {
  std::vector<std::vector<uint64_t>> rows;
  int64_t bad = 0;
};

LeafShapes leaf_shapes(const PageFile& file, const TablePage& page) {
  LeafShapes out;
  out.bad = page.bad_cells;
  for (uint32_t at : page.cells) {
    auto cell = leaf_cell(file, page.bytes, at);
    auto types = cell ? record_types(std::string_view(page.bytes).substr(cell->local_at,
                                                                         cell->local),
                                     cell->size)
                      : std::nullopt;
    if (!types) {
      ++out.bad;
      continue;
    }
    out.rows.push_back(std::move(*types));
  }
  return out;
}

// Rows of the file's own schema: type, name, tbl_name, rootpage, sql.
const PageTableShape& schema_shape() {
  static const PageTableShape shape{"sqlite_schema",
                                    {{"type", PageColumn::Kind::Text, true, false},
                                     {"name", PageColumn::Kind::Text, true, false},
                                     {"tbl_name", PageColumn::Kind::Text, true, false},
                                     {"rootpage", PageColumn::Kind::Number, true, false},
                                     {"sql", PageColumn::Kind::Text, false, false}},
                                    5};
  return shape;
}

struct SchemaRow {
  std::string type, name;
  int64_t root = 0;
  std::string sql;
};

std::optional<SchemaRow> schema_row(const std::vector<Value>& v) {
  if (v.size() != 5) return std::nullopt;
  const auto* type = std::get_if<std::string>(&v[0]);
  const auto* name = std::get_if<std::string>(&v[1]);
  const auto* root = std::get_if<int64_t>(&v[3]);
  if (type == nullptr || name == nullptr || root == nullptr) return std::nullopt;
  if (*type != "table" && *type != "index" && *type != "view" && *type != "trigger") {
    return std::nullopt;
  }
  SchemaRow out{*type, *name, *root, {}};
  if (const auto* sql = std::get_if<std::string>(&v[4])) out.sql = *sql;
  return out;
}

// Every row of a leaf page that reads; `wanted` chooses by rowid before the payload is read.
int64_t leaf_rows(const PageFile& file, ChainMarks& marks, uint32_t n,
                  const std::function<bool(int64_t)>& wanted,
                  const std::function<void(int64_t, std::vector<Value>&&)>& each) {
  auto page = table_page(file, n);
  if (!page || page->type != kTableLeaf) return 1;
  int64_t bad = page->bad_cells;
  for (uint32_t at : page->cells) {
    auto cell = leaf_cell(file, page->bytes, at);
    if (!cell) {
      ++bad;
      continue;
    }
    if (!wanted(cell->rowid)) continue;
    auto bytes = payload(file, marks, page->bytes, *cell);
    auto values = bytes ? decode_record(*bytes) : std::nullopt;
    if (!values) {
      ++bad;
      continue;
    }
    each(cell->rowid, std::move(*values));
  }
  return bad;
}

// The walk of one table's tree from its root. A page is the table's when it parses as a table's
// page, no other tree holds it, its keys lie between those the page above gives it, and (a leaf)
// most of its rows fit the table; the leaves come in key order.
struct TreeWalk {
  const PageFile& file;
  std::vector<uint8_t>& held;
  const PageTableShape* shape;  // none: the rows are not checked
  std::vector<uint32_t> leaves;
  std::vector<int> failed;  // the depth of each page of the tree that is not the table's
  std::optional<int> leaf_depth;
  // A page above the leaves lost some of its children: a bad cell, or none at all (a lost write
  // of the page leaves its cell count 0, the last child alone named).
  bool lost_children = false;
  // Whether the rows of a leaf fit another table better than this one: not this table's page.
  std::function<bool(const LeafShapes&)> fits_another_better = {};
  // The tree read whole, as SQLite reads it: its pages were the table's before any other walk.
  bool intact = false;
  // Its leaves that hold cells, by a hash of their bytes: a leaf that another tree holds a copy
  // of byte for byte is one table's page written over the other's.
  std::vector<std::pair<size_t, uint32_t>> copies = {};

  void walk(uint32_t n, int depth, std::optional<int64_t> above, std::optional<int64_t> upto) {
    auto within = [&](int64_t key) { return (!above || key > *above) && (!upto || key <= *upto); };
    // Page 1 is the schema's root, never a child.
    auto page = depth <= kMaxDepth && file.is_page(n) && (n != 1 || depth == 0) && held[n] == 0
                    ? table_page(file, n)
                    : std::nullopt;
    if (!page) {
      failed.push_back(depth);
      return;
    }
    if (page->type == kTableLeaf) {
      size_t read = 0, fitting = 0;
      for (uint32_t at : page->cells) {
        auto cell = leaf_cell(file, page->bytes, at);
        if (!cell) continue;
        if (!within(cell->rowid)) {
          failed.push_back(depth);
          return;
        }
        auto types = record_types(
            std::string_view(page->bytes).substr(cell->local_at, cell->local), cell->size);
        if (!types || shape == nullptr) continue;
        ++read;
        fitting += fits(*shape, *types, false) ? 1 : 0;
      }
      // A cell or two of garbage is damage to the table's page; a page of another table's rows is
      // not the table's.
      if (fitting * 2 < read ||
          (fits_another_better && fits_another_better(leaf_shapes(file, *page)))) {
        failed.push_back(depth);
        return;
      }
      held[n] = 1;
      leaves.push_back(n);
      if (page->count > 0) copies.emplace_back(std::hash<std::string>{}(page->bytes), n);
      if (!leaf_depth || depth > *leaf_depth) leaf_depth = depth;
      return;
    }
    std::vector<std::pair<uint32_t, int64_t>> children;
    std::optional<int64_t> last = above;
    for (uint32_t at : page->cells) {
      size_t pos = at + 4;
      uint64_t key = 0;
      if (!varint(page->bytes, pos, file.usable(), key)) {
        lost_children = true;
        continue;
      }
      const auto k = static_cast<int64_t>(key);
      if (!within(k) || (last && k < *last)) {
        failed.push_back(depth);
        return;
      }
      children.emplace_back(u32(page->bytes, at), k);
      last = k;
    }
    if (page->bad_cells > 0 || page->count == 0) lost_children = true;
    held[n] = 1;
    std::optional<int64_t> from = above;
    for (const auto& [child, key] : children) {
      walk(child, depth + 1, from, key);
      from = key;
    }
    walk(page->right, depth + 1, from, upto);
  }

  // Pages of the tree that did not read where a leaf stood. Without a leaf of the tree to tell the
  // depth of its leaves, a lost page stood in place of leaves only where no leaf of the table was
  // found by its shape either.
  int64_t lost_leaves(int64_t found_by_shape) const {
    int64_t out = 0;
    for (int depth : failed) {
      out += leaf_depth ? (depth >= *leaf_depth ? 1 : 0) : (found_by_shape == 0 ? 1 : 0);
    }
    return out;
  }
};

// How many rows of a leaf fit `shape` whole, each holding as many values as a row of it may.
size_t rows_fitting(const PageTableShape& shape, const LeafShapes& shapes) {
  return static_cast<size_t>(
      std::count_if(shapes.rows.begin(), shapes.rows.end(),
                    [&](const auto& types) { return fits(shape, types, true); }));
}

// A tree as SQLite reads it when nothing in it is amiss: every page parses with all its cells,
// every key lies in the range the page above gives it, every page above the leaves names its
// children, the leaves lie at one depth, and every row of every leaf fits the table whole and no
// other table better. None when any of that fails.
struct IntactTree {
  std::vector<uint32_t> pages;   // all of them
  std::vector<uint32_t> leaves;  // in key order
  std::vector<std::pair<size_t, uint32_t>> copies;  // as TreeWalk keeps them
};

std::optional<IntactTree> intact_tree(const PageFile& file, const std::vector<uint8_t>& held,
                                      uint32_t root, const PageTableShape& shape,
                                      const std::function<bool(const LeafShapes&)>& better) {
  IntactTree out;
  std::optional<int> leaf_depth;
  std::vector<uint8_t> seen(static_cast<size_t>(file.page_count()) + 1, 0);
  bool whole = true;
  auto walk = [&](auto&& self, uint32_t n, int depth, std::optional<int64_t> above,
                  std::optional<int64_t> upto) -> void {
    if (!whole) return;
    auto within = [&](int64_t key) { return (!above || key > *above) && (!upto || key <= *upto); };
    std::optional<TablePage> page;
    if (depth <= kMaxDepth && file.is_page(n) && n != 1 && held[n] == 0 && seen[n] == 0) {
      seen[n] = 1;
      page = table_page(file, n);
    }
    if (!page || page->bad_cells > 0) {
      whole = false;
      return;
    }
    out.pages.push_back(n);
    if (page->type == kTableLeaf) {
      if (leaf_depth && *leaf_depth != depth) {
        whole = false;
        return;
      }
      leaf_depth = depth;
      std::optional<int64_t> last = above;
      LeafShapes shapes;
      for (uint32_t at : page->cells) {
        auto cell = leaf_cell(file, page->bytes, at);
        auto types =
            cell ? record_types(std::string_view(page->bytes).substr(cell->local_at, cell->local),
                                cell->size)
                 : std::nullopt;
        if (!types || !within(cell->rowid) || (last && cell->rowid <= *last) ||
            !fits(shape, *types, true)) {
          whole = false;
          return;
        }
        last = cell->rowid;
        shapes.rows.push_back(std::move(*types));
      }
      if (better(shapes)) {
        whole = false;
        return;
      }
      out.leaves.push_back(n);
      if (page->count > 0) out.copies.emplace_back(std::hash<std::string>{}(page->bytes), n);
      return;
    }
    if (page->count == 0) {
      whole = false;
      return;
    }
    std::vector<std::pair<uint32_t, int64_t>> children;
    std::optional<int64_t> last = above;
    for (uint32_t at : page->cells) {
      size_t pos = at + 4;
      uint64_t key = 0;
      if (!varint(page->bytes, pos, file.usable(), key)) {
        whole = false;
        return;
      }
      const auto k = static_cast<int64_t>(key);
      if (!within(k) || (last && k < *last)) {
        whole = false;
        return;
      }
      children.emplace_back(u32(page->bytes, at), k);
      last = k;
    }
    std::optional<int64_t> from = above;
    for (const auto& [child, key] : children) {
      self(self, child, depth + 1, from, key);
      from = key;
    }
    self(self, page->right, depth + 1, from, upto);
  };
  walk(walk, root, 0, std::nullopt, std::nullopt);
  if (!whole) return std::nullopt;
  return out;
}

// The free pages: never a table's, whatever they still hold.
void hold_free(const PageFile& file, std::vector<uint8_t>& held) {
  if (!file.header_read()) return;
  auto first = file.page(1);
  if (!first) return;
  uint32_t trunk = u32(*first, 32);
  const uint32_t per_trunk = file.usable() / 4 - 2;
  for (uint32_t n = 0; n < file.page_count() && file.is_page(trunk) && !held[trunk]; ++n) {
    auto page = file.page(trunk);
    if (!page) return;
    held[trunk] = 1;
    const uint32_t leaves = std::min(u32(*page, 4), per_trunk);
    for (uint32_t i = 0; i < leaves; ++i) {
      const uint32_t leaf = u32(*page, 8 + 4 * i);
      if (file.is_page(leaf)) held[leaf] = 1;
    }
    trunk = u32(*page, 0);
  }
}

// The shape of a table as the CREATE statement of its schema row declares it: the text is read,
// never run. None for a table without a rowid, or whose columns its text does not tell whole.
std::optional<PageTableShape> shape_from_sql(std::string_view name, const std::string& sql) {
  auto declared = parse_create_table(sql);
  if (!declared || declared->without_rowid || declared->has_generated) return std::nullopt;
  PageTableShape out{std::string(name), {}, 0};
  int keys = 0;
  std::optional<size_t> integer_key;
  for (const DeclaredColumn& d : declared->columns) {
    PageColumn c;
    c.name = d.name;
    c.kind = kind_of_type(d.type);
    c.reads = read_kind(upper(d.type));
    c.not_null = d.not_null;
    if (d.primary_key) {
      ++keys;
      if (upper(d.type) == "INTEGER") integer_key = out.columns.size();
    }
    out.columns.push_back(std::move(c));
  }
  if (keys == 1 && integer_key) out.columns[*integer_key].rowid_alias = true;
  out.fewest = out.columns.size();
  return out;
}

}  // namespace

std::optional<PageTableShape> page_table_shape(Connection& conn, std::string_view table) {
  auto kind = conn.prepare("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?");
  if (!kind || !kind->bind_all({std::string(table)})) return std::nullopt;
  auto found = kind->step();
  if (!found || !*found) return std::nullopt;
  if (upper(kind->get_text(0)).find("WITHOUT ROWID") != std::string::npos) return std::nullopt;
  auto st = conn.prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?)");
  if (!st || !st->bind_all({std::string(table)})) return std::nullopt;
  PageTableShape out{std::string(table), {}, 0};
  int keys = 0;
  std::optional<size_t> integer_key;
  while (true) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    PageColumn c;
    c.name = st->get_text(0);
    c.kind = kind_of_type(st->get_text(1));
    c.reads = read_kind(upper(st->get_text(1)));
    c.not_null = st->get_int64(2) != 0;
    if (st->get_int64(3) > 0) {
      ++keys;
      if (upper(st->get_text(1)) == "INTEGER") integer_key = out.columns.size();
    }
    out.columns.push_back(std::move(c));
  }
  if (out.columns.empty()) return std::nullopt;
  if (keys == 1 && integer_key) out.columns[*integer_key].rowid_alias = true;
  out.fewest = out.columns.size();
  return out;
}

void allow_rows_written_before(PageTableShape& shape, const std::set<std::string>& added) {
  size_t fewest = shape.columns.size();
  while (fewest > 1 && added.contains(shape.columns[fewest - 1].name)) --fewest;
  shape.fewest = std::min(shape.fewest == 0 ? shape.columns.size() : shape.fewest, fewest);
}

FoundRows::FoundRows(FoundRows&&) noexcept = default;
FoundRows& FoundRows::operator=(FoundRows&&) noexcept = default;
FoundRows::~FoundRows() = default;

std::optional<FoundRows> FoundRows::find(const std::filesystem::path& damaged,
                                         const PageSearch& search) {
  std::error_code failure;
  return find(damaged, search, failure);
}

std::optional<FoundRows> FoundRows::find(const std::filesystem::path& damaged,
                                         const PageSearch& search, std::error_code& failure) {
  failure = {};
  FoundRows out;
  out.file_ = PageFile::open(damaged, failure);
  if (!out.file_) return std::nullopt;
  const PageFile& file = *out.file_;
  out.header_read_ = file.header_read();
  const size_t pages = static_cast<size_t>(file.page_count()) + 1;
  std::vector<uint8_t>& held = out.held_;
  held.assign(pages, 0);
  out.visits_.assign(pages, 0);
  hold_free(file, held);
  ChainMarks marks{held, out.visits_, out.chain_};

  // The schema: its tree from the first page, and when that is not whole, the leaves that no
  // tree claims whose rows are schema rows. A leaf of schema rows that the schema's tree holds
  // already is a copy of one of its pages: no table's either.
  TreeWalk schema_tree{file, held, &schema_shape(), {}, {}, {}, false};
  schema_tree.walk(1, 0, std::nullopt, std::nullopt);
  std::vector<uint32_t> schema_leaves = schema_tree.leaves;
  const bool schema_whole = schema_tree.failed.empty() && !schema_tree.lost_children;
  for (uint32_t n = 2; n <= file.page_count(); ++n) {
    if (held[n]) continue;
    auto page = table_page(file, n);
    if (!page || page->type != kTableLeaf) continue;
    const LeafShapes shapes = leaf_shapes(file, *page);
    const auto shaped = std::count_if(shapes.rows.begin(), shapes.rows.end(),
                                      [](const auto& t) { return fits(schema_shape(), t, true); });
    if (shaped == 0 || static_cast<size_t>(shaped) * 2 <= shapes.rows.size()) continue;
    // Schema rows name what they are: the shape alone may be another table's.
    size_t named = 0;
    leaf_rows(
        file, marks, n, [](int64_t) { return true; },
        [&](int64_t, std::vector<Value>&& values) { named += schema_row(values) ? 1 : 0; });
    if (named * 2 <= shapes.rows.size()) continue;
    held[n] = 1;
    if (!schema_whole) schema_leaves.push_back(n);
  }
  std::map<std::string, SchemaRow, std::less<>> schema;
  for (uint32_t n : schema_leaves) {
    leaf_rows(
        file, marks, n, [](int64_t) { return true; },
        [&](int64_t, std::vector<Value>&& values) {
          if (auto row = schema_row(values); row && row->type == "table") {
            ++out.schema_rows_;
            schema.try_emplace(row->name, std::move(*row));
          }
        });
  }
  const bool earlier = schema.contains(kEarlierBookkeeping);
  auto history_of = [&](std::string_view name) {
    std::set<std::string> added;
    if (auto it = search.history.added.find(name); it != search.history.added.end()) {
      added = it->second;
    }
    if (auto it = search.history.added_to_earlier.find(name);
        earlier && it != search.history.added_to_earlier.end()) {
      added.insert(it->second.begin(), it->second.end());
    }
    return added;
  };

  // Every table the schema names, and those sought or known whose schema row is lost: its shape
  // as its schema row declares it where that reads.
  struct Entry {
    std::optional<PageTableShape> shape;
    std::optional<int64_t> root;
    bool sought = false;
  };
  std::map<std::string, Entry, std::less<>> entries;
  for (const auto& [name, row] : schema) {
    Entry& e = entries[name];
    e.root = row.root;
    e.shape = shape_from_sql(name, row.sql);
  }
  auto add_known = [&](const PageTableShape& shape, bool sought) {
    Entry& e = entries[shape.name];
    e.sought = sought;
    if (!e.shape) e.shape = shape;
  };
  for (const PageTableShape& t : search.sought) add_known(t, true);
  for (const PageTableShape& t : search.others) add_known(t, false);
  for (auto& [name, e] : entries) {
    if (e.shape) allow_rows_written_before(*e.shape, history_of(name));
  }

  // A leaf whose rows fit another table whole more often than the one whose tree reaches it is
  // the other's page, written in the wrong place.
  std::vector<const PageTableShape*> shapes_known;
  for (const auto& [name, e] : entries) {
    if (e.shape) shapes_known.push_back(&*e.shape);
  }
  auto fits_better_than = [&](const PageTableShape* own) {
    return [&shapes_known, own](const LeafShapes& s) {
      if (own == nullptr || s.rows.empty()) return false;
      const size_t mine = rows_fitting(*own, s);
      return std::any_of(shapes_known.begin(), shapes_known.end(), [&](const auto* other) {
        return other != own && rows_fitting(*other, s) > mine;
      });
    };
  };
  std::map<std::string, TreeWalk, std::less<>> trees;
  for (auto& [name, e] : entries) {
    TreeWalk& tree =
        trees.try_emplace(name, TreeWalk{file, held, e.shape ? &*e.shape : nullptr, {}, {}, {},
                                         false})
            .first->second;
    tree.fits_another_better = fits_better_than(tree.shape);
  }
  auto root_of = [&](const Entry& e) -> std::optional<uint32_t> {
    if (!e.root || *e.root <= 1 || *e.root > file.page_count()) return std::nullopt;
    return static_cast<uint32_t>(*e.root);
  };
  // The trees that read whole take their pages first, so that no other tree reaching one of them
  // (a copy of their root written over another's) takes its rows. Where two such trees reach the
  // same pages, those go to the one whose rows fit them whole more often; a tie gives them to
  // neither here.
  {
    std::map<std::string, IntactTree, std::less<>> whole;
    for (auto& [name, e] : entries) {
      const auto root = root_of(e);
      if (!root || !e.shape) continue;
      if (auto t = intact_tree(file, held, *root, *e.shape, fits_better_than(&*e.shape))) {
        whole.emplace(name, std::move(*t));
      }
    }
    std::unordered_map<uint32_t, std::string> owner;
    std::set<std::string> losers;
    for (const auto& [name, t] : whole) {
      for (uint32_t n : t.pages) {
        auto [it, fresh] = owner.try_emplace(n, name);
        if (fresh || it->second == name || losers.contains(name) || losers.contains(it->second)) {
          continue;
        }
        // Both reach this page: their rows on the pages both reach say whose they are.
        const std::string& other = it->second;
        const PageTableShape& a = *entries.find(name)->second.shape;
        const PageTableShape& b = *entries.find(other)->second.shape;
        const std::set<uint32_t> theirs(whole.find(other)->second.leaves.begin(),
                                        whole.find(other)->second.leaves.end());
        size_t fit_a = 0, fit_b = 0;
        for (uint32_t leaf : t.leaves) {
          if (!theirs.contains(leaf)) continue;
          auto page = table_page(file, leaf);
          if (!page) continue;
          const LeafShapes shapes = leaf_shapes(file, *page);
          fit_a += rows_fitting(a, shapes);
          fit_b += rows_fitting(b, shapes);
        }
        if (fit_a == fit_b && search.rows_match_keys) {
          // The rows fit both alike: the table whose own indexes hold their keys has them.
          const auto a_keys = search.rows_match_keys(name), b_keys = search.rows_match_keys(other);
          if (a_keys && b_keys && *a_keys != *b_keys) (*a_keys ? fit_a : fit_b) += 1;
        }
        if (fit_a <= fit_b) losers.insert(name);
        if (fit_b <= fit_a) losers.insert(other);
      }
    }
    for (auto& [name, t] : whole) {
      if (losers.contains(name)) continue;
      for (uint32_t n : t.pages) held[n] = 1;
      TreeWalk& tree = trees.find(name)->second;
      tree.leaves = std::move(t.leaves);
      tree.copies = std::move(t.copies);
      tree.intact = true;
      tree.leaf_depth = 0;
    }
  }
  for (auto& [name, e] : entries) {
    TreeWalk& tree = trees.find(name)->second;
    if (!e.root || tree.intact) continue;
    if (const auto root = root_of(e)) {
      tree.walk(*root, 0, std::nullopt, std::nullopt);
    } else {
      tree.failed.push_back(0);
    }
  }

  // A leaf that two trees hold byte for byte is one table's page written over the other's: it
  // stays with the table whose rows it holds (most rows fitting it whole, then most values
  // reading back as its columns are read, then its own indexes holding their keys), and goes from
  // the other, whose page is lost. Where nothing tells them apart it goes from both.
  {
    std::unordered_map<size_t, std::vector<std::pair<std::string, uint32_t>>> by_bytes;
    for (const auto& [name, tree] : trees) {
      for (const auto& [hash, n] : tree.copies) by_bytes[hash].emplace_back(name, n);
    }
    std::map<std::string, std::set<uint32_t>, std::less<>> dropped;
    for (const auto& [hash, holders] : by_bytes) {
      std::set<std::string> names;
      for (const auto& h : holders) names.insert(h.first);
      if (names.size() < 2) continue;
      auto page = table_page(file, holders.front().second);
      if (!page) continue;
      const LeafShapes shapes = leaf_shapes(file, *page);
      std::vector<std::vector<Value>> rows;
      leaf_rows(
          file, marks, holders.front().second, [](int64_t) { return true; },
          [&](int64_t, std::vector<Value>&& values) { rows.push_back(std::move(values)); });
      std::map<std::string, std::tuple<size_t, size_t, int>> score;
      for (const std::string& name : names) {
        const PageTableShape* shape = trees.find(name)->second.shape;
        if (shape == nullptr) {
          score[name] = {0, 0, 0};
          continue;
        }
        const size_t reading =
            static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const auto& values) {
              for (size_t i = 0; i < values.size() && i < shape->columns.size(); ++i) {
                if (!reads_back(values[i], shape->columns[i].reads)) return false;
              }
              return true;
            }));
        score[name] = {rows_fitting(*shape, shapes), reading, 0};
      }
      auto best = std::max_element(score.begin(), score.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      });
      auto ties = std::count_if(score.begin(), score.end(),
                                [&](const auto& e) { return e.second == best->second; });
      if (ties > 1 && search.rows_match_keys) {
        for (auto& [name, sc] : score) {
          if (sc == best->second) {
            auto keys = search.rows_match_keys(name);
            std::get<2>(sc) = keys ? (*keys ? 1 : -1) : 0;
          }
        }
        best = std::max_element(score.begin(), score.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
        ties = std::count_if(score.begin(), score.end(),
                             [&](const auto& e) { return e.second == best->second; });
      }
      for (const auto& [name, n] : holders) {
        if (ties > 1 || name != best->first) dropped[name].insert(n);
      }
    }
    for (auto& [name, pages] : dropped) {
      TreeWalk& tree = trees.find(name)->second;
      std::erase_if(tree.leaves, [&](uint32_t n) { return pages.contains(n); });
      for (size_t i = 0; i < pages.size(); ++i) tree.failed.push_back(tree.leaf_depth.value_or(0));
    }
  }

  // The leaves no tree claims go to the one table that most of their rows fit; where more than
  // one fits as well, to the one whose tree lost some of its pages.
  std::map<std::string, int64_t, std::less<>> found_by_shape, ambiguous;
  for (uint32_t n = 2; n <= file.page_count(); ++n) {
    if (held[n]) continue;
    auto page = table_page(file, n);
    if (!page || page->type != kTableLeaf) continue;
    const LeafShapes shapes = leaf_shapes(file, *page);
    if (shapes.rows.empty()) continue;
    std::vector<std::string_view> fitting;
    size_t most = 0;
    for (const auto& [name, e] : entries) {
      if (!e.shape) continue;
      const auto count = static_cast<size_t>(
          std::count_if(shapes.rows.begin(), shapes.rows.end(),
                        [&](const auto& types) { return fits(*e.shape, types, true); }));
      if (count * 2 <= shapes.rows.size() || count < most) continue;
      if (count > most) fitting.clear();
      most = count;
      fitting.push_back(name);
    }
    if (fitting.size() > 1) {
      // Where the kinds of the values fit more than one table, the values themselves tell: those
      // of a table's rows read back as its columns are read (a time where a time belongs).
      std::vector<std::vector<Value>> rows;
      leaf_rows(
          file, marks, n, [](int64_t) { return true; },
          [&](int64_t, std::vector<Value>&& values) { rows.push_back(std::move(values)); });
      std::vector<std::string_view> reading;
      size_t best = 0;
      for (auto name : fitting) {
        const PageTableShape& shape = *entries.find(name)->second.shape;
        const auto count = static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](
                                                                 const auto& values) {
          for (size_t i = 0; i < values.size() && i < shape.columns.size(); ++i) {
            if (!reads_back(values[i], shape.columns[i].reads)) return false;
          }
          return true;
        }));
        if (count < best) continue;
        if (count > best) reading.clear();
        best = count;
        reading.push_back(name);
      }
      fitting = reading;
    }
    if (fitting.size() > 1) {
      std::vector<std::string_view> with_losses;
      for (auto name : fitting) {
        const TreeWalk& tree = trees.find(name)->second;
        if (!entries.find(name)->second.root || !tree.failed.empty() || tree.lost_children) {
          with_losses.push_back(name);
        }
      }
      if (with_losses.size() == 1) fitting = with_losses;
    }
    if (fitting.size() > 1) {
      ++out.ambiguous_pages_;
      for (auto name : fitting) ++ambiguous[std::string(name)];
      continue;
    }
    if (fitting.empty()) continue;
    held[n] = 1;
    ++out.orphan_pages_;
    ++found_by_shape[std::string(fitting[0])];
    trees.find(fitting[0])->second.leaves.push_back(n);
  }

  for (auto& [name, e] : entries) {
    if (!e.sought || !e.shape) continue;
    TreeWalk& tree = trees.find(name)->second;
    Table t;
    t.shape = std::move(*e.shape);
    t.tree_pages = tree.leaves.size() - static_cast<size_t>(found_by_shape[name]);
    t.pages = std::move(tree.leaves);
    t.lost_pages = tree.lost_leaves(found_by_shape[name]);
    t.ambiguous_pages = ambiguous[name];
    out.tables_.emplace(name, std::move(t));
  }
  log::info(kPagesTarget,
            "Read the pages of {}{}: {} schema rows of tables, {} leaves found by their rows' "
            "shape, {} left out as fitting more than one table",
            damaged.string(), out.header_read_ ? "" : " (its header lost)", out.schema_rows_,
            out.orphan_pages_, out.ambiguous_pages_);
  // What did not read now is not known to be lost: nothing is made of a part of the file.
  if (auto e = file.failure()) {
    failure = e;
    return std::nullopt;
  }
  return out;
}

std::error_code FoundRows::read_failure() const { return file_->failure(); }

const FoundRows::Table* FoundRows::table(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

bool FoundRows::has(std::string_view table) const { return this->table(table) != nullptr; }

std::vector<std::string> FoundRows::columns(std::string_view table) const {
  std::vector<std::string> out;
  if (const Table* t = this->table(table)) {
    for (const auto& c : t->shape.columns) out.push_back(c.name);
  }
  return out;
}

int64_t FoundRows::lost_pages(std::string_view table) const {
  const Table* t = this->table(table);
  return t != nullptr ? t->lost_pages : 0;
}

int64_t FoundRows::ambiguous_pages(std::string_view table) const {
  const Table* t = this->table(table);
  return t != nullptr ? t->ambiguous_pages : 0;
}

int64_t FoundRows::each_row(std::string_view table, const std::function<bool(int64_t)>& wanted,
                            const std::function<void(PageRow&&)>& each) const {
  const Table* t = this->table(table);
  if (t == nullptr) return 0;
  const PageTableShape& shape = t->shape;
  ChainMarks marks{held_, visits_, chain_};
  int64_t bad = 0;
  for (size_t i = 0; i < t->pages.size(); ++i) {
    const bool by_shape = i >= t->tree_pages;
    bad += leaf_rows(*file_, marks, t->pages[i], wanted, [&](int64_t rowid,
                                                            std::vector<Value>&& values) {
      if (!fits(shape, values, by_shape)) {
        ++bad;
        return;
      }
      for (size_t i = 0; i < values.size(); ++i) {
        if (shape.columns[i].rowid_alias && std::holds_alternative<Null>(values[i])) {
          values[i] = rowid;
        }
      }
      each(PageRow{rowid, std::move(values)});
    });
  }
  return bad;
}

}  // namespace kestrin::db::recovery
