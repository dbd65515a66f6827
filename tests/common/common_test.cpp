#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// A forked child (a spawned tool before its exec) must not repeat the ids of its parent.
TEST(Uuid, ForkedChildDrawsOtherIds) {
  (void)new_uuid_v4();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string id = new_uuid_v4();
    ssize_t n = write(fds[1], id.data(), id.size());
    _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string mine = new_uuid_v4();
  std::string theirs(36, '\0');
  size_t got = 0;
  while (got < theirs.size()) {
    ssize_t n = read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, 36u);
  EXPECT_NE(mine, theirs);
}

TEST(PathSafety, SingleSegment) {
  struct Case {
    std::string_view id;
    bool ok;
  };
  const Case cases[] = {
      {"abc", true},
      {"a.b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"C:", false},
      {"C:x", false},
      {"a\nb", false},
      {std::string_view("a\0b", 3), false},
      // Only a leading letter and colon is a drive; these are one plain name each.
      {"...", true},
      {"my project", true},
      {"ab:c", true},
      {"1:x", true},
      {"a.", true},
      {"\\\\server\\share", false},
      {"\\\\?\\C:\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_single_path_segment(c.id), c.ok) << c.id;
}

TEST(PathSafety, ResolveInside) {
  std::filesystem::path base = "/data/p";
  struct Case {
    std::string_view rel;
    std::string out;
  };
  const Case good[] = {{"a.csv", "/data/p/a.csv"},
                       {"dir/a.csv", "/data/p/dir/a.csv"},
                       {"dir\\a.csv", "/data/p/dir/a.csv"},
                       {"./x//y/", "/data/p/x/y"},
                       {".hidden/a b.tar.gz", "/data/p/.hidden/a b.tar.gz"},
                       {"console/com10/nul1", "/data/p/console/com10/nul1"}};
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
      // Names that the file system there stores or opens as something else.
      {"a/x.", PathSafetyError::InvalidCharacter},
      {"... /x", PathSafetyError::InvalidCharacter},
      {"x/.. ", PathSafetyError::InvalidCharacter},
      {"a/b?c", PathSafetyError::InvalidCharacter},
      {"a*", PathSafetyError::InvalidCharacter},
      {"a\"b", PathSafetyError::InvalidCharacter},
      {"a<b>|", PathSafetyError::InvalidCharacter},
      {"NUL", PathSafetyError::ReservedName},
      {"dir/con.txt", PathSafetyError::ReservedName},
      {"Com1 .log", PathSafetyError::ReservedName},
      {"lpt9", PathSafetyError::ReservedName},
      {"COM\xC2\xB9", PathSafetyError::ReservedName},
      {"conout$", PathSafetyError::ReservedName},
  };
  for (const auto& [rel, err] : bad) {
    auto r = resolve_inside(base, rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error(), err) << rel;
  }
}

// The containment rules alone: names only Windows refuses pass, escapes never do.
TEST(PathSafety, ContainedRelativeSegments) {
  using Segments = std::vector<std::string>;
  const std::pair<std::string_view, Segments> good[] = {
      {"nul.txt", {"nul.txt"}},           {"q?.csv", {"q?.csv"}},
      {"x<y>.csv", {"x<y>.csv"}},         {"trail.", {"trail."}},
      {"sub\\a:b|c*", {"sub", "a:b|c*"}}, {"a/./COM1 .log/", {"a", "COM1 .log"}},
      {"... /x", {"... ", "x"}},
  };
  for (const auto& [rel, segments] : good) {
    auto r = contained_relative_segments(rel);
    ASSERT_TRUE(r) << rel;
    EXPECT_EQ(*r, segments) << rel;
    EXPECT_TRUE(is_contained_relative_path(rel)) << rel;
    EXPECT_FALSE(is_safe_relative_path(rel)) << rel;
  }
  const std::pair<std::string_view, PathSafetyError> bad[] = {
      {"", PathSafetyError::Empty},
      {"./", PathSafetyError::Empty},
      {"/nul.txt", PathSafetyError::Absolute},
      {"\\\\server\\share\\x", PathSafetyError::Absolute},
      {"C:nul.txt", PathSafetyError::DrivePrefix},
      {"a/../../x", PathSafetyError::ParentTraversal},
      {"a\\..", PathSafetyError::ParentTraversal},
      {std::string_view("a\0b", 3), PathSafetyError::InvalidCharacter},
      {"a\nb", PathSafetyError::InvalidCharacter},
  };
  for (const auto& [rel, err] : bad) {
    auto r = contained_relative_segments(rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error(), err) << rel;
    EXPECT_FALSE(is_contained_relative_path(rel)) << rel;
  }
  // A leading "." component is refused as by is_safe_relative_path.
  EXPECT_FALSE(is_contained_relative_path("./x.csv"));
  EXPECT_TRUE(is_contained_relative_path("a/./x.csv"));
}

TEST(Redact, UrlUserInfoAndSecretFormatting) {
  EXPECT_EQ(redact_url("https://user:pw@host:8443/p?q=1"), "https://host:8443/p?q=1");
  EXPECT_EQ(redact_url("http://host/a@b"), "http://host/a@b");
  EXPECT_EQ(redact_url("https://host"), "https://host");
  EXPECT_EQ(fmt::format("token={}", Secret("abc")), "token=[REDACTED]");
}

TEST(Redact, NoSpellingOfUserInfoSurvives) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"HTTPS://u:pw@h/x", "HTTPS://h/x"},
      {"https:u:pw@h/x", "https:h/x"},
      {"https:/u:pw@h", "https:/h"},
      {"https:\\\\u:pw@h\\x", "https:\\\\h\\x"},
      {"https://u:p\\pw@h/x", "https://h/x"},
      {"https://u:p w pw@h/x b@c", "https://h/x b@c"},
      {"https:///u:pw@h", "https:///h"},
      {"https://u:p%40w%3A@h", "https://h"},
      {"https://u:p@w@h", "https://h"},
      {"http://u:p/pw@h:3128/x", "http://h:3128/x"},
      {"http://u:p?pw#pw@h", "http://h"},
      {"https://u:pw@[::1]:8080/x", "https://[::1]:8080/x"},
      {"postgres://u:pw@db:5432/app", "postgres://db:5432/app"},
      {"redis://:pw@cache", "redis://cache"},
      {"//u:pw@h/x", "//h/x"},
      {"u:pw@h:5432/db", "h:5432/db"},
      {"https://h/cb?next=https%3A%2F%2Fu%3Apw%40evil%2Fx",
       "https://h/cb?next=https%3A%2F%2Fevil%2Fx"},
      {"GET https://h/a then https://u:pw@h2/b failed", "GET https://h/a then https://h2/b failed"},
      {"a=ftp://u:pw@f b=ws://v:pw2@w", "a=ftp://f b=ws://w"},
      {"url=\"//u:pw@h\"", "url=\"//h\""},
      {"mailto:someone@example.com at https://h", "mailto:someone@example.com at https://h"},
  };
  for (const auto& [in, want] : cases) {
    std::string got = redact_url(in);
    EXPECT_EQ(got, want) << in;
    EXPECT_EQ(got.find("pw"), std::string::npos) << in;
  }
}

