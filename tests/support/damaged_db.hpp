// Damage to a database file as a failing disk leaves it: the root page of one table (or index), a
// leaf, an interior page or the schema page overwritten, the file's header or every page of it,
// bytes of a page garbled, a cell pointer that points outside its page, a lost write of an
// interior page (its cells gone) or of a long row's last page, or a log beside the file whose
// checksums hold but whose commit names more pages than it has. Everything else in the file stays
// as it was. Those that return the file's bytes as damaged let a test check that the program keeps
// them untouched.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "support/db.hpp"

namespace kestrin::test {

inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void overwrite_bytes(const std::filesystem::path& file, int64_t offset, size_t count) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(std::string(count, '\xff').data(), static_cast<std::streamsize>(count));
  if (!f) throw std::runtime_error("could not damage " + file.string());
}

// An empty database file laid out as the backend's earlier versions laid out every file, in pages
// of 4 KiB (a new main database now takes pages of 16 KiB; a file that holds pages keeps them): in
// such pages a table of a few thousand rows stands three levels deep and a step of 10 kB spills
// over several pages. The migrations then make their tables in it.
inline void make_file_of_earlier_pages(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  auto conn = open_db(file);
  if (!conn.exec("PRAGMA page_size = 4096; PRAGMA journal_mode = WAL;")) {
    throw std::runtime_error("could not lay out " + file.string());
  }
}

// The page size and the page of the table's root, the log copied into the file first. Other
// connections may stay open on the file: a reader of another connection can keep the checkpoint
// from finishing, so it is tried again.
inline std::pair<int64_t, int64_t> page_size_and_root(const std::filesystem::path& file,
                                                      std::string_view table) {
  auto conn = open_db(file);
  bool copied = false;
  for (int attempt = 0; attempt < 20 && !copied; ++attempt) {
    auto ck = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE);");
    if (!ck || !ck->step().value_or(false)) throw std::runtime_error("checkpoint");
    copied = ck->get_int64(0) == 0;
  }
  if (!copied) throw std::runtime_error("the log could not be copied into " + file.string());
  auto st = conn.prepare(
      "SELECT (SELECT page_size FROM pragma_page_size()), rootpage "
      "FROM sqlite_schema WHERE name = ?");
  if (!st || !st->bind_all({std::string(table)}) || !st->step().value_or(false)) {
    throw std::runtime_error("no table " + std::string(table));
  }
  return {st->get_int64(0), st->get_int64(1)};
}

// A misdirected write: page `from` of the file written again at page `to`. Page 1 holds the
// file's header before its cells, so a copy of it lands as a page of its cells alone.
inline void copy_page(const std::filesystem::path& file, int64_t size, int64_t from, int64_t to) {
  std::string bytes =
      file_bytes(file).substr(static_cast<size_t>((from - 1) * size), static_cast<size_t>(size));
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp((to - 1) * size);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("could not write over page " + std::to_string(to));
}

// The root of `from` written again over the root of `to`, the log copied into the file first.
inline void copy_root_over(const std::filesystem::path& file, std::string_view from,
                           std::string_view to) {
  const auto [size, source] = page_size_and_root(file, from);
  copy_page(file, size, source, page_size_and_root(file, to).second);
}

// The log is copied into the file first, so that the page that statements read later is the
// damaged one. Other connections may stay open on the file.
inline std::string damage_table_page(const std::filesystem::path& file, std::string_view table) {
  const auto [page_size, root] = page_size_and_root(file, table);
  overwrite_bytes(file, (root - 1) * page_size, static_cast<size_t>(page_size));
  return file_bytes(file);
}

