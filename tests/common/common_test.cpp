#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/redact.hpp"
#include "common/stop.hpp"
#include "common/uuid.hpp"

namespace kestrin {

TEST(Uuid, IsVersion4LowerCaseAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_uuid_v4();
    ASSERT_TRUE(is_uuid_text(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(PathSafety, SingleSegment) {
  struct Case { std::string_view id; bool ok; };
  const Case cases[] = {
      {"abc", true},  {"a.b", true},  {"", false},     {".", false},  {"..", false},
      {"a/b", false}, {"a\\b", false}, {"C:", false},  {"C:x", false}, {"a\nb", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_single_path_segment(c.id), c.ok) << c.id;
}

TEST(PathSafety, ResolveInside) {
  std::filesystem::path base = "/data/p";
  struct Case { std::string_view rel; std::string out; };
  const Case good[] = {{"a.csv", "/data/p/a.csv"},
                       {"dir/a.csv", "/data/p/dir/a.csv"},
                       {"dir\\a.csv", "/data/p/dir/a.csv"},
                       {"./x//y/", "/data/p/x/y"}};
  for (const auto& c : good) {
    auto r = resolve_inside(base, c.rel);
    ASSERT_TRUE(r) << c.rel;
    EXPECT_EQ(r->string(), c.out);
  }
  const std::pair<std::string_view, PathSafetyError> bad[] = {
      {"", PathSafetyError::Empty},
      {"/etc/passwd", PathSafetyError::Absolute},
      {"\\\\server\\share", PathSafetyError::Absolute},
      {"C:\\Windows", PathSafetyError::DrivePrefix},
      {"c:x", PathSafetyError::DrivePrefix},
      {"../x", PathSafetyError::ParentTraversal},
      {"a\\..\\..\\x", PathSafetyError::ParentTraversal},
      {"a/b:stream", PathSafetyError::InvalidCharacter},
      {".", PathSafetyError::Empty},
  };
  for (const auto& [rel, err] : bad) {
    auto r = resolve_inside(base, rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error(), err) << rel;
  }
}

TEST(Redact, UrlUserInfoAndSecretFormatting) {
  EXPECT_EQ(redact_url("https://user:pw@host:8443/p?q=1"), "https://host:8443/p?q=1");
  EXPECT_EQ(redact_url("http://host/a@b"), "http://host/a@b");
  EXPECT_EQ(redact_url("https://host"), "https://host");
  EXPECT_EQ(fmt::format("token={}", Secret("abc")), "token=[REDACTED]");
}

TEST(Logging, CaptureSinkSeesRecordsWithTargets) {
  log::CaptureSink sink;
  log::info("kestrin::db", "opened {}", 3);
  log::debug("kestrin::db", "below the stderr level but still captured");
  EXPECT_TRUE(sink.contains("opened 3", "kestrin::db"));
  EXPECT_FALSE(sink.contains("opened 3", "kestrin::other"));
  EXPECT_EQ(sink.count("captured"), 1u);
}

TEST(Stop, SleepEndsEarlyOnStop) {
  std::stop_source src;
  std::thread t([&] { src.request_stop(); });
  EXPECT_FALSE(sleep_for(src.get_token(), std::chrono::hours(1)));
  t.join();
  EXPECT_TRUE(sleep_for(std::stop_token{}, std::chrono::milliseconds(1)));
}

}  // namespace kestrin
