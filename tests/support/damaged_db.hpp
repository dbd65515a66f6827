// Damage to a database file as a failing disk leaves it: the root page of one table (or index)
// overwritten, or the file's header. Everything else in the file stays as it was. Each returns the
// file's bytes as damaged, for a test to check that the program keeps them untouched.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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

// Every byte of the file overwritten, its log's too: nothing of it reads.
inline std::string damage_every_page(const std::filesystem::path& file) {
  if (!open_db(file).exec("PRAGMA wal_checkpoint(TRUNCATE);")) throw std::runtime_error("checkpoint");
  overwrite_bytes(file, 0, static_cast<size_t>(std::filesystem::file_size(file)));
  return file_bytes(file);
}

}  // namespace kestrin::test