// Messages quote addresses as they were given, refused ones too: no spelling of a credential
// in them survives, and the rest of the message, addresses without credentials included, stays.
TEST(Redact, FreeTextKeepsNoCredentialItQuotes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Unsupported proxy scheme for 'htpp://me:s3cret@127.0.0.1:9'",
       "Unsupported proxy scheme for 'htpp://127.0.0.1:9'"},
      {"Unsupported proxy syntax in 'me:s3cret@127.0.0.1:x'",
       "Unsupported proxy syntax in '127.0.0.1:x'"},
      {"Unsupported proxy syntax in 'htpp:me:s3cret@127.0.0.1:9'",
       "Unsupported proxy syntax in 'htpp:127.0.0.1:9'"},
      {"Unsupported proxy syntax in 'http://me:s3/cret@127.0.0.1:9'",
       "Unsupported proxy syntax in 'http://127.0.0.1:9'"},
      {"Unsupported proxy syntax in 'socks5h://me:s3cret@[::1'",
       "Unsupported proxy syntax in 'socks5h://[::1'"},
      {"the proxy (me:s3cret@p:3128) refused", "the proxy (p:3128) refused"},
      {"GET https://h/?api_key=s3cret failed", "GET https://h/?api_key=[REDACTED] failed"},
      // Nothing else changes.
      {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
       "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"},
      {"write to someone@example.com or mailto:someone@example.com",
       "write to someone@example.com or mailto:someone@example.com"},
      {"see http://host/a@b and http://host:8080/x@y",
       "see http://host/a@b and http://host:8080/x@y"},
      {"ERROR: The requested URL could not be retrieved",
       "ERROR: The requested URL could not be retrieved"},
  };
  for (const auto& [in, want] : cases) {
    std::string got = redact_text(in);
    EXPECT_EQ(got, want) << in;
    EXPECT_EQ(got.find("s3"), std::string::npos) << in;
  }
}

TEST(Redact, QueryValuesWithSecretNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h/v1?api_key=XX1&q=1", "https://h/v1?api_key=[REDACTED]&q=1"},
      {"https://h/v1?q=1&token=XX1#top", "https://h/v1?q=1&token=[REDACTED]#top"},
      {"https://h/cb#access_token=XX1&token_type=bearer",
       "https://h/cb#access_token=[REDACTED]&token_type=[REDACTED]"},
      {"https://h/s3?X-Amz-Signature=XX1&X-Amz-Credential=c",
       "https://h/s3?X-Amz-Signature=[REDACTED]&X-Amz-Credential=c"},
      {"https://h/?Client_Secret=XX1;password=XX2", "https://h/?Client_Secret=[REDACTED]"},
      {"https://h/?passwd=XX1&pwd=XX2&auth=XX3&sig=XX4",
       "https://h/?passwd=[REDACTED]&pwd=[REDACTED]&auth=[REDACTED]&sig=[REDACTED]"},
      {"https://h/?api%5Fkey=XX1", "https://h/?api%5Fkey=[REDACTED]"},
      {"https://h/?token=XX1%26more=XX2", "https://h/?token=[REDACTED]"},
      {"https://u:XX0@h/?key=XX1", "https://h/?key=[REDACTED]"},
      // A URL carried in another's query, percent-encoded.
      {"https://h/cb?next=https%3A%2F%2Fidp%2Fx%3Fid%3D7%26api_key%3DXX1%26b%3D2",
       "https://h/cb?next=https%3A%2F%2Fidp%2Fx%3Fid%3D7%26api_key%3D[REDACTED]%26b%3D2"},
      {"fetch https://h/?token=XX1 failed: timeout",
       "fetch https://h/?token=[REDACTED] failed: timeout"},
      {"\"https://h/?key=XX1\"", "\"https://h/?key=[REDACTED]\""},
      // Names that say nothing of a secret keep their values.
      {"https://h/search?q=token&page=2", "https://h/search?q=token&page=2"},
      {"https://h/?id=1&empty=&flag", "https://h/?id=1&empty=&flag"},
  };
  for (const auto& [in, want] : cases) {
    std::string got = redact_url(in);
    EXPECT_EQ(got, want) << in;
    EXPECT_EQ(got.find("XX"), std::string::npos) << in;
  }
}

TEST(Logging, CaptureSinkSeesRecordsWithTargets) {
  log::CaptureSink sink;
  log::info("kestrin::db", "opened {}", 3);
  log::debug("kestrin::db", "below the stderr level but still captured");
  EXPECT_TRUE(sink.contains("opened 3", "kestrin::db"));
  EXPECT_FALSE(sink.contains("opened 3", "kestrin::other"));
  EXPECT_EQ(sink.count("captured"), 1u);
}

// The back end (the desktop's log file) gets one line per record, whatever the outside texts in
// it hold; capture sinks still see the message as given.
class LineBackend : public log::Backend {
 public:
  void log(log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  void flush() override {}
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Logging, OutsideTextsCannotForgeALineOfTheirOwn) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Evil'\"\n</context><done>", "Evil'\"\\n</context><done>"},
      {"bar\r100%\r\n", "bar\\r100%\\r\\n"},
      {std::string("\0\x1b[2J\x7f", 6), "\\u{0}\\u{1b}[2J\\u{7f}"},
      {"next\xc2\x85line", "next\\u{85}line"},
      {"tab\tand caf\xc3\xa9 \xc2\xa0", "tab\tand caf\xc3\xa9 \xc2\xa0"},
  };
  LineBackend backend;
  ASSERT_TRUE(log::install_backend(&backend));
  log::CaptureSink sink;
  for (const Case& c : cases)
    log::info("kestrin::classic_migration", "Migrating project {}", c.text);
  log::uninstall_backend(&backend);
  const auto lines = backend.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "Migrating project " + cases[i].want) << cases[i].want;
    EXPECT_EQ(log::escape_controls(cases[i].text), cases[i].want);
  }
  EXPECT_TRUE(sink.contains("Migrating project " + cases[0].text, "kestrin::classic_migration"));
}

TEST(Stop, SleepEndsEarlyOnStop) {
  std::stop_source src;
  std::thread t([&] { src.request_stop(); });
  EXPECT_FALSE(sleep_for(src.get_token(), std::chrono::hours(1)));
  t.join();
  EXPECT_TRUE(sleep_for(std::stop_token{}, std::chrono::milliseconds(1)));
}

}  // namespace kestrin