// A page in the middle of the table's rows, as a failing disk loses one of many: the root is
// followed down the middle child of each interior page to a leaf, which is overwritten. The
// table must span more than one page. Answers the file's bytes as damaged.
inline std::string damage_leaf_page(const std::filesystem::path& file, std::string_view table) {
  auto [page_size, page] = page_size_and_root(file, table);
  const std::string bytes = file_bytes(file);
  auto byte = [&](int64_t at) { return static_cast<unsigned char>(bytes.at(at)); };
  for (int depth = 0;; ++depth) {
    const int64_t base = (page - 1) * page_size;
    if (byte(base) == 0x0d) {
      if (depth == 0) throw std::runtime_error(std::string(table) + " fits on one page");
      break;
    }
    if (byte(base) != 0x05) throw std::runtime_error("not a table page");
    const int cells = byte(base + 3) << 8 | byte(base + 4);
    const int64_t pointer = base + 12 + 2 * (cells / 2);
    const int64_t cell = base + (byte(pointer) << 8 | byte(pointer + 1));
    page = static_cast<int64_t>(byte(cell)) << 24 | byte(cell + 1) << 16 | byte(cell + 2) << 8 |
           byte(cell + 3);
  }
  overwrite_bytes(file, (page - 1) * page_size, static_cast<size_t>(page_size));
  return file_bytes(file);
}

// An interior page below the root of a table three or more levels deep, as a failing disk loses
// one of them: the root's middle child. SQLite can then reach none of the leaves beneath it,
// though they read. Answers the file's bytes as damaged.
inline std::string damage_interior_page(const std::filesystem::path& file, std::string_view table) {
  const auto [page_size, root] = page_size_and_root(file, table);
  const std::string bytes = file_bytes(file);
  auto byte = [&](int64_t at) { return static_cast<unsigned char>(bytes.at(at)); };
  const int64_t base = (root - 1) * page_size;
  if (byte(base) != 0x05) throw std::runtime_error(std::string(table) + " has no interior root");
  const int cells = byte(base + 3) << 8 | byte(base + 4);
  const int64_t pointer = base + 12 + 2 * (cells / 2);
  const int64_t cell = base + (byte(pointer) << 8 | byte(pointer + 1));
  const int64_t page = static_cast<int64_t>(byte(cell)) << 24 | byte(cell + 1) << 16 |
                       byte(cell + 2) << 8 | byte(cell + 3);
  if (byte((page - 1) * page_size) != 0x05) {
    throw std::runtime_error(std::string(table) + " is only two levels deep");
  }
  overwrite_bytes(file, (page - 1) * page_size, static_cast<size_t>(page_size));
  return file_bytes(file);
}

// The page of the file's schema (a schema of more than one page) that holds `text`, such as a
// table's CREATE statement: with it, SQLite reads no table of the file at all. Answers the
// file's bytes as damaged.
inline std::string damage_schema_page_holding(const std::filesystem::path& file,
                                              std::string_view text) {
  // Any table names the page size; the log is copied into the file with it.
  const int64_t page_size =
      page_size_and_root(file, "sqlite_autoindex_kestrin_schema_migrations_1").first;
  const std::string bytes = file_bytes(file);
  if (static_cast<unsigned char>(bytes.at(100)) != 0x05) {
    throw std::runtime_error("the schema fits on one page");
  }
  for (int64_t base = page_size; base + page_size <= static_cast<int64_t>(bytes.size());
       base += page_size) {
    if (static_cast<unsigned char>(bytes[base]) != 0x0d) continue;
    if (std::string_view(bytes).substr(base, page_size).find(text) == std::string_view::npos) {
      continue;
    }
    overwrite_bytes(file, base, static_cast<size_t>(page_size));
    return file_bytes(file);
  }
  throw std::runtime_error("no page of the schema holds " + std::string(text));
}

inline std::string damage_header(const std::filesystem::path& file) {
  overwrite_bytes(file, 0, 100);
  return file_bytes(file);
}

