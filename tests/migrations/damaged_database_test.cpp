#include <gtest/gtest.h>

#include <filesystem>

#include "common/logging.hpp"
#include "db/damage.hpp"
#include "migrations/startup.hpp"
#include "migrations/support.hpp"
#include "support/damaged_db.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

// Damage that the check before the migrations did not read (here it had no time for the pages)
// is met by the migrations themselves: the file is kept aside as found, and the migrations run
// again on a new one.
TEST(DamagedGlobalDatabase, DamageTheMigrationsMeetIsKeptAsideAndANewDatabaseIsMade) {
  test::TempDir dir;
  const fs::path file = dir / "databases" / "vexora_studio.db";
  ASSERT_OK(db::run_global_migrations(file));
  const std::string damaged =
      test::damage_table_page(file, "sqlite_autoindex_kestrin_schema_migrations_1");

  log::CaptureSink sink;
  ASSERT_OK(db::run_global_migrations(file, {std::chrono::milliseconds(0)}));

  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(file.parent_path() / "damaged")) {
    if (e.path().extension() == ".db") kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::file_bytes(kept[0]), damaged);
  EXPECT_TRUE(sink.contains(db::damaged_at_start_text(file, kept[0]), "kestrin::db"));
  auto conn = test::open_db(file);
  EXPECT_EQ(test::one(conn, "SELECT COUNT(*) FROM kestrin_schema_migrations"), "28");
}

}  // namespace
}  // namespace kestrin
