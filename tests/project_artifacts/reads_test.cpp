// The read routes of one artifact through the real server: content and timeline by path, the
// latest output, one version's detail and the version list.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "handlers/artifact_answers.hpp"

namespace kestrin::test {
namespace {

// Checks the reply bodies of the read routes against complete literals, so field order, nulls and
// time format count as much as the values. The two snapshot constants serve both the latest-output
// answers, where they are the whole body, and the version details, where they sit under "output".
// The tests rely on the fixture's seeded artifacts and add rows first when they need another
// state. The last test needs no server: it hands stored note text straight to the parser behind
// the "notes" field.
constexpr std::string_view kEmptySnapshot =
    R"({"output_snapshot":null,"status":null,"summary":null,"notes":[],"content_type":null,)"
    R"("created_at":null})";
// oA3b, the newest run of A's current content.
constexpr std::string_view kA3Snapshot =
    R"({"output_snapshot":"{\"type\":\"text\"}","status":"success","summary":"Six charts",)"
    R"("notes":[{"type":"finding","text":"Up"},{"type":"methodology","text":"OLS"}],)"
    R"("content_type":"result_execute_python","created_at":"2026-03-02T11:00:00Z"})";

// Starts the server before each test body. That works here because no test changes the
// configuration; rows that a test adds afterwards must still show up in the answers, as the routes
// read the database on request.
class ArtifactReadsTest : public ProjectArtifactsTest {
 protected:
  void SetUp() override { start(); }
};

// The refusals show an order of checks: query string, then the shape of the path, then the
// artifact, then its content. An unknown project has no message of its own here, it ends as an
// artifact that was not found.
TEST_F(ArtifactReadsTest, ContentByPath) {
  // The prefix stops after "path=", so the row with the bare prefix sends an empty path, which is
  // a 404 and not a 400. The values are percent-encoded: "lib%2F..%2F..%2Fx.py" arrives as
  // lib/../../x.py, where the first ".." cancels lib and the second one leaves the folder.
  const std::string p1 = kP1 + "/content?path=";
  // Windows forms count as absolute too: a drive (C:\x.py), a share (\\server\share\x.py) and a
  // leading backslash are refused. A backslash inside a relative path is not refused, it just
  // matches no stored path.
  expect_answers(
      "GET",
      {
          {p1 + "analysis.py", 200, R"({"content":"print(3)\n"})"},
          {p1 + "lib%2Fabc.py", 200, R"({"content":"def helper():\n    return 2\n"})"},
          {p1 + "nullcode.py", 200, R"({"content":""})"},
          {p1 + "analysis.py&other=1", 200, R"({"content":"print(3)\n"})"},
          {"/api/research-projects/p2/artifacts/content?path=analysis.py", 200,
           R"({"content":"print('p2')\n"})"},
          // Exact text: the separator counts.
          {p1 + "lib%5Cabc.py", 404, R"({"error":"Artifact not found"})"},
          {p1, 404, R"({"error":"Artifact not found"})"},
          {"/api/research-projects/nope/artifacts/content?path=analysis.py", 404,
           R"({"error":"Artifact not found"})"},
          {p1 + "empty.py", 404, R"({"error":"File not found"})"},
          // Paths that leave the project folder never reach the database.
          {p1 + "..%2Fx.py", 400, R"({"error":"Invalid path"})"},
          {p1 + "lib%2F..%2F..%2Fx.py", 400, R"({"error":"Invalid path"})"},
          {p1 + "C%3A%5Cx.py", 400, R"({"error":"Invalid path"})"},
          {p1 + "%5C%5Cserver%5Cshare%5Cx.py", 400, R"({"error":"Invalid path"})"},
          {p1 + "%2Fabs.py", 400, R"({"error":"Invalid path"})"},
          {p1 + "%5Cabs.py", 400, R"({"error":"Invalid path"})"},
          {kP1 + "/content", 400, "Failed to deserialize query string: missing field `path`"},
          {p1 + "a.py&path=b.py", 400,
           "Failed to deserialize query string: duplicate field `path`"},
      });
}

TEST_F(ArtifactReadsTest, ContentOfAnEventWithoutItsContentRow) {
  // The event below names a content row that does not exist, which SQLite rejects while foreign
  // keys are enforced. The setting belongs to a connection and has to be switched off before the
  // insert.
  exec("PRAGMA foreign_keys = OFF");
  // C has no versions until now, so this event becomes its latest one and the route has to follow
  // its pointer to "gone".
  add_event("eC1", "C", 1, "gone", nullptr, "2026-01-15 00:00:00");
  auto reply = get(kP1 + "/content?path=empty.py");
  // A dangling pointer answers exactly like an artifact without versions, as "File not found" and
  // not as a server error.
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"File not found"})");
}

