// DbError: the failures of the database layer itself (paths, opening connections, checking out
// of a pool, migrations). Failed statements are not DbErrors: they travel as SqlError and their
// callers put a context message in front.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrin::db {

struct DbError {
  // Declaration order is part of the contract: it is the order callers and logs rely on.
  enum class Kind { ConnectionError, MigrationError, PoolError, PathError };

  Kind kind = Kind::ConnectionError;
  std::string message;

  static DbError connection(std::string msg) { return {Kind::ConnectionError, std::move(msg)}; }
  static DbError migration(std::string msg) { return {Kind::MigrationError, std::move(msg)}; }
  static DbError pool(std::string msg) { return {Kind::PoolError, std::move(msg)}; }
  static DbError path(std::string msg) { return {Kind::PathError, std::move(msg)}; }

  // "Connection error: {}", "Migration error: {}", "Pool error: {}", "Path error: {}".
  std::string display() const;
  // The variant name and the message, e.g. PoolError("timed out waiting for connection").
  std::string debug() const;

  bool operator==(const DbError&) const = default;
};

std::string_view kind_name(DbError::Kind kind);

template <class T>
using DbResult = std::expected<T, DbError>;

}  // namespace kestrin::db
