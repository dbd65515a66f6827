// Many threads through one client against a loopback server that drops connections, cuts bodies
// short and closes connections it has answered whole, with calls stopped mid-stream from their
// own thread and from another, answers left unread, and failed calls tried again. Meant to run
// under a race detector (see CMakeLists.txt): every call must end, and the client's own answers
// must be the ones the server sent.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "http_client/http_client.hpp"

namespace kestrin::http_client {
namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 48;

fakes::FakeReply stream(bool cut) {
  fakes::FakeReply r;
  r.content_type = "text/event-stream";
  r.chunked = true;
  r.pieces = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n", "data: [DONE]\n\n"};
  r.piece_delay = std::chrono::milliseconds(3);
  r.cut = cut;
  return r;
}

fakes::FakeReply reply_for(uint64_t n) {
  switch (n % 8) {
    case 0:
      return fakes::FakeReply::dropped();
    case 1:
      return stream(true);
    case 2: {
      // Answered whole, then closed without saying so: the next call on it meets a dead
      // connection.
      auto r = fakes::FakeReply::with_body(200, "data: [DONE]\n\n", "text/event-stream");
      r.cut = true;
      return r;
    }
    default:
      return stream(false);
  }
}

// A stop requested by another thread once the call has read its first piece. Its condition
// variable is signalled with its mutex held: helgrind reports a signal sent without it.
class Stopper {
 public:
  Stopper()
      : thread_([this] {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return go_ || done_; });
          if (go_) source_.request_stop();
        }) {}
  ~Stopper() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  std::stop_token token() const { return source_.get_token(); }
  void fire() {
    {
      std::lock_guard lock(mu_);
      go_ = true;
      cv_.notify_all();
    }
  }

 private:
  std::stop_source source_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false, done_ = false;
  std::thread thread_;
};

TEST(HttpClientStress, ManyThreadsWithCutsStopsAndRetriesAllEnd) {
  std::atomic<uint64_t> served{0};
  fakes::FakeHttpServer server(
      [&](const fakes::RecordedRequest&) -> std::optional<fakes::FakeReply> {
        return reply_for(served.fetch_add(1));
      });
  HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(20);
  settings.overall_timeout = std::chrono::seconds(60);
  HttpClient client(settings);
  const std::string url = server.base_url() + "/v1/chat/completions";
  const HttpHeaders headers = {{"Content-Type", "application/json"}};

  std::atomic<int> whole{0}, stopped{0}, failed{0};
  std::mutex bad_mu;
  std::vector<std::string> bad;  // answers that are not what the server sent
  auto worker = [&](int id) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      const int mode = (id + i) % 4;
      std::string body;
      auto on_body = [&](std::string_view piece) {
        body.append(piece);
        return !(mode == 1);  // mode 1: the answer is left unread after its first piece
      };
      if (mode == 2 || mode == 3) {
        // Stopped mid-stream: from its own thread, or from another as a stopped session is.
        std::optional<Stopper> other;
        std::stop_source own;
        if (mode == 3) other.emplace();
        const std::stop_token st = mode == 3 ? other->token() : own.get_token();
        auto r = client.post(url, headers, "{\"n\":1}", st, nullptr, [&](std::string_view piece) {
          body.append(piece);
          if (mode == 3) {
            other->fire();
          } else {
            own.request_stop();
          }
          return true;
        });
        ++(r ? whole : r.error().kind == HttpFailure::Cancelled ? stopped : failed);
        continue;
      }
      // A failed call is tried again, as the gateway's calls are.
      for (int attempt = 0; attempt < 3; ++attempt) {
        body.clear();
        auto r = client.post(url, headers, "{\"n\":1}", {}, nullptr, on_body);
        if (r) {
          ++whole;
          const bool known = body == "data: [DONE]\n\n" || body == "data: 1\n\n" ||
                             body == "data: 1\n\ndata: 2\n\ndata: 3\n\ndata: [DONE]\n\n";
          if (!known) {
            std::lock_guard lock(bad_mu);
            bad.push_back(body);
          }
          break;
        }
        ++failed;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
  for (auto& t : threads) t.join();
  server.stop();
  std::printf("calls answered whole %d, stopped %d, failed %d; requests served %llu\n",
              whole.load(), stopped.load(), failed.load(),
              static_cast<unsigned long long>(served.load()));
  EXPECT_EQ(bad, std::vector<std::string>{});
  EXPECT_GT(whole.load(), kThreads * kCallsPerThread / 4);
}

}  // namespace
}  // namespace kestrin::http_client
