#include "platform/process_signals.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrin::platform {
namespace {

// Both set once, before the handler can run or another thread reads them.
sigset_t prepared_signals;
pid_t waiting_thread = 0;

// Runs only on a thread that a library started while the program loaded, before the signals
// were blocked (WebKit's allocator starts one): the stop request goes on to the thread that set
// the signals up, where it stays pending for its signalfd or sigwait.
void forward_stop_signal(int sig) { syscall(SYS_tgkill, getpid(), waiting_thread, sig); }

}  // namespace

void prepare_process_signals() {
  // Standard error is often a pipe to the process that started this one. When that reader goes
  // away, a log write must fail with EPIPE, not end the backend; sockets never raise the signal.
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&prepared_signals);
  sigaddset(&prepared_signals, SIGINT);
  sigaddset(&prepared_signals, SIGTERM);
  // A blocked signal stays pending even when ignored, so an ignored SIGHUP must stay out of the
  // set: the user asked for the program to outlive its terminal.
  struct sigaction hangup = {};
  if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) {
    sigaddset(&prepared_signals, SIGHUP);
  }
  pthread_sigmask(SIG_BLOCK, &prepared_signals, nullptr);
  waiting_thread = static_cast<pid_t>(syscall(SYS_gettid));
  struct sigaction forward = {};
  forward.sa_handler = forward_stop_signal;
  forward.sa_flags = SA_RESTART;
  sigemptyset(&forward.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&prepared_signals, sig) == 1) sigaction(sig, &forward, nullptr);
  }
}

sigset_t stop_signals() { return prepared_signals; }

int wait_for_stop_signal() {
  sigset_t set = stop_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

std::string signal_name(int signal) {
  if (const char* name = signal > 0 ? ::sigabbrev_np(signal) : nullptr) {
    return fmt::format("SIG{}", name);
  }
  return fmt::format("signal {}", signal);
}

std::string stop_signal_sentence(std::string_view program, int signal) {
  if (signal > 0 && ::sigabbrev_np(signal) != nullptr) {
    return fmt::format("{}: signal {} ({}) received; stopping.", program, signal,
                       signal_name(signal));
  }
  return fmt::format("{}: a stop signal was received; stopping.", program);
}

}  // namespace kestrin::platform
