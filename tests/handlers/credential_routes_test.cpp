/*
 * Exercises the routes that keep named secrets for a project or for a user, checking both the HTTP
 * answers and the record files on disk. Names are normalised on the way in, and listings return
 * names without values. Project routes depend on rows in the project table, so the fixture inserts
 * two before each test; user routes depend on the X-User-Id header instead. Several tests send bad
 * input in more than one respect at once, to fix which check answers first.
 */
#include <fstream>

#include "common/logging.hpp"
#include "credentials/file_store.hpp"
#include "credentials/scope.hpp"
#include "routes_fixture.hpp"

namespace kestrin::handlers {
namespace {

using kestrin::test::HeaderList;

class CredentialRoutes : public RoutesTest {
 protected:
  // The base setup comes first because add_project needs the running backend's database.
  void SetUp() override {
    RoutesTest::SetUp();
    for (std::string id : {"p1", "p2"}) add_project(id);
  }
  // Inserts the row straight into the table, which is all the credential routes need to accept the
  // id.
  void add_project(const std::string& id) {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->get()
                    .execute("INSERT INTO research_projects (id, name, created_at, updated_at) "
                             "VALUES (?, 'P', '2025-06-01 10:00:00', '2025-06-01 10:00:00')",
                             {id})
                    .has_value());
  }
  // Returns the raw body instead of parsed names, so callers also compare the order and the
  // absence of any other field.
  std::string names(std::string_view target, HeaderList headers = {}) {
    auto r = send("GET", target, {}, std::move(headers));
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  // Asks the store class itself for the path, so the tests do not repeat how file names are
  // formed.
  std::filesystem::path entry_file(std::string_view service, std::string_view account) const {
    return credentials::CredentialFileStore(keyring_file()).entry_path(service, account);
  }
};

// Follows one project's record from nothing, through adding and replacing, until its last name is
// removed.
TEST_F(CredentialRoutes, ProjectCredentialsAddListReplaceAndRemove) {
  log::CaptureSink sink;
  const std::string base = "/api/credentials/project/p1";
  EXPECT_EQ(names(base), R"({"secrets":[]})");

  struct Post {
    std::string name;
    std::string value;
    std::string answer;
  };
  // Names are trimmed, upper-cased, and have hyphens and blanks turned into underscores, so
  // "my-api key" becomes MY_API_KEY. "db-pass" therefore replaces DB_PASS, and five posts leave
  // four names. An empty value is accepted. The other values start with "v-" for the log check at
  // the end.
  const Post posts[] = {
      {"my-api key", "v-first-secret", R"({"name":"MY_API_KEY"})"},
      {"DB_PASS", "v-old-pass", R"({"name":"DB_PASS"})"},
      {"db-pass", "v-new-pass", R"({"name":"DB_PASS"})"},
      {"  z9 ", "", R"({"name":"Z9"})"},
      {"_private", "v-priv", R"({"name":"_PRIVATE"})"},
  };
  for (const Post& p : posts) {
    auto r = send("POST", base, nlohmann::json({{"name", p.name}, {"value", p.value}}).dump());
    EXPECT_EQ(r.status, 201) << p.name;
    EXPECT_EQ(r.body, p.answer);
  }
  // The names are listed in byte order, not in order of posting: the underscore comes after the
  // capital letters, so _PRIVATE is last.
  const std::string listed = names(base);
  EXPECT_EQ(
      listed,
      R"({"secrets":[{"name":"DB_PASS"},{"name":"MY_API_KEY"},{"name":"Z9"},{"name":"_PRIVATE"}]})");
  // The record is the project's, under its upper-cased account key.
  EXPECT_TRUE(std::filesystem::exists(
      entry_file(credentials::kProjectService, credentials::project_credential_scope("p1"))));

  // Deletion normalises the name as well, so "db-pass" removes DB_PASS. The second attempt fails
  // and quotes the name as it was sent.
  auto r = send("DELETE", base + "/db-pass");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  r = send("DELETE", base + "/db-pass");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Credential 'db-pass' not found"})");
  // Removing the last name removes the record's file too, not just its contents.
  for (std::string n : {"MY_API_KEY", "Z9", "_PRIVATE"}) {
    EXPECT_EQ(send("DELETE", base + "/" + n).status, 204);
  }
  EXPECT_EQ(names(base), R"({"secrets":[]})");
  EXPECT_FALSE(std::filesystem::exists(
      entry_file(credentials::kProjectService, credentials::project_credential_scope("p1"))));

