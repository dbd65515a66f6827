// The signals of a process that hosts the backend. A write to a pipe or socket whose reader has
// gone must fail with an error rather than end the process, and the stop requests (SIGINT,
// SIGTERM) must reach one waiting thread rather than interrupt whichever thread runs. Child
// processes get the default dispositions and an empty mask back when they are started.
//
// Thread-safety: call the set-up before any other thread exists; the wait from one thread.
#pragma once

namespace kestrin::platform {

enum class StopSignal { Interrupt, Terminate };

// "SIGINT", "SIGTERM"
const char* stop_signal_name(StopSignal signal);

// Ignores SIGPIPE and blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards. A thread that already ran (one a library started while the program loaded)
// hands the two signals on to the calling thread, so they still reach its wait.
void prepare_process_signals();

// Blocks until SIGINT or SIGTERM arrives. REQUIRES: prepare_process_signals() ran first.
StopSignal wait_for_stop_signal();

}  // namespace kestrin::platform
