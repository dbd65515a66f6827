/*
 * Exercises the connection pool, the per-project pool registry, the database paths, the error
 * texts and the raw-row helpers against real SQLite files in temporary folders. Most pool tests
 * start from `fast()`, change the one or two settings they depend on, then check connections out
 * and compare `state()` with what should remain. A connection returns to its pool when its handle
 * is destroyed, so inner scopes and `reset()` decide when a release happens. The app data path is
 * shared by the whole process, so tests that depend on it set it first. Each `TempDir` is declared
 * before the pools that use it and is therefore destroyed after them.
 */
#include "db/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "db/error.hpp"
#include "db/paths.hpp"
#include "db/raw_rows.hpp"
#include "db/registry.hpp"
#include "support/assert_ok.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::db {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Short times let time-outs and idle closing happen within a test: a connection idle for 50ms is
// due for closing, and maintenance looks every 20ms. The lifetime of 10s is long by comparison, so
// age does not close connections unless a test lowers it.
PoolSettings fast(size_t max_size) {
  PoolSettings s;
  s.max_size = max_size;
  s.connection_timeout = 200ms;
  s.idle_timeout = 50ms;
  s.max_lifetime = 10s;
  s.maintenance_interval = 20ms;
  s.open_retry_delay = 10ms;
  return s;
}

int64_t pragma_value(Connection& c, std::string_view name) {
  auto st = c.prepare(std::string("PRAGMA ") + std::string(name));
  EXPECT_TRUE(st && st->step().value_or(false));
  return st ? st->get_int64(0) : -1;
}

int64_t busy_timeout(Connection& c) { return pragma_value(c, "busy_timeout"); }

TEST(DbError, DisplayAndDebugTexts) {
  const std::pair<DbError, std::string> cases[] = {
      {DbError::connection("x"), "Connection error: x"},
      {DbError::migration("m"), "Migration error: m"},
      {DbError::pool("timed out waiting"), "Pool error: timed out waiting"},
      {DbError::path(""), "Path error: "},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
  // Quotes inside the message come out escaped in the debug form, while `display()` prints the
  // message as it is.
  EXPECT_EQ(DbError::pool("a \"b\"").debug(), R"(PoolError("a \"b\""))");
  EXPECT_LT(static_cast<int>(DbError::Kind::ConnectionError),
            static_cast<int>(DbError::Kind::PathError));
}

TEST(DbPaths, FormedUnderAppDataAndRefuseBadIds) {
  // An empty path counts as not initialized. It is set explicitly because an earlier test in the
  // same process may have left a real one.
  set_app_data_path("");
  EXPECT_EQ(global_db_path().error(), DbError::path("APP_DATA_PATH not initialized"));
  EXPECT_EQ(project_db_path("p1").error(), DbError::path("APP_DATA_PATH not initialized"));

  TempDir dir;
  set_app_data_path(dir.path().string());
  EXPECT_EQ(*global_db_path(), dir.path() / "databases" / "vexora_studio.db");
  EXPECT_EQ(*project_db_path("p1"), dir.path() / "databases" / "projects" / "p1" / "project.db");
  // As a folder name, an empty id or "." would mean the projects folder itself and ".." its
  // parent. Separators would add levels, and "C:x" names a drive on Windows.
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "C:x"}) {
    auto r = project_db_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, DbError::Kind::PathError);
  }
  // '%', '?' and '#' in a folder name cannot change which file SQLite opens.
  EXPECT_EQ(db_uri("/a%b/c?d#e/x.db"), "file:/a%25b/c%3Fd%23e/x.db");
}

TEST(DbPaths, OddCharactersInAppDataOpenTheRightFile) {
  TempDir dir;
  // In a URI, '?' would begin the query, '#' the fragment, and "%20" would decode to a space. The
  // test does not create this folder itself, so finding the file under it also shows that the
  // needed folders were made.
  auto odd = dir.path() / "we?ird#na%20me";
  set_app_data_path(odd.string());
  auto pools = init_global_pool(fast(1));
  ASSERT_OK(pools);
  auto conn = pools->first.get();
  ASSERT_OK(conn);
  ASSERT_TRUE((*conn)->exec("CREATE TABLE t (x)"));
  EXPECT_TRUE(std::filesystem::exists(odd / "databases" / "vexora_studio.db"));
}

