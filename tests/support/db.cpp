/*
 * Opens the file by its database URI and sets the lock wait before handing the connection over;
 * either failure throws.
 */
#include "support/db.hpp"

#include <stdexcept>

#include "db/paths.hpp"

namespace kestrin::test {

db::Connection open_db(const std::filesystem::path& file) {
  auto conn = db::Connection::open(db::db_uri(file));
  if (!conn)
    throw std::runtime_error("cannot open " + file.string() + ": " + conn.error().display());
  if (auto r = conn->exec("PRAGMA busy_timeout = 5000;"); !r) {
    throw std::runtime_error("cannot set busy_timeout on " + file.string() + ": " +
                             r.error().display());
  }
  // `*conn` is an lvalue, so without the move the return would ask for a copy.
  return std::move(*conn);
}

}  // namespace kestrin::test