  for (const auto& rec : sink.records()) {
    EXPECT_EQ(rec.message.find("v-"), std::string::npos) << rec.message;
  }
  EXPECT_TRUE(sink.contains("[project_credentials] Saved credential 'MY_API_KEY' for project p1",
                            "kestrin::handlers::project_credentials"));
}

TEST_F(CredentialRoutes, InvalidNamesAndBodies) {
  const std::string base = "/api/credentials/project/p1";
  // The literal with the two hex bytes is split because a hex escape takes every hex digit after
  // it, and the "be" of "ber" would be read as part of it. The bytes are one UTF-8 letter outside
  // ASCII, which is refused like the dot and the tab.
  for (std::string name : {"", "   ", "1KEY", "a.b",
                           "\xC3\xBC"
                           "ber",
                           "a\tb"}) {
    SCOPED_TRACE(name);
    auto r = send("POST", base, nlohmann::json({{"name", name}, {"value", "v"}}).dump());
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(parse(r)["error"],
              "Invalid credential name '" + name +
                  "'. Names may only contain letters, digits, underscores, hyphens, and spaces; "
                  "must not be empty; and must not start with a digit.");
  }
  // A name that could never have been stored is answered as not found, not as invalid, and the
  // message leaves the name out.
  auto r = send("DELETE", base + "/1KEY");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Credential not found"})");
  r = send("DELETE", base + "/a.b");
  EXPECT_EQ(r.body, R"({"error":"Credential not found"})");

  struct Body {
    std::string text;
    int status;
    std::string reason;
  };
  // A wrong shape gives 422 with the reason, and broken JSON gives 400. The one-element array
  // fails for its length, not for being an array.
  const Body bodies[] = {
      {R"({"name":"A"})", 422, "missing field `value`"},
      {R"({"name":"A","value":1})", 422, "field `value`: expected a string, found an integer"},
      {R"({"name":"A","name":"B","value":"v"})", 422, "duplicate field `name`"},
      {R"(["A"])", 422, "invalid length 1, expected struct CreateProjectCredentialRequest with 2"},
      {R"("A")", 422, "expected struct CreateProjectCredentialRequest"},
      {"{", 400, "Failed to parse the request body as JSON"},
  };
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.text);
    r = send("POST", base, b.text);
    EXPECT_EQ(r.status, b.status);
    EXPECT_NE(r.body.find(b.reason), std::string::npos) << r.body;
  }
  // The array form is a record too.
  r = send("POST", base, R"(["arr-key","v"])");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"name":"ARR_KEY"})");
}

// A record is kept only for a project of the project table; any other id, one that is not a
// single path segment included, is answered as an unknown project and nothing is stored.
TEST_F(CredentialRoutes, ProjectRoutesRefuseIdsOfNoProject) {
  // %2E%2E decodes to ".." and a%2Fb to "a/b". They are sent encoded so that they arrive as one
  // path segment.
  for (std::string id : {"ghost", "agentic-session-shared", "%2E%2E", "a%2Fb", "C:"}) {
    SCOPED_TRACE(id);
    const std::string base = "/api/credentials/project/" + id;
    // All three requests are sent, in this order, before the first answer is checked.
    for (auto r : {send("GET", base), send("POST", base, R"({"name":"A","value":"v"})"),
                   send("DELETE", base + "/A")}) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, R"({"error":"Project not found"})");
    }
  }
  // The body is judged before the project, as for every route that reads one.
  EXPECT_EQ(send("POST", "/api/credentials/project/ghost", "{").status, 400);
  // The store folder may be absent or empty; either way no record was written.
  const auto store = keyring_file().parent_path() / "credentials";
  EXPECT_FALSE(std::filesystem::exists(store) && !std::filesystem::is_empty(store));
}