// An artifact without versions is known and gives an empty list, while an unknown path gives a
// 404. The same "../x.py" that the content route refuses with a 400 is an ordinary miss here.
TEST_F(ArtifactReadsTest, TimelineByPath) {
  const std::string p1 = kP1 + "/versions?path=";
  // Newest version first. The ids are those of the events (eA3), not of the content rows (cA3),
  // and the times are the events' own.
  expect_answers("GET", {
                            {p1 + "analysis.py", 200,
                             R"([{"id":"eA3","path":"analysis.py","session_id":null,"version":3,)"
                             R"("created_at":"2026-03-01T12:50:00Z"},)"
                             R"({"id":"eA2","path":"analysis.py","session_id":"s2","version":2,)"
                             R"("created_at":"2026-03-01T12:40:00Z"},)"
                             R"({"id":"eA1","path":"analysis.py","session_id":"s1","version":1,)"
                             R"("created_at":"2026-03-01T12:35:00Z"}])"},
                            {p1 + "empty.py", 200, "[]"},
                            // Only compared with stored paths, never used on disk.
                            {p1 + "..%2Fx.py", 404, R"({"error":"Artifact not found"})"},
                            {"/api/research-projects/nope/artifacts/versions?path=analysis.py", 404,
                             R"({"error":"Artifact not found"})"},
                            {kP1 + "/versions", 400,
                             "Failed to deserialize query string: missing field `path`"},
                        });
}

// Two choices are chained: the newest version decides the content, then the newest run of that
// content decides the output. An artifact whose current content has no run gives the empty
// snapshot with a 200, so a 404 is left for artifacts the project does not have.
TEST_F(ArtifactReadsTest, LatestOutputIsTheNewestRunOfTheCurrentContent) {
  expect_answers("GET", {
                            {kP1 + "/A/latest-output", 200, std::string(kA3Snapshot)},
                            // D's current content never ran, although its older one did.
                            {kP1 + "/D/latest-output", 200, std::string(kEmptySnapshot)},
                            {kP1 + "/C/latest-output", 200, std::string(kEmptySnapshot)},
                            // Archived artifacts answer like live ones.
                            {kP1 + "/B/latest-output", 200, std::string(kEmptySnapshot)},
                            {kP1 + "/E/latest-output", 404, R"({"error":"Artifact not found"})"},
                            {"/api/research-projects/nope/artifacts/A/latest-output", 404,
                             R"({"error":"Artifact not found"})"},
                        });
}

// The version segment is either the exact word "latest" or a number with an optional sign and
// leading zeros. Text that is no such number gets the same 404 as a number without a version, so a
// client sees no parse errors.
TEST_F(ArtifactReadsTest, VersionDetailByNumberOrLatest) {
  const std::string a = kP1 + "/A/versions/";
  // The time inside "output" is that of the run, 13:00, and not that of version 2, which was made
  // at 12:40.
  const std::string v2 =
      R"({"code":"print(2)\n","output":{"output_snapshot":null,"status":"success",)"
      R"("summary":null,"notes":[],"content_type":null,"created_at":"2026-03-01T13:00:00Z"}})";
  // The snapshot is nested unchanged, which ties this route to the same fields, in the same order,
  // as latest-output.
  const std::string v3 = R"({"code":"print(3)\n","output":)" + std::string(kA3Snapshot) + "}";
  const std::string v1 = R"({"code":"print(1)\n","output":)" + std::string(kEmptySnapshot) + "}";
  const std::string missing = R"({"error":"Version not found"})";
  // A bare "+" in a path segment stays a plus, unlike in a query string, so "+2" and "%2B2" mean
  // the same. 2147483648 and -2147483649 lie one step outside the 32-bit signed range and must not
  // wrap round to some other number. C exists without versions, so it fails on the version; E
  // fails on the artifact.
  expect_answers("GET", {
                            {a + "2", 200, v2},
                            {a + "+2", 200, v2},
                            {a + "%2B2", 200, v2},
                            {a + "002", 200, v2},
                            {a + "latest", 200, v3},
                            {a + "1", 200, v1},
                            {kP1 + "/F/versions/1", 200,
                             R"({"code":"","output":)" + std::string(kEmptySnapshot) + "}"},
                            {a + "4", 404, missing},
                            {a + "0", 404, missing},
                            {a + "-1", 404, missing},
                            {a + "-0", 404, missing},
                            {a + "abc", 404, missing},
                            {a + "1.5", 404, missing},
                            {a + "Latest", 404, missing},
                            {a + "2147483648", 404, missing},
                            {a + "-2147483649", 404, missing},
                            {a + "99999999999999999999", 404, missing},
                            {a + "+", 404, missing},
                            {a + "%202", 404, missing},
                            {a + "2%20", 404, missing},
                            {kP1 + "/C/versions/latest", 404, missing},
                            {kP1 + "/E/versions/1", 404, R"({"error":"Artifact not found"})"},
                            {"/api/research-projects/nope/artifacts/A/versions/1", 404,
                             R"({"error":"Artifact not found"})"},
                        });
}

