#include "db/recovery/page_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <unordered_map>

#include "common/logging.hpp"

namespace kestrin::db::recovery {

namespace {

constexpr std::string_view kPagesTarget = "kestrin::db";
constexpr uint8_t kTableInterior = 0x05;
constexpr uint8_t kTableLeaf = 0x0d;
// Far deeper than any tree of a file SQLite can address; a deeper one loops through garbage.
constexpr int kMaxDepth = 40;
// A row longer than SQLite would ever write is garbage.
constexpr uint64_t kMaxPayload = 1'000'000'000;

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

std::string upper_case(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

PageColumn::Kind kind_of_type(std::string_view declared) {
  // SQLite's own rules for a column's affinity, in their order.
  const std::string t = upper_case(declared);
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

bool fits(const PageTableShape& shape, const std::vector<uint64_t>& types) {
  if (types.empty() || types.size() > shape.columns.size()) return false;
  for (size_t i = 0; i < shape.columns.size(); ++i) {
    if (i >= types.size()) {
      if (!shape.columns[i].may_be_absent) return false;
    } else if (!fits(shape.columns[i], held(types[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The pages of a database file as SQLite would read them: the file's own, or the newest copy that
// a committed transaction of its log holds.
class PageFile {
 public:
  static std::unique_ptr<PageFile> open(const std::filesystem::path& file) {
    auto out = std::unique_ptr<PageFile>(new PageFile);
    out->in_.open(file, std::ios::binary);
    if (!out->in_) return nullptr;
    std::string header(100, '\0');
    if (!out->in_.read(header.data(), 100)) return nullptr;
    if (header.compare(0, 16, std::string_view("SQLite format 3\0", 16)) != 0) return nullptr;
    uint32_t size = u16(header, 16);
    if (size == 1) size = 65536;
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return nullptr;
    const auto reserved = static_cast<uint8_t>(header[20]);
    if (size - reserved < 480) return nullptr;
    // Text in another encoding than UTF-8 would come out garbled.
    if (const uint32_t encoding = u32(header, 56); encoding > 1) return nullptr;
    out->page_size_ = size;
    out->usable_ = size - reserved;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file, ec);
    if (ec) return nullptr;
    out->page_count_ = static_cast<uint32_t>(std::min<uintmax_t>(bytes / size, UINT32_MAX));
    out->read_log(file.string() + "-wal");
    return out;
  }

  uint32_t usable() const { return usable_; }
  uint32_t page_count() const { return page_count_; }
  bool is_page(uint64_t n) const { return n >= 1 && n <= page_count_; }

  std::optional<std::string> page(uint32_t n) const {
    if (!is_page(n)) return std::nullopt;
    std::string out(page_size_, '\0');
    std::ifstream& in = n_in_log(n) ? log_ : in_;
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset_of(n)));
    if (!in.read(out.data(), page_size_)) return std::nullopt;
    return out;
  }

 private:
  PageFile() = default;

  bool n_in_log(uint32_t n) const { return frames_.contains(n); }
  uint64_t offset_of(uint32_t n) const {
    if (auto it = frames_.find(n); it != frames_.end()) return it->second;
    return static_cast<uint64_t>(n - 1) * page_size_;
  }

  // The frames of the log up to its last commit whose checksums hold, as SQLite's own recovery
  // of a log finds them.
  void read_log(const std::string& path) {
    log_.open(path, std::ios::binary);
    if (!log_) return;
    std::string header(32, '\0');
    if (!log_.read(header.data(), 32)) return;
    const uint32_t magic = u32(header, 0);
    if ((magic & 0xfffffffe) != 0x377f0682 || u32(header, 8) != page_size_) return;
    const bool big_endian = (magic & 1) != 0;
    uint32_t s0 = 0, s1 = 0;
    auto sum = [&](std::string_view bytes) {
      for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        uint32_t a = u32(bytes, i), b = u32(bytes, i + 4);
        if (!big_endian) {
          a = __builtin_bswap32(a);
          b = __builtin_bswap32(b);
        }
        s0 += a + s1;
        s1 += b + s0;
      }
    };
    sum(std::string_view(header).substr(0, 24));
    if (s0 != u32(header, 24) || s1 != u32(header, 28)) return;
    const uint32_t salt1 = u32(header, 16), salt2 = u32(header, 20);
    std::unordered_map<uint32_t, uint64_t> pending;
    std::string frame(24 + page_size_, '\0');
    uint64_t at = 32;
    while (log_.read(frame.data(), static_cast<std::streamsize>(frame.size()))) {
      const std::string_view f(frame);
      if (u32(f, 8) != salt1 || u32(f, 12) != salt2) break;
      sum(f.substr(0, 8));
      sum(f.substr(24));
      if (s0 != u32(f, 16) || s1 != u32(f, 20)) break;
      const uint32_t page = u32(f, 0);
      if (page == 0) break;
      pending[page] = at + 24;
      if (const uint32_t pages_after = u32(f, 4); pages_after != 0) {
        for (const auto& [p, offset] : pending) frames_[p] = offset;
        pending.clear();
        page_count_ = pages_after;
      }
      at += frame.size();
    }
    // Frames of a page past the end of the committed database are not its pages.
    std::erase_if(frames_, [&](const auto& e) { return e.first > page_count_; });
  }

  mutable std::ifstream in_;
  mutable std::ifstream log_;
  uint32_t page_size_ = 0;
  uint32_t usable_ = 0;
  uint32_t page_count_ = 0;
  std::unordered_map<uint32_t, uint64_t> frames_;  // page -> offset of its data in the log
};

namespace {

// A b-tree page of a table whose header and cell pointers lie inside the page.
struct TablePage {
  std::string bytes;
  uint8_t type = 0;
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
  const uint32_t count = u16(p, start + 3);
  uint32_t content = u16(p, start + 5);
  if (content == 0) content = 65536;
  const uint32_t pointers = start + header;
  if (pointers + 2 * count > usable || content > usable) return std::nullopt;
  if (count > 0 && content < pointers + 2 * count) return std::nullopt;
  if (out.type == kTableInterior) {
    out.right = u32(p, start + 8);
    if (!file.is_page(out.right) || out.right == 1) return std::nullopt;
  }
  for (uint32_t i = 0; i < count; ++i) {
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

std::optional<std::string> payload(const PageFile& file, std::string_view p, const LeafCell& c) {
  std::string out(p.substr(c.local_at, c.local));
  uint32_t next = c.overflow;
  const uint32_t usable = file.usable();
  while (out.size() < c.size) {
    if (!file.is_page(next) || next == 1) return std::nullopt;
    auto page = file.page(next);
    if (!page) return std::nullopt;
    const size_t take = std::min<uint64_t>(usable - 4, c.size - out.size());
    out.append(*page, 4, take);
    next = u32(*page, 0);
  }
  return out;
}

// The leaves of the tree under `root`, its pages claimed; false when some page of it did not read.
bool walk(const PageFile& file, uint32_t root, std::vector<uint8_t>& claimed,
          std::vector<uint32_t>& leaves, int depth = 0) {
  if (depth > kMaxDepth || !file.is_page(root) || claimed[root]) return false;
  auto page = table_page(file, root);
  if (!page) return false;
  claimed[root] = 1;
  if (page->type == kTableLeaf) {
    leaves.push_back(root);
    return page->bad_cells == 0;
  }
  bool whole = page->bad_cells == 0;
  for (uint32_t at : page->cells) {
    const uint32_t child = u32(page->bytes, at);
    if (child == 1 || !walk(file, child, claimed, leaves, depth + 1)) whole = false;
  }
  return walk(file, page->right, claimed, leaves, depth + 1) && whole;
}

// The free pages: never a table's, whatever they still hold.
void claim_free(const PageFile& file, std::vector<uint8_t>& claimed) {
  auto first = file.page(1);
  if (!first) return;
  uint32_t trunk = u32(*first, 32);
  const uint32_t per_trunk = file.usable() / 4 - 2;
  for (uint32_t n = 0; n < file.page_count() && file.is_page(trunk) && !claimed[trunk]; ++n) {
    auto page = file.page(trunk);
    if (!page) return;
    claimed[trunk] = 1;
    const uint32_t leaves = std::min(u32(*page, 4), per_trunk);
    for (uint32_t i = 0; i < leaves; ++i) {
      const uint32_t leaf = u32(*page, 8 + 4 * i);
      if (file.is_page(leaf)) claimed[leaf] = 1;
    }
    trunk = u32(*page, 0);
  }
}

// The serial types of every cell of a leaf page; none when any cell does not read as a record
// whose header lies on the page.
std::optional<std::vector<std::vector<uint64_t>>> leaf_shapes(const PageFile& file,
                                                              const TablePage& page) {
  if (page.type != kTableLeaf || page.bad_cells > 0 || page.cells.empty()) return std::nullopt;
  std::vector<std::vector<uint64_t>> out;
  for (uint32_t at : page.cells) {
    auto cell = leaf_cell(file, page.bytes, at);
    if (!cell) return std::nullopt;
    auto types =
        record_types(std::string_view(page.bytes).substr(cell->local_at, cell->local), cell->size);
    if (!types) return std::nullopt;
    out.push_back(std::move(*types));
  }
  return out;
}

// Rows of the file's own schema: type, name, tbl_name, rootpage, sql.
const PageTableShape& schema_shape() {
  static const PageTableShape shape{"sqlite_schema",
                                    {{"type", PageColumn::Kind::Text, true, false, false},
                                     {"name", PageColumn::Kind::Text, true, false, false},
                                     {"tbl_name", PageColumn::Kind::Text, true, false, false},
                                     {"rootpage", PageColumn::Kind::Number, true, false, false},
                                     {"sql", PageColumn::Kind::Text, false, false, false}}};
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
int64_t leaf_rows(const PageFile& file, uint32_t n, const std::function<bool(int64_t)>& wanted,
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
    auto bytes = payload(file, page->bytes, *cell);
    auto values = bytes ? decode_record(*bytes) : std::nullopt;
    if (!values) {
      ++bad;
      continue;
    }
    each(cell->rowid, std::move(*values));
  }
  return bad;
}

// The shape of a table as the CREATE statement of its schema row declares it, read by SQLite in a
// private database of its own.
std::optional<PageTableShape> shape_from_sql(std::string_view name, const std::string& sql) {
  if (!upper_case(sql).starts_with("CREATE TABLE")) return std::nullopt;
  auto conn = Connection::open(":memory:");
  if (!conn) return std::nullopt;
  // One statement only: whatever follows it in the text is not run.
  auto st = conn->prepare(sql);
  if (!st || !st->step()) return std::nullopt;
  return page_table_shape(*conn, name);
}

}  // namespace

std::optional<PageTableShape> page_table_shape(Connection& conn, std::string_view table) {
  auto kind = conn.prepare("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?");
  if (!kind || !kind->bind_all({std::string(table)})) return std::nullopt;
  auto found = kind->step();
  if (!found || !*found) return std::nullopt;
  if (upper_case(kind->get_text(0)).find("WITHOUT ROWID") != std::string::npos) return std::nullopt;
  auto st = conn.prepare(
      "SELECT name, type, \"notnull\", dflt_value IS NOT NULL, pk FROM pragma_table_info(?)");
  if (!st || !st->bind_all({std::string(table)})) return std::nullopt;
  PageTableShape out{std::string(table), {}};
  int keys = 0;
  std::optional<size_t> integer_key;
  while (true) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    PageColumn c;
    c.name = st->get_text(0);
    c.kind = kind_of_type(st->get_text(1));
    c.not_null = st->get_int64(2) != 0;
    c.may_be_absent = !c.not_null || st->get_int64(3) != 0;
    if (st->get_int64(4) > 0) {
      ++keys;
      if (upper_case(st->get_text(1)) == "INTEGER") integer_key = out.columns.size();
    }
    out.columns.push_back(std::move(c));
  }
  if (out.columns.empty()) return std::nullopt;
  if (keys == 1 && integer_key) out.columns[*integer_key].rowid_alias = true;
  return out;
}

FoundRows::FoundRows(FoundRows&&) noexcept = default;
FoundRows& FoundRows::operator=(FoundRows&&) noexcept = default;
FoundRows::~FoundRows() = default;

std::optional<FoundRows> FoundRows::find(const std::filesystem::path& damaged,
                                         const std::vector<PageTableShape>& tables) {
  FoundRows out;
  out.file_ = PageFile::open(damaged);
  if (!out.file_) return std::nullopt;
  const PageFile& file = *out.file_;
  std::vector<uint8_t> claimed(static_cast<size_t>(file.page_count()) + 1, 0);
  claim_free(file, claimed);

  // The schema: its tree from the first page, and when that is not whole, the leaves that no
  // tree claims whose rows are all schema rows.
  std::vector<uint32_t> schema_leaves;
  const bool schema_whole = walk(file, 1, claimed, schema_leaves);
  if (!schema_whole) {
    for (uint32_t n = 2; n <= file.page_count(); ++n) {
      if (claimed[n]) continue;
      auto page = table_page(file, n);
      if (!page) continue;
      auto shapes = leaf_shapes(file, *page);
      if (!shapes || !std::all_of(shapes->begin(), shapes->end(), [](const auto& types) {
            return types.size() == 5 && fits(schema_shape(), types);
          })) {
        continue;
      }
      claimed[n] = 1;
      schema_leaves.push_back(n);
    }
  }
  std::map<std::string, SchemaRow, std::less<>> schema;
  for (uint32_t n : schema_leaves) {
    leaf_rows(
        file, n, [](int64_t) { return true; },
        [&](int64_t, std::vector<Value>&& values) {
          if (auto row = schema_row(values); row && row->type == "table") {
            ++out.schema_rows_;
            schema.try_emplace(row->name, std::move(*row));
          }
        });
  }

  std::vector<std::string> candidates;  // tables whose tree did not come whole
  for (const PageTableShape& wanted : tables) {
    Table t{wanted, {}};
    bool whole = false;
    if (auto it = schema.find(wanted.name); it != schema.end()) {
      if (auto declared = shape_from_sql(wanted.name, it->second.sql)) t.shape = *declared;
      if (it->second.root > 1 && it->second.root <= file.page_count()) {
        whole = walk(file, static_cast<uint32_t>(it->second.root), claimed, t.pages);
      }
    }
    t.whole = whole;
    if (!whole) candidates.push_back(wanted.name);
    out.tables_.emplace(wanted.name, std::move(t));
  }

  if (!candidates.empty()) {
    for (uint32_t n = 2; n <= file.page_count(); ++n) {
      if (claimed[n]) continue;
      auto page = table_page(file, n);
      if (!page) continue;
      auto shapes = leaf_shapes(file, *page);
      if (!shapes) continue;
      std::vector<std::string_view> fitting;
      for (const auto& name : candidates) {
        const PageTableShape& shape = out.tables_.find(name)->second.shape;
        if (std::all_of(shapes->begin(), shapes->end(),
                        [&](const auto& types) { return fits(shape, types); })) {
          fitting.push_back(name);
        }
      }
      if (fitting.size() > 1) {
        ++out.ambiguous_pages_;
      } else if (fitting.size() == 1) {
        ++out.orphan_pages_;
        out.tables_.find(fitting[0])->second.pages.push_back(n);
      }
    }
  }
  log::info(kPagesTarget,
            "Read the pages of {}: {} schema rows of tables, {} leaves found by their rows' shape, "
            "{} left out as fitting more than one table",
            damaged.string(), out.schema_rows_, out.orphan_pages_, out.ambiguous_pages_);
  return out;
}

std::vector<std::string> FoundRows::columns(std::string_view table) const {
  std::vector<std::string> out;
  if (auto it = tables_.find(table); it != tables_.end()) {
    for (const auto& c : it->second.shape.columns) out.push_back(c.name);
  }
  return out;
}

bool FoundRows::whole(std::string_view table) const {
  auto it = tables_.find(table);
  return it != tables_.end() && it->second.whole;
}

int64_t FoundRows::each_row(std::string_view table, const std::function<bool(int64_t)>& wanted,
                            const std::function<void(PageRow&&)>& each) const {
  auto it = tables_.find(table);
  if (it == tables_.end()) return 0;
  const PageTableShape& shape = it->second.shape;
  int64_t bad = 0;
  for (uint32_t n : it->second.pages) {
    bad += leaf_rows(*file_, n, wanted, [&](int64_t rowid, std::vector<Value>&& values) {
      if (values.size() > shape.columns.size()) {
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