TEST_F(CredentialRoutes, StoreFailuresAndUnreadableRecords) {
  // A file where the store folder belongs: every write fails.
  { std::ofstream(keyring_file().parent_path() / "credentials") << "x"; }
  auto r = send("POST", "/api/credentials/project/p1", R"({"name":"A","value":"v"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(parse(r)["error"].get<std::string>().starts_with(
      "Failed to save credential: Keyring error: Failed to create credential directory"))
      << r.body;
  // With the blocking file gone, the next store can create its folder.
  std::filesystem::remove(keyring_file().parent_path() / "credentials");

  // A record that exists but cannot be read lists as empty, and nothing can be deleted from it.
  ASSERT_EQ(send("POST", "/api/credentials/project/p2", R"({"name":"A","value":"v"})").status, 201);
  {
    // Opening the file for writing empties it first, and the temporary stream is closed at the end
    // of the statement, so the damaged record is on disk before the next request.
    std::ofstream(
        entry_file(credentials::kProjectService, credentials::project_credential_scope("p2")))
        << "not base64!";
  }
  EXPECT_EQ(names("/api/credentials/project/p2"), R"({"secrets":[]})");
  EXPECT_EQ(send("DELETE", "/api/credentials/project/p2/A").status, 404);
}

// Covers the same operations for a user, where the header alone decides whose record is used.
TEST_F(CredentialRoutes, UserSecretsBelongToTheClaimedUserId) {
  const std::string base = "/api/credentials/user";
  // Without a usable header every route answers 401, before looking at the name.
  const HeaderList unusable[] = {{}, {{"X-User-Id", ""}}, {{"X-User-Id", "\xC3\xA9t\xC3\xA9"}}};
  for (const HeaderList& h : unusable) {
    // "1KEY" is an invalid name that would give 422 by itself, so the 401 shows that the header is
    // checked first.
    for (auto r :
         {send("GET", base, {}, h), send("POST", base, R"({"name":"1KEY","value":"v"})", h),
          send("DELETE", base + "/1KEY", {}, h)}) {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, R"({"error":"X-User-Id header is required"})");
    }
  }
  // The body is read first: a refused body is refused even without the header.
  EXPECT_EQ(kestrin::test::request(port(), "POST", base, {}, "{}").status, 415);

  auto r = send("POST", base, R"({"name":"my-api key","value":"u-secret"})",
                {{"X-User-Id", "ab-12"}, {"X-Auth-Method", "workos"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"name":"MY_API_KEY"})");
  // These ids all reach one record: case, hyphens, blanks and underscores are folded as in names,
  // and a leading "user_" makes no difference. The differing X-Auth-Method has no effect either.
  for (std::string id : {"ab-12", "AB 12", "ab_12", "user_ab-12"}) {
    EXPECT_EQ(names(base, {{"X-User-Id", id}, {"X-Auth-Method", "other"}}),
              R"({"secrets":[{"name":"MY_API_KEY"}]})")
        << id;
  }
  // The prefix is matched with its case, so "USER_ab-12" names another user, whose list is empty.
  EXPECT_EQ(names(base, {{"X-User-Id", "USER_ab-12"}}), R"({"secrets":[]})");
  // A tab and a blank inside the id are usable: the answer is an empty list, not 401.
  EXPECT_EQ(names(base, {{"X-User-Id", "a\tb c"}}), R"({"secrets":[]})");

  // With a usable header the same name now reaches the name check and gets 422.
  r = send("POST", base, R"({"name":"1KEY","value":"v"})", {{"X-User-Id", "ab-12"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(parse(r)["error"].get<std::string>().starts_with("Invalid secret name '1KEY'."));
  r = send("DELETE", base + "/1KEY", {}, {{"X-User-Id", "ab-12"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Secret not found"})");
  EXPECT_EQ(send("DELETE", base + "/my-api-key", {}, {{"X-User-Id", "ab-12"}}).status, 204);
  r = send("DELETE", base + "/my-api-key", {}, {{"X-User-Id", "ab-12"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Secret 'my-api-key' not found"})");
  EXPECT_EQ(names(base, {{"X-User-Id", "ab-12"}}), R"({"secrets":[]})");
}

}  // namespace
}  // namespace kestrin::handlers
