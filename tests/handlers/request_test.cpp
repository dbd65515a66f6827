// The shared request decoding of the route handlers, on requests built in memory.
#include "handlers/request.hpp"

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>

namespace kestrin::handlers {
namespace {

// An empty content_type leaves the header out altogether instead of sending an empty one.
Request json_request(std::string body, std::string content_type = "application/json") {
  Request r;
  r.method = "POST";
  r.path = "/x";
  if (!content_type.empty()) r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

// Has one member for each way of reading: name must be present, count may be missing and stays
// empty, and flag falls back to false.
struct Record {
  std::string name;
  std::optional<int64_t> count;
  bool flag = false;
  void read(RecordFields& f) {
    f.required("name", name).optional("count", count).defaulted("flag", flag, false);
  }
};

TEST(JsonBody, DecodesARecordAndAcceptsEveryJsonContentType) {
  // The media type is matched without regard to case, its parameters are ignored, and a +json
  // suffix counts as JSON.
  for (std::string ct :
       {"application/json", "Application/JSON; charset=utf-8", "application/vnd.api+json"}) {
    // The member "other" is not read by Record and does not disturb the decoding.
    auto r = json_body<Record>(json_request(R"({"name":"a","count":3,"other":[1,1]})", ct));
    ASSERT_TRUE(r) << ct << ": " << r.error().body;
    EXPECT_EQ(r->name, "a");
    EXPECT_EQ(r->count, 3);
    EXPECT_FALSE(r->flag);
  }
}

TEST(JsonBody, RefusalsArePlainTextWithTheirStatus) {
  struct Case {
    std::string body, content_type;
    int status;
    std::string text;
  };
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  // The status tells how far decoding got: 415 for a missing or foreign content type, 400 for text
  // that is not one complete JSON value, 422 for valid JSON that does not fit the record. Text
  // after a complete object, as in the fourth case, is a 400.
  const Case cases[] = {
      {R"({"name":"a"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"name":"a"})", "text/json", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"name":)", "application/json", 400,
       "Failed to parse the request body as JSON: syntax error"},
      {R"({"name":"a"} x)", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"[1]", "application/json", 422, k422 + "expected an object, found an array"},
      {"{}", "application/json", 422, k422 + "missing field `name`"},
      {R"({"name":"a","name":"b"})", "application/json", 422, k422 + "duplicate field `name`"},
      {R"({"name":"a","count":1.5})", "application/json", 422, k422 + "field `count`: "},
  };
  for (const Case& c : cases) {
    // The content type is part of the trace because the first two cases share the same body.
    SCOPED_TRACE(c.body + " / " + c.content_type);
    auto r = json_body<Record>(json_request(c.body, c.content_type));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().headers.get("content-type"), "text/plain; charset=utf-8");
    // Compared as a prefix, since some of the expected texts stop where the parser's or the
    // field's own detail begins.
    EXPECT_TRUE(r.error().body.starts_with(c.text)) << r.error().body;
  }
}

TEST(JsonBody, AMemberTheRecordDoesNotReadMayBeRepeated) {
  auto r = json_body<Record>(json_request(R"({"name":"a","other":1,"other":2,"other":3})"));
  ASSERT_TRUE(r) << r.error().body;
  EXPECT_EQ(r->name, "a");
  // A repeated member the record reads is refused, optional ones too.
  r = json_body<Record>(json_request(R"({"name":"a","count":1,"count":2})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 422);
  EXPECT_EQ(r.error().body,
            "Failed to deserialize the JSON body into the target type: duplicate field `count`");
}

// A record that names itself in refusals and is also read from an array.
struct Pair {
  // Takes the place of "an object" in refusals: a string body gives "expected struct Pair, found a
  // string".
  static constexpr std::string_view body_name = "struct Pair";
  // Gives the array order: element 0 is read as name and element 1 as value. Record has no such
  // list, which is why it refuses the body [1] above.
  static constexpr std::array<std::string_view, 2> positional_fields{"name", "value"};
  std::string name, value;
  void read(RecordFields& f) { f.required("name", name).required("value", value); }
};

TEST(JsonBody, APositionalRecordIsReadFromAnArrayOfItsLength) {
  auto r = json_body<Pair>(json_request(R"(["n","v"])"));
  ASSERT_TRUE(r) << r.error().body;
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->value, "v");
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  // Too few and too many elements are worded differently. In ["n",1] the wrong type sits at index
  // 1, so the refusal names the field value, just as it would for an object.
  const std::pair<std::string, std::string> refused[] = {
      {R"(["n"])", "invalid length 1, expected struct Pair with 2 elements"},
      {"[]", "invalid length 0, expected struct Pair with 2 elements"},
      {R"(["n","v","w"])", "invalid length 3, expected fewer elements in array"},
      {R"(["n",1])", "field `value`: expected a string, found an integer"},
      {R"("n")", "expected struct Pair, found a string"},
      {"null", "expected struct Pair, found null"},
  };
  for (const auto& [body, reason] : refused) {
    auto bad = json_body<Pair>(json_request(body));
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().status, 422) << body;
    EXPECT_EQ(bad.error().body, k422 + reason) << body;
  }
}

TEST(JsonBody, ARouteThatReadsNoBodyCannotDecodeOne) {
  Request r = json_request(R"({"name":"a"})");
  // The body and content type are fine here. The fault lies in how the route was declared and not
  // in what the caller sent, so the answer is a 500 and not a 4xx.
  r.body_mode = http_server::BodyMode::None;
  auto decoded = json_body<Record>(r);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().status, 500);
}