// A leaf of the index `index` overwritten with a leaf page of the table `table`, as a write that
// went to the wrong page leaves it: every page still parses, so the start's check passes the
// file, and only a read through that index meets the damage. Both must span more than one page;
// the middle child of each interior page is followed down. Answers the file's bytes as damaged.
inline std::string damage_index_leaf_with_page_of(const std::filesystem::path& file,
                                                  std::string_view index, std::string_view table) {
  const int64_t page_size = page_size_and_root(file, index).first;
  std::string bytes = file_bytes(file);
  auto byte = [&](int64_t at) { return static_cast<unsigned char>(bytes.at(at)); };
  auto middle_leaf = [&](std::string_view name) {
    int64_t page = page_size_and_root(file, name).second;
    for (int depth = 0;; ++depth) {
      const int64_t base = (page - 1) * page_size;
      const unsigned char type = byte(base);
      if (type == 0x0d || type == 0x0a) {
        if (depth == 0) throw std::runtime_error(std::string(name) + " fits on one page");
        return page;
      }
      if (type != 0x05 && type != 0x02) throw std::runtime_error("not a b-tree page");
      const int cells = byte(base + 3) << 8 | byte(base + 4);
      const int64_t pointer = base + 12 + 2 * (cells / 2);
      const int64_t cell = base + (byte(pointer) << 8 | byte(pointer + 1));
      page = static_cast<int64_t>(byte(cell)) << 24 | byte(cell + 1) << 16 | byte(cell + 2) << 8 |
             byte(cell + 3);
    }
  };
  const int64_t from = middle_leaf(table);
  const int64_t to = middle_leaf(index);
  bytes.replace((to - 1) * page_size, page_size, bytes.substr((from - 1) * page_size, page_size));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return file_bytes(file);
}

// The pages of `table` of one kind ("leaf", "internal", "overflow") in the order of their paths
// in its tree, the log copied into the file first.
inline std::vector<int64_t> table_pages(const std::filesystem::path& file, std::string_view table,
                                        std::string_view kind) {
  page_size_and_root(file, table);
  auto conn = open_db(file);
  auto st = conn.prepare(
      "SELECT pageno FROM dbstat WHERE name = ? AND pagetype = ? ORDER BY path");
  if (!st || !st->bind_all({std::string(table), std::string(kind)})) {
    throw std::runtime_error("dbstat");
  }
  std::vector<int64_t> out;
  while (st->step().value_or(false)) out.push_back(st->get_int64(0));
  return out;
}

inline int64_t page_size_of(const std::filesystem::path& file) {
  const std::string header = file_bytes(file).substr(0, 100);
  const int64_t size = static_cast<unsigned char>(header.at(16)) << 8 |
                       static_cast<unsigned char>(header.at(17));
  return size == 1 ? 65536 : size;
}

// Bytes `from` to `to` (both in) of `page` XORed with `mask`, as a disk that returns another
// sector's bits leaves them. Answers the file's bytes as damaged.
inline std::string xor_page_bytes(const std::filesystem::path& file, int64_t page, size_t from,
                                  size_t to, unsigned char mask) {
  std::string bytes = file_bytes(file);
  const auto base = static_cast<size_t>((page - 1) * page_size_of(file));
  for (size_t i = from; i <= to; ++i) bytes.at(base + i) = static_cast<char>(bytes[base + i] ^ mask);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return bytes;
}

// The cell pointer `cell` of the leaf `page` pointed past the page's end; answers the rowid of the
// row it named.
inline int64_t break_cell_pointer(const std::filesystem::path& file, int64_t page, int cell) {
  std::string bytes = file_bytes(file);
  const auto base = static_cast<size_t>((page - 1) * page_size_of(file));
  auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes.at(base + at)); };
  if (byte(0) != 0x0d) throw std::runtime_error("not a table leaf");
  const size_t pointer = 8 + 2 * static_cast<size_t>(cell);
  size_t at = static_cast<size_t>(byte(pointer) << 8 | byte(pointer + 1));
  auto varint = [&]() {
    uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
      const unsigned char b = byte(at++);
      if (i == 8) return v << 8 | b;
      v = v << 7 | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  varint();  // the payload's size
  const auto rowid = static_cast<int64_t>(varint());
  bytes[base + pointer] = '\xff';
  bytes[base + pointer + 1] = '\xf0';
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return rowid;
}

