// A program that calls through the HTTP client and makes, in the client's body callbacks, one
// kind of thread error that helgrind reports, chosen by its argument; the helgrind run of the
// client must fail on each of them (gate_test.py). Built for that check alone.
//   lock-order          two calls from two threads take the same two mutexes in opposite orders
//   wait-unheld-mutex   a call waits on a condition variable without holding its mutex
//   clean               the same calls with the mutexes always taken in one order
#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fakes/fake_http_server.hpp"
#include "http_client/http_client.hpp"

namespace kestrin::http_client {
namespace {

// One call whose every piece of body runs `on_piece`; false when the call failed.
bool call(const HttpClient& client, const std::string& url, const std::function<void()>& on_piece) {
  auto r = client.post(url, {{"Content-Type", "application/json"}}, "{}", {}, nullptr,
                       [&](std::string_view) {
                         on_piece();
                         return true;
                       });
  if (!r) std::fprintf(stderr, "the call failed: %s\n", r.error().display().c_str());
  return r.has_value();
}

// Runs `on_piece` in one call on a thread of its own, until that call has ended.
bool call_on_thread(const HttpClient& client, const std::string& url,
                    const std::function<void()>& on_piece) {
  bool ok = false;
  std::thread([&] { ok = call(client, url, on_piece); }).join();
  return ok;
}

int run(std::string_view fault) {
  fakes::FakeHttpServer server;
  server.set_default_reply(fakes::FakeReply::with_body(200, "ok", "text/plain"));
  const HttpClient client;
  const std::string url = server.base_url() + "/probe";
  std::mutex accounts, ledger;
  const std::function<void()> accounts_then_ledger = [&] {
    std::lock_guard a(accounts);
    std::lock_guard l(ledger);
  };
  const std::function<void()> ledger_then_accounts = [&] {
    std::lock_guard l(ledger);
    std::lock_guard a(accounts);
  };
  if (fault == "lock-order" || fault == "clean") {
    // The calls follow each other, so the inverted order never deadlocks here: it would where
    // they overlap.
    const bool first = call_on_thread(client, url, accounts_then_ledger);
    const bool second =
        call_on_thread(client, url, fault == "clean" ? accounts_then_ledger : ledger_then_accounts);
    return first && second ? 0 : 1;
  }
  if (fault == "wait-unheld-mutex") {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    pthread_mutex_init(&mu, nullptr);
    pthread_cond_init(&cv, nullptr);
    const bool ok = call_on_thread(client, url, [&] {
      timespec soon{};
      clock_gettime(CLOCK_REALTIME, &soon);
      // The wait's end takes the mutex, which the program then leaves as it is.
      pthread_cond_timedwait(&cv, &mu, &soon);
    });
    return ok ? 0 : 1;
  }
  std::fprintf(stderr, "usage: helgrind_probe lock-order|wait-unheld-mutex|clean\n");
  return 2;
}

}  // namespace
}  // namespace kestrin::http_client

int main(int argc, char** argv) {
  return kestrin::http_client::run(argc == 2 ? std::string_view(argv[1]) : std::string_view());
}