TEST(CallerIdentity, ReadsTheThreeHeadersByTheirRules) {
  Request r;
  r.headers.add("x-user-id", "user 1 ");  // kept exactly, blanks included
  r.headers.add("X-User-Id", "second");   // the first counts
  r.headers.add("X-Auth-Method", "VEXORA_CLOUD");
  CallerIdentity id = caller_identity(r);
  EXPECT_EQ(id.user_id, "user 1 ");
  EXPECT_EQ(id.auth_method, "VEXORA_CLOUD");
  EXPECT_EQ(id.org_override, std::nullopt);
  EXPECT_TRUE(id.is_hosted_account());
  EXPECT_EQ(require_user_id(r), "user 1 ");

  Request odd;
  odd.headers.add("X-User-Id", "caf\xC3\xA9");  // not visible ASCII: reads as missing
  // The method is compared with its case: the same word in upper case made a hosted account above,
  // in lower case it does not.
  odd.headers.add("X-Auth-Method", "vexora_cloud");
  odd.headers.add("X-Workos-Org-Id", "org_1");
  id = caller_identity(odd);
  EXPECT_EQ(id.user_id, "");
  EXPECT_FALSE(id.is_hosted_account());
  EXPECT_EQ(id.org_override, "org_1");
  // A header that is present but unreadable is refused with the same error as a missing one, so it
  // cannot pass as an empty user id.
  EXPECT_EQ(require_user_id(odd).error(),
            ApiError::missing_identity("X-User-Id header is required"));
  // A request without headers is refused as well.
  EXPECT_FALSE(require_user_id(Request{}));
}

TEST(ApiError, EachKindHasItsStatusAndTheErrorBody) {
  const std::pair<ApiError, int> cases[] = {
      {ApiError::bad_input("m"), 400}, {ApiError::missing_identity("m"), 401},
      {ApiError::forbidden("m"), 403}, {ApiError::not_found("m"), 404},
      {ApiError::conflict("m"), 409},  {ApiError::internal("m"), 500},
      {ApiError::upstream("m"), 502},
  };
  // The message is the same throughout, so only the status may differ between kinds; body and
  // content type must not.
  for (const auto& [error, status] : cases) {
    Response r = error_response(error);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, R"({"error":"m"})");
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
  }
}

}  // namespace
}  // namespace kestrin::handlers