TEST(DbPool, OpensLazilyReusesAndSetsPragmas) {
  TempDir dir;
  auto settings = fast(2);
  // Maintenance must not close the idle connection while this test looks at it, however long
  // a loaded machine takes between the release and the next check-out.
  settings.idle_timeout = 600s;
  auto pool = DbPool::build(db_uri(dir / "a.db"), settings);
  ASSERT_TRUE(pool);
  // Building the pool opens nothing; the first check-out does.
  EXPECT_EQ(pool->state().connections, 0u);
  sqlite3* first = nullptr;
  {
    auto c = pool->get();
    ASSERT_OK(c);
    // The raw handle is kept only to compare addresses after the release, not to be used.
    first = (*c)->raw();
    // SQLite keeps these three settings per connection and not in the database file, so they have
    // to be applied on every open.
    EXPECT_EQ(busy_timeout(**c), 5000);
    EXPECT_EQ(pragma_value(**c, "foreign_keys"), 1);
    EXPECT_EQ(pragma_value(**c, "synchronous"), 1);  // NORMAL
  }
  EXPECT_EQ(pool->state().connections, 1u);
  EXPECT_EQ(pool->state().idle, 1u);
  auto again = pool->get();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->raw(), first);
}

TEST(DbPool, CheckOutTimesOutWhenAllInUse) {
  TempDir dir;
  auto pool = DbPool::build(db_uri(dir / "a.db"), fast(1));
  auto held = pool->get();
  ASSERT_TRUE(held);
  // The clock starts after the first check-out, so the time to open the file does not count
  // towards the 200ms.
  auto start = std::chrono::steady_clock::now();
  auto second = pool->get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), DbError::pool("timed out waiting for connection"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(DbPool, WaiterGetsConnectionReleasedByOtherThread) {
  TempDir dir;
  auto settings = fast(1);
  // The maintenance thread sleeps for its whole interval here, so a release that woke it instead
  // of the waiter would leave the waiter asleep until its own time-out.
  settings.connection_timeout = 120s;
  settings.maintenance_interval = 600s;
  auto pool = DbPool::build(db_uri(dir / "a.db"), settings);
  // The optional lets the other thread give the connection back with `reset()` while the variable
  // itself stays in scope here.
  std::optional<PooledConnection> held(*pool->get());
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held.reset();
  });
  auto start = std::chrono::steady_clock::now();
  auto c = pool->get();
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the fatal assertion: that one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  releaser.join();
  ASSERT_OK(c);
  EXPECT_EQ(pool->state().connections, 1u);
  // The bound is half of the 120s time-out, which leaves room for a slow machine but still catches
  // a waiter that slept until its time-out.
  EXPECT_LT(waited, 60s) << "the waiter was not woken by the release";
}

TEST(DbPool, ConcurrentUseNeverExceedsMaxSize) {
  TempDir dir;
  auto settings = fast(3);
  settings.connection_timeout = 10s;
  auto pool = DbPool::build(db_uri(dir / "a.db"), settings);
  std::atomic<int> in_use{0}, peak{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto c = pool->get();
        if (!c) {
          ++failures;
          continue;
        }
        int now = ++in_use;
        int p = peak.load();
        // A failed exchange reloads `p`, so the loop ends once the peak is at least `now`. With
        // `now` 3 and `p` 1, if another thread stores 2 first, the exchange fails, `p` becomes 2
        // and the next try stores 3.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        (void)(*c)->exec("SELECT 1");
        // Counted down before `c` is destroyed. The other way round, another thread could take the
        // released connection first and push the count above 3 though the pool kept its limit.
        --in_use;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peak, 3);
  EXPECT_LE(pool->state().connections, 3u);
}

TEST(DbPool, MaintenanceClosesIdleAndNewConnectionGetsPragmasAgain) {
  TempDir dir;
  auto pool = DbPool::build(db_uri(dir / "a.db"), fast(2));
  {
    auto c = pool->get();
    ASSERT_TRUE(c);
  }
  // Maintenance may already have closed it on a slow machine; it must be gone in the end.
  EXPECT_LE(pool->state().connections, 1u);
  // Polls rather than sleeping for a fixed time: it normally ends soon after the 50ms idle time,
  // and the deadline only stops a failing run from hanging.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pool->state().connections > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pool->state().connections, 0u);
  auto c = pool->get();
  ASSERT_TRUE(c);
  EXPECT_EQ(busy_timeout(**c), 5000);
}

