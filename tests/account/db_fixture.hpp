// A migrated global database in a temp folder, with a connection and a small reader of rows as
// text, for the tests of the account rows and the team sync.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::account::test {

using Rows = std::vector<std::vector<std::string>>;

// Every row of `sql` with each column as text ("NULL" for NULL).
Rows read_rows(db::Connection& conn, const std::string& sql);

class MigratedDb {
 public:
  MigratedDb();
  db::Connection& conn() { return conn_; }
  const std::filesystem::path& file() const { return file_; }
  // Every row of `sql` with each column as text ("NULL" for NULL).
  Rows rows(const std::string& sql);
  void exec(const std::string& sql);

 private:
  kestrin::test::TempDir dir_{"account"};
  std::filesystem::path file_;
  db::Connection conn_;
};

}  // namespace kestrin::account::test