// The status belongs to the content and not to the timeline entry, so two entries that share a
// content row must show the same one.
TEST_F(ArtifactReadsTest, VersionListCarriesEachContentsNewestRunStatus) {
  // v4 points at cA2 again: it shares cA2's runs.
  add_event("eA4", "A", 4, "cA2", nullptr, "2026-03-04 00:00:00", "revert");
  // Inserted last but dated 12:00, before oA2's successful run at 13:00. If insertion order
  // decided, versions 2 and 4 would both show "error".
  add_output({"oA2b", "cA2", "error", "2026-03-01 12:00:00"});  // older than oA2
  auto reply = get(kP1 + "/A/versions");
  EXPECT_EQ(reply.status, 200);
  // eA1 shows null because its content cA1 has no run; the runs of later versions do not count for
  // it.
  EXPECT_EQ(reply.body,
            R"([{"id":"eA4","artifact_id":"A","version":4,"change_type":"revert",)"
            R"("session_id":null,"step_id":null,"created_at":"2026-03-04T00:00:00Z",)"
            R"("last_run_status":"success"},)"
            R"({"id":"eA3","artifact_id":"A","version":3,"change_type":"agent_generated",)"
            R"("session_id":null,"step_id":null,"created_at":"2026-03-01T12:50:00Z",)"
            R"("last_run_status":"success"},)"
            R"({"id":"eA2","artifact_id":"A","version":2,"change_type":"agent_generated",)"
            R"("session_id":"s2","step_id":null,"created_at":"2026-03-01T12:40:00Z",)"
            R"("last_run_status":"success"},)"
            R"({"id":"eA1","artifact_id":"A","version":1,"change_type":"agent_generated",)"
            R"("session_id":"s1","step_id":null,"created_at":"2026-03-01T12:35:00Z",)"
            R"("last_run_status":null}])");
  expect_answers("GET", {
                            {kP1 + "/C/versions", 200, "[]"},
                            {kP1 + "/E/versions", 404, R"({"error":"Artifact not found"})"},
                        });
}

// The parser has no way to report an error: text it refuses gives the same empty list as NULL or
// "[]".
TEST(NotesJson, WholeListOrNothing) {
  using handlers::artifact_answers::NoteContent;
  using handlers::artifact_answers::parse_notes_json;
  struct Case {
    std::optional<std::string> text;
    std::vector<NoteContent> notes;
  };
  // The members are in the order type, text, which is also the order of the two-element array
  // form.
  const std::vector<NoteContent> two = {{"finding", "a"}, {"methodology", "b"}};
  // A note may be an object with its keys in any order or an array of exactly two strings. Unknown
  // keys are skipped, even repeated ones, but a repeated "type" or "text" refuses the text. One
  // bad note discards the good ones before it: a valid finding followed by a methodology without
  // text gives nothing.
  const Case cases[] = {
      {std::nullopt, {}},
      {R"( [{"type":"finding","text":"a"},["methodology","b"]] )", two},
      {R"([{"text":"a","type":"finding","extra":{"k":1,"k":2}},{"type":"methodology",)"
       R"("text":"b","n":1,"n":2}])",
       two},
      {"[]", {}},
      {R"([{"type":"finding","text":"a"},{"type":"methodology"}])", {}},
      {R"([{"type":"finding","text":1}])", {}},
      {R"([{"type":"finding","text":"a","type":"other"}])", {}},
      {R"([{"type":"finding","text":"a","text":"b"}])", {}},
      {R"([["finding","a","b"]])", {}},
      {R"([["finding"]])", {}},
      {R"([{"type":"finding","text":"a"}] x)", {}},
      {R"({"type":"finding","text":"a"})", {}},
      {"not json", {}},
      {R"(["finding"])", {}},
  };
  for (const Case& c : cases) {
    // NULL has no text to show, so a marker names that case in a failure message.
    SCOPED_TRACE(c.text.value_or("<NULL>"));
    EXPECT_EQ(parse_notes_json(c.text), c.notes);
  }
}

}  // namespace
}  // namespace kestrin::test