// A page between the root and the leaves of `table` as a lost write of it leaves it: its cell
// count 0, its last child alone named. Answers the file's bytes as damaged.
inline std::string drop_cells_of_interior_page(const std::filesystem::path& file,
                                               std::string_view table) {
  const auto interiors = table_pages(file, table, "internal");
  if (interiors.size() < 2) throw std::runtime_error(std::string(table) + " is too shallow");
  std::string bytes = file_bytes(file);
  const auto base = static_cast<size_t>((interiors[1] - 1) * page_size_of(file));
  bytes.at(base + 3) = '\0';
  bytes.at(base + 4) = '\0';
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return bytes;
}

// A log beside `file` whose one frame, a copy of page 2, commits a database of `pages` pages: its
// checksums hold, whatever it claims. The log of another file, or a crafted one.
inline void write_crafted_log(const std::filesystem::path& file, uint32_t pages) {
  const std::string bytes = file_bytes(file);
  const auto size = static_cast<uint32_t>(page_size_of(file));
  uint32_t s0 = 0, s1 = 0;
  auto sum = [&](std::string_view data) {
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint32_t a = 0, b = 0;
      std::memcpy(&a, data.data() + i, 4);  // little-endian words: the log's magic says so
      std::memcpy(&b, data.data() + i + 4, 4);
      s0 += a + s1;
      s1 += b + s0;
    }
  };
  auto put = [](std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
  };
  std::string log;
  for (uint32_t v : {0x377f0682u, 3007000u, size, 0u, 0x1234u, 0x5678u}) put(log, v);
  sum(log);
  put(log, s0);
  put(log, s1);
  std::string frame;
  for (uint32_t v : {2u, pages, 0x1234u, 0x5678u}) put(frame, v);
  const std::string page = bytes.substr(size, size);
  sum(std::string_view(frame).substr(0, 8));
  sum(page);
  put(frame, s0);
  put(frame, s1);
  std::ofstream(file.string() + "-wal", std::ios::binary | std::ios::trunc) << log << frame << page;
}

// The last overflow page of a long row of `table`, the one that holds `text`, written as zeros, as
// a lost write of it leaves it: the chain of pages still ends where it did, so the start's check
// and SQLite read the row without an error, and the values on that page read as zero bytes.
// Answers the file's bytes as damaged.
inline std::string zero_last_overflow_page_holding(const std::filesystem::path& file,
                                                   std::string_view table, std::string_view text) {
  const auto pages = table_pages(file, table, "overflow");
  std::string bytes = file_bytes(file);
  const auto size = static_cast<size_t>(page_size_of(file));
  for (const int64_t page : pages) {
    const size_t base = static_cast<size_t>(page - 1) * size;
    const std::string_view body = std::string_view(bytes).substr(base, size);
    if (body.find(text) == std::string_view::npos) continue;
    if (body.substr(0, 4) != std::string_view("\0\0\0\0", 4)) {
      throw std::runtime_error("the page that holds the text is not the row's last");
    }
    bytes.replace(base, size, std::string(size, '\0'));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    return bytes;
  }
  throw std::runtime_error("no overflow page of " + std::string(table) + " holds the text");
}

// Every byte of the file overwritten, its log's too: nothing of it reads.
inline std::string damage_every_page(const std::filesystem::path& file) {
  if (!open_db(file).exec("PRAGMA wal_checkpoint(TRUNCATE);")) throw std::runtime_error("checkpoint");
  overwrite_bytes(file, 0, static_cast<size_t>(std::filesystem::file_size(file)));
  return file_bytes(file);
}

}  // namespace kestrin::test