TEST(DbPool, MaintenanceNeverClosesConnectionsInUse) {
  TempDir dir;
  auto settings = fast(1);
  settings.max_lifetime = 1ms;
  auto pool = DbPool::build(db_uri(dir / "a.db"), settings);
  auto c = pool->get();
  ASSERT_TRUE(c);
  // Long enough for several maintenance rounds at 20ms, with the connection far past its 1ms
  // lifetime in each.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pool->state().connections, 1u);
  EXPECT_TRUE((*c)->exec("SELECT 1"));
}

// Refuses every connection after it has been opened, so that no check-out can succeed. The count
// is atomic so that it holds on whichever thread the pool opens connections.
class FailingCustomizer final : public ConnectionCustomizer {
 public:
  SqlResult<void> on_acquire(Connection&) override {
    ++calls;
    return std::unexpected(SqlError{SQLITE_ERROR, "pragma refused"});
  }
  std::string debug() const override { return "FailingCustomizer"; }
  std::atomic<int> calls{0};
};

TEST(DbPool, FailedOpenIsRecordedInTimeoutText) {
  TempDir dir;
  auto customizer = std::make_shared<FailingCustomizer>();
  auto settings = fast(1);
  // Room for a retry even when the first open is slow on a loaded machine.
  settings.connection_timeout = 1s;
  auto pool = DbPool::build(db_uri(dir / "a.db"), settings, customizer);
  // The sink has to exist before the check-out, whose failed opens write the messages it looks
  // for.
  log::CaptureSink sink;
  auto c = pool->get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), DbError::pool("timed out waiting for connection: pragma refused"));
  EXPECT_GE(customizer->calls, 2);  // retried while waiting
  // A connection refused by the customizer does not keep a place in the pool.
  EXPECT_EQ(pool->state().connections, 0u);
  EXPECT_TRUE(sink.contains("pragma refused", "kestrin::db"));

  // A file that cannot be created: the open error itself is reported.
  auto bad = DbPool::build(db_uri(dir / "missing-dir" / "a.db"), fast(1));
  // SQLite creates a missing file but not its missing folder, so every open fails here.
  auto b = bad->get();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, DbError::Kind::PoolError);
  EXPECT_TRUE(b.error().message.starts_with("timed out waiting for connection: unable to open"))
      << b.error().display();
}

// Breaks the first connection it sees: every later statement on it is interrupted.
class BreakFirstCustomizer final : public ConnectionCustomizer {
 public:
  SqlResult<void> on_acquire(Connection& conn) override {
    if (opened++ == 0) {
      // SQLite calls the handler after each virtual machine instruction, and a non-zero result
      // interrupts the statement. Since `on_acquire` still reports success, the pool accepts the
      // connection and the fault shows only when a statement runs.
      sqlite3_progress_handler(
          conn.raw(), 1, [](void*) { return 1; }, nullptr);
    }
    return {};
  }
  void on_release(Connection&) override { ++released; }
  std::string debug() const override { return "BreakFirstCustomizer"; }
  std::atomic<int> opened{0}, released{0};
};

TEST(DbPool, ConnectionFailingTheCheckOutTestIsReplaced) {
  TempDir dir;
  auto customizer = std::make_shared<BreakFirstCustomizer>();
  auto pool = DbPool::build(db_uri(dir / "a.db"), fast(1), customizer);
  { ASSERT_TRUE(pool->get()); }
  auto c = pool->get();
  ASSERT_OK(c);
  // Two opens are the broken connection and its replacement. With a maximum of 1, the broken one
  // had to give up its place first, or this check-out would have timed out.
  EXPECT_EQ(customizer->opened, 2);
  EXPECT_TRUE((*c)->exec("SELECT 1"));
  // Only the broken connection has been released; the replacement is still held by `c`.
  EXPECT_EQ(customizer->released, 1);
  EXPECT_EQ(pool->state().connections, 1u);
}

