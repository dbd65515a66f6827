#include "platform/process_signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace kestrin::platform {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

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
}

StopSignal wait_for_stop_signal() {
  sigset_t set = stop_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? StopSignal::Interrupt : StopSignal::Terminate;
}

}  // namespace kestrin::platform
