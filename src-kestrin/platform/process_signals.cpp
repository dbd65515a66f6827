#include "platform/process_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrin::platform {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

pid_t waiting_thread = 0;  // set once, before the handler can run

// Runs only on a thread that a library started while the program loaded, before the signals
// were blocked (WebKit's allocator starts one): the stop request goes on to the thread that set
// the signals up, where it stays pending for its signalfd or sigwait.
void forward_stop_signal(int sig) { syscall(SYS_tgkill, getpid(), waiting_thread, sig); }

}  // namespace

const char* stop_signal_name(StopSignal signal) {
  return signal == StopSignal::Interrupt ? "SIGINT" : "SIGTERM";
}

void prepare_process_signals() {
  // Standard error is often a pipe to the process that started this one. When that reader goes
  // away, a log write must fail with EPIPE, not end the backend; sockets never raise the signal.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiting_thread = static_cast<pid_t>(syscall(SYS_gettid));
  struct sigaction forward = {};
  forward.sa_handler = forward_stop_signal;
  forward.sa_flags = SA_RESTART;
  sigemptyset(&forward.sa_mask);
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);
}

StopSignal wait_for_stop_signal() {
  sigset_t set = stop_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? StopSignal::Interrupt : StopSignal::Terminate;
}

}  // namespace kestrin::platform
