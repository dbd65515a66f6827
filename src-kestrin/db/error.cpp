#include "db/error.hpp"

#include <fmt/format.h>

namespace kestrin::db {

std::string_view kind_name(DbError::Kind kind) {
  switch (kind) {
    case DbError::Kind::ConnectionError:
      return "ConnectionError";
    case DbError::Kind::MigrationError:
      return "MigrationError";
    case DbError::Kind::PoolError:
      return "PoolError";
    case DbError::Kind::PathError:
      return "PathError";
  }
  return "?";
}

std::string DbError::display() const {
  switch (kind) {
    case Kind::ConnectionError:
      return "Connection error: " + message;
    case Kind::MigrationError:
      return "Migration error: " + message;
    case Kind::PoolError:
      return "Pool error: " + message;
    case Kind::PathError:
      return "Path error: " + message;
  }
  return message;
}

std::string DbError::debug() const {
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return fmt::format("{}(\"{}\")", kind_name(kind), escaped);
}

}  // namespace kestrin::db
