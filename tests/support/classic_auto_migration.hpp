// The start's scan for classic projects runs in the background. A test that writes classic
// projects once the backend has started waits for the scan first, with a log capture made
// before the start: a project it writes afterwards is then left to the test's own requests,
// however late the scan runs on a busy machine.
#pragma once

#include "common/logging.hpp"
#include "support/eventually.hpp"

namespace kestrin::test {

inline bool classic_auto_migration_scanned(const log::CaptureSink& logs) {
  return eventually([&] {
    return logs.contains("[classic_migration] auto-migration queued") ||
           logs.contains("[classic_migration] failed to list classic projects");
  });
}

}  // namespace kestrin::test
