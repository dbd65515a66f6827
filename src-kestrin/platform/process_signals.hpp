// The signals of a process that hosts the backend. A write to a pipe or socket whose reader has
// gone must fail with an error rather than end the process, and the stop requests (SIGINT,
// SIGTERM, and SIGHUP, which a closing terminal sends) must reach one waiting thread rather than
// interrupt whichever thread runs, so that every one of them ends in a clean stop. Child
// processes get the default dispositions and an empty mask back when they are started.
//
// Thread-safety: call the set-up before any other thread exists; the wait from one thread.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>

namespace kestrin::platform {

// Ignores SIGPIPE and blocks the stop signals in the calling thread, and so in every thread it
// starts afterwards. A thread that already ran (one a library started while the program loaded)
// hands them on to the calling thread, so they still reach its wait. SIGHUP is a stop signal
// unless the process was started with it ignored (nohup): then it stays ignored.
void prepare_process_signals();

// The stop signals that prepare_process_signals() blocked, for a signalfd or a wait.
sigset_t stop_signals();

// Blocks until a stop signal arrives; its number. REQUIRES: prepare_process_signals() ran first.
int wait_for_stop_signal();

// "SIGTERM" for 15; "signal N" for a number without a name.
std::string signal_name(int signal);

// The line that tells why `program` stops: "kestrind: signal 1 (SIGHUP) received; stopping.".
std::string stop_signal_sentence(std::string_view program, int signal);

}  // namespace kestrin::platform
