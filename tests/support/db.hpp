// open_db: a connection to a database file for tests, set up as the backend sets up its own
// connections (foreign keys on, a 5 s busy_timeout), so that a test's own connection waits for
// a lock held by a pooled connection or a migration instead of failing at once with "database
// is locked". Throws when the file cannot be opened, which fails the test.
#pragma once

#include <filesystem>

#include "db/sqlite.hpp"

namespace kestrin::test {

db::Connection open_db(const std::filesystem::path& file);

}  // namespace kestrin::test