TEST(DbPool, CheckedOutConnectionOutlivesDroppedPool) {
  TempDir dir;
  std::optional<PooledConnection> c;
  {
    auto pool = DbPool::build(db_uri(dir / "a.db"), fast(1));
    c.emplace(*pool->get());
  }
  EXPECT_TRUE((*c)->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  c.reset();  // goes back to a pool nobody else holds; must not crash or leak a thread
}

TEST(ProjectPools, RegistryReusesBuildsOnceAndRemoves) {
  TempDir dir;
  set_app_data_path(dir.path().string());
  auto pools = init_global_pool(fast(3), fast(1));
  ASSERT_TRUE(pools);
  const auto& registry = pools->second;
  log::CaptureSink sink;
  {
    auto c = get_project_pool(registry, "p1");
    ASSERT_OK(c);
    // A project without a database gets an empty file: its tables are not there.
    auto q = (*c)->execute("SELECT * FROM component_metadata");
    ASSERT_FALSE(q);
    EXPECT_NE(q.error().message.find("no such table"), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "databases/projects/p1/project.db"));
  { ASSERT_TRUE(get_project_pool(registry, "p1")); }
  // Still one message after two check-outs: the second found the pool already in the registry.
  EXPECT_EQ(sink.count("Creating project database pool for p1"), 1u);
  EXPECT_EQ(registry.size(), 1u);

  remove_project_pool(registry, "never-used");
  EXPECT_EQ(sink.count("Removed database pool"), 0u);
  remove_project_pool(registry, "p1");
  EXPECT_TRUE(sink.contains("Removed database pool for project: p1"));
  EXPECT_EQ(registry.size(), 0u);
  { ASSERT_TRUE(get_project_pool(registry, "p1")); }
  // The sink keeps earlier messages, so 2 means exactly one more build after the removal.
  EXPECT_EQ(sink.count("Creating project database pool for p1"), 2u);

  auto bad = get_project_pool(registry, "../escape");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, DbError::Kind::PathError);
  // The refused id left no entry; the one counted is the rebuilt pool of p1.
  EXPECT_EQ(registry.size(), 1u);
}

TEST(ProjectPools, SecondUserTimesOutWhileFirstHoldsTheOnlyConnection) {
  TempDir dir;
  set_app_data_path(dir.path().string());
  ProjectPoolRegistry registry(fast(1));
  auto first = get_project_pool(registry, "p1");
  ASSERT_TRUE(first);
  auto second = get_project_pool(registry, "p1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "Pool error: timed out waiting for connection");
  // The registry lock is not held while waiting: another project is served meanwhile.
  std::thread other([&] { EXPECT_TRUE(get_project_pool(registry, "p2")); });
  auto third = get_project_pool(registry, "p1");
  // The thread uses `registry` by reference, so it must end before the registry is destroyed.
  other.join();
  EXPECT_FALSE(third);
}

TEST(ProjectPools, NothingCreatedWithoutAppData) {
  set_app_data_path("");
  EXPECT_EQ(init_global_pool().error(), DbError::path("APP_DATA_PATH not initialized"));
  ProjectPoolRegistry registry;
  EXPECT_EQ(get_project_pool(registry, "p1").error(),
            DbError::path("APP_DATA_PATH not initialized"));
  // The path error comes before anything is registered, so a failed call leaves no empty entry
  // behind.
  EXPECT_EQ(registry.size(), 0u);
}

TEST(RawRows, NameAndCountRowsAndMissingColumn) {
  TempDir dir;
  auto conn = Connection::open(db_uri(dir / "a.db"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(execute_raw_sql(*conn, "CREATE TABLE t (name TEXT, n INTEGER)"));
  EXPECT_EQ(*execute_raw_sql(*conn, "INSERT INTO t VALUES ('b', 1), ('a', 2)"), 2);
  // The parameter is bound as text, but SQLite applies the INTEGER column's affinity to it and
  // compares with the number 1. Both rows match, and ordering by `n` puts b (1) before a (2).
  auto names =
      load_name_rows(*conn, "SELECT name FROM t WHERE n >= ? ORDER BY n", std::string("1"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "a"}));
  auto counts = load_count_rows(*conn, "SELECT COUNT(*) AS cnt FROM t");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<int32_t>{2}));
  // The statement itself is valid; it fails because the value is looked up by the column name
  // `name`, not by position.
  auto missing = load_name_rows(*conn, "SELECT n FROM t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Column `name` was not present in query");
  auto dup = execute_raw_sql(*conn, "ALTER TABLE t ADD COLUMN n INTEGER");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().display().find("duplicate column name"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::db
