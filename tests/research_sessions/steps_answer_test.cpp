// The steps answer of long sessions through the real server, written in pieces as the client
// reads: the same bytes as the answer built whole, never an end for a session removed while it is
// read, and slow readers that do not make the backend hold the answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "handlers/research_sessions/responses.hpp"
#include "handlers/research_sessions/types.hpp"
#include "sessions_fixture.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

// A client with a small receive buffer that sends its request and reads only what it is told to.
class SlowReader {
 public:
  SlowReader(uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::send(fd_, req.data(), req.size(), 0) == ssize_t(req.size());
  }
  ~SlowReader() { ::close(fd_); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  // Up to `n` more bytes; fewer once the server ends the connection.
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (ok_ && got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  std::string read_to_end() { return read(size_t{1} << 30); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live allocations (its compiler ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// What the process holds. Under AddressSanitizer resident memory says nothing here, since the
// sanitizer keeps freed blocks in quarantine; its allocator serves every allocation then, so its
// count of live bytes is the measure.
size_t memory_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

class StepsAnswerTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    add_project("p1");
  }

  // A session of `count` steps whose texts are `size` bytes each, with quotes, line breaks and
  // letters beyond ASCII to escape, of every kind, one of them unreadable.
  void add_long_session(const std::string& id, int count, size_t size) {
    add_session(id, "p1");
    std::string text;
    while (text.size() < size) text += "Zeile \"é\" \\ 東京\n\t";
    text.resize(size);
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ASSERT_OK(db_.exec("BEGIN"));
    for (int i = 0; i < count; ++i) {
      std::string content;
      if (i % 4 == 0) {
        content = R"({"content_type":"human","text":)" + quoted + R"(,"uploaded_files":["a.csv"]})";
        add_step(id, i, "human", content);
      } else if (i % 4 == 1) {
        content = R"({"content_type":"assistant","hidden":false,"text":)" + quoted + "}";
        add_step(id, i, "assistant", content);
      } else if (i % 4 == 2) {
        content = R"j({"code":"print(1)","content_type":"result_execute_python","exit_code":0,)j"
                  R"("output":{"stdout":)" +
                  quoted + R"(},"status":"success"})";
        add_step(id, i, "result", content);
      } else {
        add_step(id, i, i == 3 ? "assistant" : "system",
                 i == 3 ? "not json" : R"({"content_type":"system","event":"done","title":"t"})");
      }
    }
    ASSERT_OK(db_.exec("COMMIT"));
  }

  // The answer as built whole from every row at once.
  std::string whole_answer(const std::string& id) {
    auto rows = db::load_session_steps(db_, id);
    EXPECT_TRUE(rows.has_value());
    std::string out = "[";
    for (auto& row : rows.value_or(std::vector<db::ResearchStepRow>{})) {
      if (out.size() > 1) out += ',';
      types::append_step_json(out, std::move(row));
    }
    return out + "]";
  }

  std::string target(const std::string& id) { return "/api/research-sessions/" + id + "/steps"; }
};

TEST_F(StepsAnswerTest, TheAnswerInPiecesIsTheAnswerBuiltWhole) {
  struct Case {
    std::string id;
    int steps;
    size_t text;
  };
  // From nothing to answers of many pieces, with steps larger than a piece.
  const Case cases[] = {
      {"empty", 0, 0},
      {"one", 1, 10},
      {"few-small", 7, 300},
      {"many-large", 120, 40'000},
      {"larger-than-a-piece", 9, 600'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    add_long_session(c.id, c.steps, c.text);
    const std::string expected = whole_answer(c.id);
    auto reply = send("GET", target(c.id));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body.size(), expected.size());
    EXPECT_TRUE(reply.body == expected);
    auto old = kestrin::test::raw_request(
        port(), "GET " + target(c.id) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(old.body == expected);
  }
}

// Rows whose values do not decode, one deep in the answer where its piece is read ahead of the
// one being written and one whose own number does not read, stand in as placeholders in the
// pieces as in the answer built whole.
TEST_F(StepsAnswerTest, UnreadableRowsAnswerAlikeInPiecesReadAheadAndWhole) {
  add_long_session("s1", 300, 45'000);
  ASSERT_OK(
      db_.exec("UPDATE research_steps SET content_json = CAST(content_json AS BLOB) "
               "WHERE id = 's1-step-150'"));
  ASSERT_OK(
      db_.exec("UPDATE research_steps SET sequence_number = 'last' WHERE id = 's1-step-299'"));
  auto whole = responses::session_steps_json(db_, "s1");
  ASSERT_OK(whole);
  size_t placeholders = 0;
  for (size_t at = 0; (at = whole->find("This step could not be read", at)) != std::string::npos;
       ++at) {
    ++placeholders;
  }
  EXPECT_EQ(placeholders, 2u);
  ASSERT_NE(whole->find(R"({"id":"s1-step-150","session_id":"s1","sequence_number":150,)"),
            std::string::npos);
  ASSERT_NE(whole->find(R"({"id":"s1-step-299","session_id":"s1","sequence_number":299,)"),
            std::string::npos);
  for (int i = 0; i < 3; ++i) {
    auto reply = send("GET", target("s1"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), whole->size());
    EXPECT_TRUE(reply.body == *whole);
  }
  auto old = kestrin::test::raw_request(
      port(), "GET " + target("s1") + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(old.body == *whole);
}

TEST_F(StepsAnswerTest, ASessionRemovedWhileItsAnswerIsReadNeverEndsTheAnswer) {
  add_long_session("s1", 300, 45'000);
  SlowReader reader(port(), target("s1"));
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader.read(64).starts_with("HTTP/1.1 200"));
  auto removed = send("DELETE", "/api/research-sessions/s1");
  ASSERT_EQ(removed.status, 204) << removed.body;

  const std::string rest = reader.read_to_end();
  EXPECT_FALSE(rest.ends_with("0\r\n\r\n"))
      << rest.substr(rest.size() - std::min<size_t>(rest.size(), 40));
  EXPECT_EQ(send("GET", target("s1")).status, 404);
}

// Twenty clients that read a few bytes of a 10 MB answer and stop: the backend holds a piece for
// each, not the answer (which would be 200 MB and more).
TEST_F(StepsAnswerTest, SlowReadersDoNotMakeTheBackendHoldTheAnswer) {
  add_long_session("s1", 300, 45'000);
  const std::string expected = whole_answer("s1");
  ASSERT_GT(expected.size(), 10'000'000u);
  ASSERT_TRUE(send("GET", target("s1")).body == expected);

  const size_t before = memory_in_use();
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < 20; ++i) {
    readers.push_back(std::make_unique<SlowReader>(port(), target("s1")));
    ASSERT_TRUE(readers.back()->ok());
  }
  for (auto& r : readers) ASSERT_EQ(r->read(12), "HTTP/1.1 200");
  // Time for the backend to fill every socket's buffers as far as they go.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t after = memory_in_use();
  const double grown_mb = (static_cast<double>(after) - static_cast<double>(before)) / 1e6;
  // Two pieces and their room a reader, a few megabytes at most; the whole answer for each
  // would be twenty times ten.
  EXPECT_LT(grown_mb, 100.0);

  // Each reads on to the end and gets the whole answer.
  for (int i = 0; i < 2; ++i) {
    std::string all = readers[i]->read_to_end();
    EXPECT_NE(all.find("\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(all.ends_with("]\r\n0\r\n\r\n"));
  }
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
