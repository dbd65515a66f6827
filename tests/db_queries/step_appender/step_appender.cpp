// A writer for the crash test: appends steps to one session of a database until it is killed,
// and writes each step's sequence number as a line to standard output once its commit has
// returned. Arguments: the database file and the session id.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/logging.hpp"
#include "db/paths.hpp"
#include "db/research_steps.hpp"
#include "db/sqlite.hpp"

int main(int argc, char** argv) {
  using namespace kestrin;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATABASE SESSION\n", argv[0]);
    return 2;
  }
  log::set_min_level(log::Level::Warn);
  auto conn = db::Connection::open(db::db_uri(argv[1]));
  // Set up as pooled connections are.
  if (!conn || !conn->exec("PRAGMA busy_timeout = 5000;") || !db::set_normal_synchronous(*conn)) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  const std::string content =
      R"({"content_type":"assistant","text":")" + std::string(2000, 'x') + "\"}";
  while (true) {
    auto step = db::append_research_step(*conn, argv[2], "assistant", content);
    if (!step) {
      std::fprintf(stderr, "%s\n", step.error().display().c_str());
      return 3;
    }
    // One write per line, and a pipe takes a write this short whole: every line read back is a
    // complete number.
    std::string line = std::to_string(step->sequence_number) + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 4;
  }
}
