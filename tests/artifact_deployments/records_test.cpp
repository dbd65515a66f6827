// The deployment records on the backend's own global database: the reservation's form and
// exclusivity, finalising and releasing only one's own reservation, the reads, and the removal
// of a stale record.
#include "handlers/artifact_deployments/records.hpp"

#include <fmt/chrono.h>

#include <chrono>

#include "db/query.hpp"
#include "fixture.hpp"
#include "handlers/artifact_deployments/record_routes.hpp"

namespace kestrin::test {

std::string utc_text_from_now(int64_t seconds) {
  auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
           std::chrono::seconds(seconds);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", t);
}

namespace {

namespace ad = handlers::artifact_deployments;

class RecordsTest : public DeploymentsTest {
 protected:
  // Moves the pooled connection out to the caller, who keeps it in a local for as long as
  // conn.get() is used. The check is an EXPECT because an ASSERT cannot return from a function
  // that yields a value.
  db::PooledConnection pooled() {
    auto c = state().global_pool.get();
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
};

TEST_F(RecordsTest, AReservationIsExclusivePerArtifactAndHasTheMarkerForm) {
  auto conn = pooled();
  const auto first = ad::new_reservation("a1");
  ASSERT_OK(ad::insert_artifact_deployment(conn.get(), first));

  // 19 characters of prefix, colon included, plus 36 for a hyphenated UUID make 55.
  EXPECT_EQ(first.app_id.size(), 55u);
  EXPECT_TRUE(first.app_id.starts_with("__pending_deploy__:"));
  // The marker's tail is generated apart from the row's own id, so neither can stand in for the
  // other.
  EXPECT_NE(first.app_id.substr(19), first.id);
  // record() joins app id, platform, host and slug, version and creation time with bars and writes
  // SQL nulls as <NULL>. A reservation has the platform "pending" and none of the three optional
  // values.
  EXPECT_EQ(record("a1"), first.app_id + "|pending|<NULL>|<NULL>|<NULL>|" +
                              db::format_timestamp(first.created_at));

  // This reservation carries a marker of its own, so the clash comes from the artifact id. The
  // error must be recognisable as a unique violation, and the first row must stay as it was.
  auto second = ad::insert_artifact_deployment(conn.get(), ad::new_reservation("a1"));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(db::is_unique_violation(second.error()));
  EXPECT_TRUE(record("a1").starts_with(first.app_id + "|pending|"));

  // Another artifact reserves side by side.
  ASSERT_OK(ad::insert_artifact_deployment(conn.get(), ad::new_reservation("a2")));
}

TEST_F(RecordsTest, FinaliseAndReleaseActOnlyOnTheirOwnReservation) {
  auto conn = pooled();
  const auto mine = ad::new_reservation("a1");
  ASSERT_OK(ad::insert_artifact_deployment(conn.get(), mine));

  // A stranger's marker changes nothing, under either statement.
  const auto other = ad::new_reservation("a1").app_id;
  // No matching row is a success with a count of 0, not an error, so a caller has to look at the
  // count to learn that its reservation is gone.
  auto none = ad::finalize_artifact_deployment(conn.get(), "a1", other, "app-x", "vexora_cloud",
                                               std::nullopt, std::nullopt, 1);
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  ad::release_reservation(conn.get(), "a1", other);
  EXPECT_TRUE(record("a1").starts_with(mine.app_id));

  // Plants old values so that the finalise below has to write its empty host and slug as NULL
  // instead of leaving the columns alone.
  exec("UPDATE artifact_deployment SET host = 'old', slug = 'old' WHERE artifact_id = 'a1'");
  auto done = ad::finalize_artifact_deployment(conn.get(), "a1", mine.app_id, "app-1",
                                               "vexora_cloud", std::nullopt, std::nullopt, 4);
  ASSERT_OK(done);
  EXPECT_EQ(*done, 1);
  // Finalising rewrites the reserved row in place: the creation time is still that of the
  // reservation.
  EXPECT_EQ(record("a1"),
            "app-1|vexora_cloud|<NULL>|<NULL>|4|" + db::format_timestamp(mine.created_at));

  // A finalised record survives both releases and a second finalise.
  ad::release_reservation(conn.get(), "a1", mine.app_id);
  // This release is given no marker, so the row itself has to show that it is still pending; app-1
  // is not.
  ad::release_pending_deployment(conn.get(), "a1");
  // The old marker no longer matches, because the first finalise replaced it with app-1.
  auto again = ad::finalize_artifact_deployment(conn.get(), "a1", mine.app_id, "app-2",
                                                "vexora_cloud", std::nullopt, std::nullopt, 5);
  ASSERT_OK(again);
  EXPECT_EQ(*again, 0);
  EXPECT_TRUE(record("a1").starts_with("app-1|"));

  // A released reservation leaves nothing for a late finalise.
  const auto released = ad::new_reservation("a2");
  ASSERT_OK(ad::insert_artifact_deployment(conn.get(), released));
  ad::release_pending_deployment(conn.get(), "a2");
  EXPECT_EQ(record("a2"), "");
  // Finalising updates and never inserts, so a deployment that lost its reservation cannot bring
  // the record back.
  auto late = ad::finalize_artifact_deployment(conn.get(), "a2", released.app_id, "app-3",
                                               "vexora_cloud", std::nullopt, std::nullopt, 1);
  ASSERT_OK(late);
  EXPECT_EQ(*late, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_deployment"), 1);
}

TEST_F(RecordsTest, ReadsTouchAndDeleteByAppId) {
  auto conn = pooled();
  add_project("p1", "team-1");
  add_project("p2");
  auto row =
      ad::new_artifact_deployment("a1", "slug-1", "flarn_enterprise", "fx.example", "slug-1", 2);
  ASSERT_OK(ad::insert_artifact_deployment(conn.get(), row));
  // A row the copy migration wrote: 32 hex digits, no version, another time form.
  exec(
      "INSERT INTO artifact_deployment (id, artifact_id, app_id, platform, created_at, "
      "updated_at) VALUES ('0123456789abcdef0123456789abcdef', 'a2', 'app-2', 'vexora_cloud', "
      "'2026-01-02T03:04:05.250Z', '2026-01-02 03:04')");

  auto loaded = ad::load_artifact_deployment(conn.get(), "a1");
  ASSERT_OK(loaded);
  ASSERT_TRUE(loaded->has_value());
  // The whole row is compared, so its timestamps must survive being written as text and read back.
  EXPECT_EQ(**loaded, row);
  auto copied = ad::load_artifact_deployment(conn.get(), "a2");
  ASSERT_OK(copied);
  ASSERT_TRUE(copied->has_value());
  EXPECT_EQ((*copied)->version_number, std::nullopt);
  // The form with T, fraction and Z is read as the same moment; formatting drops the .250.
  EXPECT_EQ(db::format_utc_timestamp((*copied)->created_at), "2026-01-02T03:04:05Z");
  auto missing = ad::load_artifact_deployment(conn.get(), "nope");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());

  auto app_id = ad::select_artifact_deployment_app_id(conn.get(), "a2");
  ASSERT_OK(app_id);
  EXPECT_EQ(*app_id, std::optional<std::string>("app-2"));

  // An empty id list is a valid question with an empty answer, not a failed statement.
  auto none = ad::list_artifact_deployments_for_artifacts(conn.get(), {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // The unknown id zz simply adds no row, so two ids give one record.
  auto some = ad::list_artifact_deployments_for_artifacts(conn.get(), {"a2", "zz"});
  ASSERT_OK(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].app_id, "app-2");

  auto touched = ad::touch_artifact_deployment(conn.get(), "app-2", 7);
  ASSERT_OK(touched);
  EXPECT_EQ(*touched, 1);
  // Only the version changes here, from NULL to 7; the creation time keeps its original text, down
  // to the milliseconds. The update time is not part of record().
  EXPECT_EQ(record("a2"), "app-2|vexora_cloud|<NULL>|<NULL>|7|2026-01-02T03:04:05.250Z");

  // The app id of a1's row equals its slug, and the returned 1 is the number of rows deleted.
  auto deleted = ad::delete_artifact_deployment_by_app_id(conn.get(), "slug-1");
  ASSERT_OK(deleted);
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(record("a1"), "");

  auto team = ad::load_research_project_team_id(conn.get(), "p1");
  auto no_team = ad::load_research_project_team_id(conn.get(), "p2");
  auto no_project = ad::load_research_project_team_id(conn.get(), "p3");
  ASSERT_OK(team);
  ASSERT_OK(no_team);
  ASSERT_OK(no_project);
  // The outer optional says whether the project exists, the inner one whether it has a team. So p1
  // gives "team-1", p2 a present outer value with an empty inner one, and p3 no value at all.
  EXPECT_EQ(*team, std::optional<std::optional<std::string>>(std::optional<std::string>("team-1")));
  EXPECT_EQ(*no_team, std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_EQ(*no_project, std::nullopt);
}

// The test is a case-sensitive prefix match that includes the colon; what follows the colon may be
// empty.
TEST_F(RecordsTest, TheReservationTestNeedsTheWholeMarker) {
  EXPECT_TRUE(ad::is_pending_app_id("__pending_deploy__:x"));
  EXPECT_TRUE(ad::is_pending_app_id("__pending_deploy__:"));
  EXPECT_FALSE(ad::is_pending_app_id("__pending_deploy__"));
  EXPECT_FALSE(ad::is_pending_app_id("__PENDING_DEPLOY__:x"));
  EXPECT_FALSE(ad::is_pending_app_id("app"));
}

TEST_F(RecordsTest, AStaleRecordGoesOnlyWhenUnlistedAndAMinuteOld) {
  struct Case {
    // Seconds before now; a negative age puts the record in the future, and such a record must be
    // kept.
    int64_t age_seconds;
    bool still_listed;
    bool removed;
  };
  // The stored time has whole seconds and the check runs a moment after the write, so a record
  // just under a minute old can be a minute old when it is checked: the young case keeps a margin.
  const Case cases[] = {
      {50, false, false},  {60, false, true},    {3600, false, true},
      {3600, true, false}, {-120, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own artifact, a1 to a5, since an artifact can hold only one record.
    const std::string artifact = "a" + std::to_string(++n);
    add_deployment(artifact, "app-" + artifact, "vexora_cloud", utc_text_from_now(-c.age_seconds));
    auto conn = pooled();
    auto row = ad::load_artifact_deployment(conn.get(), artifact);
    ASSERT_OK(row);
    auto removed = ad::remove_stale_artifact_deployment(state(), artifact, **row, c.still_listed);
    ASSERT_OK(removed);
    // The limit is inclusive: 60 seconds is old enough and 50 is not. Being listed keeps a record
    // of any age, as the 3600-second pair shows.
    EXPECT_EQ(*removed, c.removed) << c.age_seconds;
    // The returned flag and the table must agree, so a removal cannot be reported without having
    // happened.
    EXPECT_EQ(record(artifact).empty(), c.removed) << c.age_seconds;
    if (c.removed) {
      // Gone meanwhile still counts as removed.
      auto twice = ad::remove_stale_artifact_deployment(state(), artifact, **row, false);
      ASSERT_OK(twice);
      EXPECT_TRUE(*twice);
    }
  }
}

}  // namespace
}  // namespace kestrin::test
