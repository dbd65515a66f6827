// What slow, silent and greedy clients can take from the server: connections that stall are
// closed by their time limits, a stopped server leaves no connection open, bodies go to disk past
// the memory limits, and a full descriptor table is survived and logged once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/logging.hpp"
#include "http_server/server.hpp"
#include "platform/process_info.hpp"
#include "support/assert_ok.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::http_server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;

// Reads what has arrived, waiting at most `wait` for something to: none when nothing did. (The
// library's blocking reads wait without limit whatever the socket's own time-out says.)
std::optional<size_t> read_within(tcp::socket& socket, net::mutable_buffer into, milliseconds wait,
                                  boost::system::error_code& ec) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) == 0) return std::nullopt;
  return socket.read_some(into, ec);
}

// A raw client connection whose reads tell a connection the server closed from one that stays
// open.
class Conn {
 public:
  explicit Conn(uint16_t port) : Conn(own_ioc_, port) {}
  // `receive_buffer`: a fixed receive buffer of that size (the system's own grows on demand).
  Conn(net::io_context& ioc, uint16_t port, int receive_buffer = 0) : socket_(ioc) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0)
      socket_.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect({net::ip::make_address("127.0.0.1"), port});
  }
  void send(std::string_view bytes) {
    net::write(socket_, net::buffer(bytes.data(), bytes.size()));
  }
  // Every byte that arrives until the server closes the connection; none when it is still open
  // after `wait` without a byte.
  // Reads until `needle` has arrived; false when the connection ended or went silent first.
  bool read_until(std::string_view needle, milliseconds wait = milliseconds(15'000)) {
    char chunk[4096];
    while (seen_.find(needle) == std::string::npos) {
      boost::system::error_code ec;
      auto n = read_within(socket_, net::buffer(chunk), wait, ec);
      if (!n) return false;
      seen_.append(chunk, *n);
      if (ec) return seen_.find(needle) != std::string::npos;
    }
    return true;
  }
  std::optional<std::string> read_until_closed(milliseconds wait = milliseconds(15'000)) {
    std::string out;
    char chunk[65536];
    while (true) {
      boost::system::error_code ec;
      auto n = read_within(socket_, net::buffer(chunk), wait, ec);
      if (!n) return std::nullopt;
      out.append(chunk, *n);
      if (ec) return out;  // end of stream or reset: closed
    }
  }

 private:
  net::io_context own_ioc_;
  tcp::socket socket_;
  std::string seen_;
};

template <class Pred>
bool eventually(Pred pred, milliseconds limit = milliseconds(20'000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A handler that holds its request until released.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_entered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

std::string where(const Request& req) {
  auto bytes = req.body.view();
  if (!bytes) return "unreadable";
  return std::string(req.body.in_memory() ? "memory:" : "file:") + std::to_string(bytes->size());
}

std::string post(std::string_view path, size_t size) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
         std::string(size, 'b');
}

// 64 MB in pieces of 256 KB.
class ManyPieces final : public BodyPieces {
 public:
  std::expected<bool, Response> next(std::string& out, size_t) override {
    out.append(256u << 10, 'x');
    return ++given_ < 256;
  }

 private:
  int given_ = 0;
};

class LimitsTest : public ::testing::Test {
 protected:
  void start(ServerSettings s) {
    Router r;
    r.add("GET", "/hello", [](Request&) { return Response::text(200, "hello body"); });
    r.add("POST", "/echo", [](Request& req) { return Response::text(200, where(req)); });
    r.add("GET", "/big", [](Request&) { return Response::text(200, std::string(64u << 20, 'x')); });
    r.add("GET", "/big-pieces",
          [](Request&) { return Response::in_pieces(200, std::make_shared<ManyPieces>()); });
    r.add("POST", "/hold", [this](Request& req) {
      gate_.wait();
      return Response::text(200, where(req));
    });
    s.port = 0;
    s.spool_dir = spool_.path();
    auto started = HttpServer::start(s, std::move(r));
    ASSERT_OK(started);
    server_ = std::move(*started);
  }
  uint16_t port() const { return server_->port(); }

  static ServerSettings short_limits() {
    ServerSettings s;
    s.header_timeout = milliseconds(300);
    s.idle_timeout = milliseconds(300);
    s.body_timeout = milliseconds(300);
    s.write_timeout = milliseconds(300);
    return s;
  }

  test::TempDir spool_{"spool"};
  Gate gate_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(LimitsTest, StalledConnectionsAreClosedByTheirTimeLimits) {
  start(short_limits());
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // what arrives before the close
  };
  const Case cases[] = {
      {"nothing sent", "", ""},
      {"half a head", "GET /hello HTTP/1.1\r\nHost: localhost\r\n", ""},
      {"half a body", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc",
       ""},
      {"a chunked body that pauses",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       ""},
      {"idle after an answer", "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n", "hello body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    conn.send(c.sent);
    auto got = conn.read_until_closed();
    ASSERT_TRUE(got) << "still open";
    if (c.answer.empty()) {
      EXPECT_EQ(*got, "");
    } else {
      EXPECT_NE(got->find(c.answer), std::string::npos) << *got;
    }
  }
  // Connections that send their requests in time are served as before.
  EXPECT_EQ(test::request(port(), "GET", "/hello").body, "hello body");
}

TEST_F(LimitsTest, AClientThatStopsReadingIsCutOffByTheWriteLimit) {
  start(short_limits());
  net::io_context ioc;
  tcp::socket(ioc).open(tcp::v4());  // the client's own descriptors exist before counting
  for (const std::string target : {"/big", "/big-pieces"}) {
    SCOPED_TRACE(target);
    const size_t before = platform::open_descriptor_count();
    Conn conn(ioc, port(), 16 << 10);
    conn.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The answer is far larger than what the sockets buffer: the server's write stalls until the
    // limit ends the connection and its descriptor is released.
    ASSERT_TRUE(eventually([&] { return platform::open_descriptor_count() == before + 2; }));
    EXPECT_TRUE(eventually([&] { return platform::open_descriptor_count() == before + 1; }));
    auto got = conn.read_until_closed();
    ASSERT_TRUE(got);
    EXPECT_LT(got->size(), size_t(64u << 20));
  }
}

TEST_F(LimitsTest, StopClosesEveryConnectionWhileTheServerObjectLives) {
  start(ServerSettings{});
  Conn idle(port());
  idle.send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(idle.read_until("hello body"));  // answered; now waiting for its next request
  Conn held(port());
  held.send(post("/hold", 3));
  gate_.wait_entered(1);
  std::thread stopper([&] { server_->stop(); });
  gate_.open();  // the handler ends as a stopped handler would; its answer may never be sent
  stopper.join();
  EXPECT_TRUE(idle.read_until_closed()) << "an idle keep-alive connection stayed open after stop";
  EXPECT_TRUE(held.read_until_closed()) << "a connection whose handler was cut off stayed open";
  ASSERT_NE(server_, nullptr);
}

TEST_F(LimitsTest, BodiesPastTheMemoryLimitsGoToFiles) {
  ServerSettings s;
  s.body_memory_limit = 1000;
  s.body_memory_total = 1500;
  start(s);
  struct Case {
    std::string request;
    std::string where;
  };
  std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "1f4\r\n" + std::string(500, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  const Case cases[] = {
      {post("/echo", 1000), "memory:1000"},
      {post("/echo", 1001), "file:1001"},
      {chunked, "file:1500"},  // no length given: moved to a file once it outgrew the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(test::raw_request(port(), c.request).body, c.where);
  }

  // Bodies held in memory at once share one budget: while one holds 1,000 bytes, a second that
  // would go past 1,500 goes to a file, however small.
  std::string first;
  std::thread holder([&] { first = test::raw_request(port(), post("/hold", 1000)).body; });
  gate_.wait_entered(1);
  EXPECT_EQ(test::raw_request(port(), post("/echo", 600)).body, "file:600");
  gate_.open();
  holder.join();
  EXPECT_EQ(first, "memory:1000");
  EXPECT_EQ(test::raw_request(port(), post("/echo", 600)).body, "memory:600");
  // Every spool file went with its request.
  EXPECT_TRUE(std::filesystem::is_empty(spool_.path()));
}

TEST_F(LimitsTest, SpoolFilesOfEndedProcessesAreRemovedAtStart) {
  const std::string own = "kestrin-upload-" + std::to_string(platform::current_pid()) + "-a";
  const std::string names[] = {"kestrin-upload-3999999999-b", "kestrin-upload-old-style", own,
                               "unrelated"};
  for (const auto& n : names) std::ofstream(spool_.path() / n) << "x";
  start(ServerSettings{});
  EXPECT_FALSE(std::filesystem::exists(spool_.path() / names[0]));
  EXPECT_FALSE(std::filesystem::exists(spool_.path() / names[1]));
  EXPECT_TRUE(std::filesystem::exists(spool_.path() / own));  // a running process's
  EXPECT_TRUE(std::filesystem::exists(spool_.path() / "unrelated"));
}

// The open-descriptor limit restored at the end of the test whatever happens.
class DescriptorLimit {
 public:
  DescriptorLimit() { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  // Lowers the limit so that exactly `spare` descriptor numbers are free below it; descriptors
  // open above it stay usable.
  void leave(size_t spare) {
    std::set<int> open;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      open.insert(std::stoi(e.path().filename().string()));
    }
    int n = 0;
    for (size_t free = 0;; ++n) {
      if (!open.contains(n) && ++free == spare) break;
    }
    rlimit lower = saved_;
    lower.rlim_cur = static_cast<rlim_t>(n) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  }

 private:
  rlimit saved_{};
};

TEST_F(LimitsTest, AFullDescriptorTableIsLoggedOnceAndIdleConnectionsFreeIt) {
  ServerSettings s;
  s.idle_timeout = milliseconds(100);
  s.accept_error_log_interval = std::chrono::hours(1);
  start(s);
  log::CaptureSink logs;
  // Client sockets are made first, so that only the server's accepts meet the lowered limit.
  net::io_context ioc;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 40; ++i) {
    idle.emplace_back(ioc);
    idle.back().open(tcp::v4());
  }
  tcp::socket probe(ioc);
  probe.open(tcp::v4());
  DescriptorLimit limit;
  limit.leave(4);
  const tcp::endpoint server(net::ip::make_address("127.0.0.1"), port());
  for (auto& c : idle) c.connect(server);
  ASSERT_TRUE(eventually([&] { return logs.contains("accept failed", "kestrin::http_server"); }));

  // Idle connections are closed by their limit, their descriptors come free, and the waiting
  // connections are accepted in turn, the probe among them.
  probe.connect(server);
  std::string_view get = "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  net::write(probe, net::buffer(get.data(), get.size()));
  std::string answer;
  char chunk[4096];
  boost::system::error_code ec;
  while (!ec) {
    auto n = read_within(probe, net::buffer(chunk), milliseconds(20'000), ec);
    if (!n) break;
    answer.append(chunk, *n);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer << " / " << ec.message();
  EXPECT_EQ(logs.count("accept failed"), 1u);
}

}  // namespace
}  // namespace kestrin::http_server
