/*
 * Drives the shell logger through its outputs: the telemetry export, a console stream, the dated
 * log file and the user interface events. Two capture classes take the place of the export and the
 * interface and keep what they receive, so a test logs a few records and then compares the kept
 * values. Tests that read the log file first let the logger go out of scope, because entries are
 * queued and must be written out before the text is checked. The last test goes through the
 * process-wide logging facade instead of calling the logger directly, so it has to install and
 * uninstall its backend itself.
 */
#include "logging/shell_logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/assert_ok.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces become the end-of-stream iterator, so the whole file is read. A file that
  // cannot be opened yields an empty string, which makes the checks for expected text fail and
  // print what was read.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Stands in for the log export's collector: keeps what it is given.
class ExportCapture : public TelemetryLogger {
 public:
  void emit(TelemetryLogRecord record) override {
    std::lock_guard lock(mu);
    records.push_back(std::move(record));
  }
  void force_flush() override { ++flushes; }
  std::mutex mu;
  std::vector<TelemetryLogRecord> records;
  int flushes = 0;
};

// The user interface's end of the desktop events.
class UiCapture : public UiEvents {
 public:
  void emit_event(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(name), std::string(payload));
  }
  void emit_backend_log_line(std::string_view message) override {
    {
      std::lock_guard lock(mu);
      lines.emplace_back(message);
    }
    // Called after the lock is released: the callback in the facade test waits for another thread
    // that enters this same method, and holding the mutex here would deadlock the two.
    if (on_line) on_line(message);
  }
  std::vector<std::string> lines_copy() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Runs on whichever thread emitted the line. Left empty it is skipped, so tests that only
  // collect lines need not set it.
  std::function<void(std::string_view)> on_line;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> lines;
};

// The result points into the record, so it is valid only while that record stays where it is. An
// absent key gives null, which the tests use to show that an attribute was left out.
const TelemetryLogRecord::Value* attribute(const TelemetryLogRecord& r, std::string_view key) {
  for (const auto& a : r.attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

std::string today_log(const fs::path& folder) {
  // The date comes from the file logger's own formatter, so the name follows its format without
  // repeating it here.
  return slurp(folder / ("vexora-studio-" +
                         file_logger::format_log_date(std::chrono::system_clock::now()) + ".log"));
}

TEST(StartupSteps, BackendMessagesThatMarkAStep) {
  // The row holding both "Resolved" and "Installed" pins the order of the tests: the download step
  // wins. The "[uv]" row shows that the prefix is matched with its case, since it gives no step.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Starting Kestrin gRPC server...", "Starting environment manager"},
      {"Attempting to bind and serve on: 127.0.0.1:50051", "Initializing services"},
      {"[UV] Resolved 12 packages in 1.2s", "Downloading dependencies"},
      {"[UV] Installed 12 packages in 3s", "Installing dependencies"},
      {"[UV] Resolved and Installed packages", "Downloading dependencies"},
      {"[uv] Resolved 3 packages", std::nullopt},
      {"Running global database migrations...", "Running database migrations"},
      {"Global database migrations completed in 4 ms", "Migrations complete"},
      {"Project migrations completed for: p-42", "Migrations complete"},
      {"Something else", std::nullopt},
  };
  for (const auto& [message, step] : cases) {
    auto got = detect_startup_step(message);
    // The detected step is turned into an optional string so that "no step" on both sides compares
    // equal as nullopt.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, step) << message;
  }
}

TEST(ShellLoggerExport, NumbersExportedRecordsAndCarriesTheIdentity) {
  auto exported = std::make_shared<ExportCapture>();
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  // The second part, the file, is null, so records can reach only the export and the console. The
  // identity has a session but no device id, which is what sets device_id_failed below.
  ShellLogger logger(
      {exported, nullptr, console, [] { return identity_from(std::string("s-1"), std::nullopt); }});
  logger.log({LogLevel::Info, "vexora_studio_lib", "first", "src/a.cpp", 7});
  // Of the four records logged here two are dropped: this one from grpc::transport and the trace
  // one after it.
  logger.log(LogLevel::Debug, "grpc::transport", "noisy");
  logger.log(LogLevel::Trace, "vexora_studio_lib", "too fine");
  logger.log(LogLevel::Warn, "kestrin::db::grpc::x", "second");
  ASSERT_EQ(exported->records.size(), 2u);
  const auto& first = exported->records[0];
  EXPECT_EQ(first.severity_number, 9);
  EXPECT_EQ(first.severity_text, "INFO");
  EXPECT_EQ(first.body, "first");
  std::vector<std::string> keys;
  for (const auto& a : first.attributes) keys.push_back(a.key);
  // Compares the order as well as the set of keys. The last two come from the source place given
  // with the first record; the second record has none and must lack them.
  EXPECT_EQ(keys, (std::vector<std::string>{"service.version", "dataset", "message_sequence",
                                            "session_id", "device_id", "device_id_failed",
                                            "module_path", "file", "line"}));
  EXPECT_EQ(std::get<int64_t>(*attribute(first, "message_sequence")), 0);
  EXPECT_EQ(std::get<std::string>(*attribute(first, "device_id")), "s-1");
  EXPECT_TRUE(std::get<bool>(*attribute(first, "device_id_failed")));
  EXPECT_EQ(std::get<int64_t>(*attribute(first, "line")), 7);
  const auto& second = exported->records[1];
  // Numbers are given after filtering: the second kept record is the fourth one logged, yet it
  // carries 1 and not 3.
  EXPECT_EQ(std::get<int64_t>(*attribute(second, "message_sequence")), 1)
      << "noisy records take no number";
  EXPECT_EQ(attribute(second, "file"), nullptr);
  EXPECT_EQ(attribute(second, "line"), nullptr);
  EXPECT_EQ(second.severity_number, 13);

  // The logger wrote to this same stream, and C requires a repositioning between writing and
  // reading. Rewinding also pushes out buffered text.
  std::rewind(console);
  std::string echoed(4096, '\0');
  // The buffer is larger than the two expected lines; fread returns the bytes actually read, and
  // resizing to that count cuts off the padding zeros.
  echoed.resize(std::fread(echoed.data(), 1, echoed.size(), console));
  std::fclose(console);
  EXPECT_NE(echoed.find("[INFO] vexora_studio_lib: first\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("[WARN] kestrin::db::grpc::x: second\n"), std::string::npos);
  EXPECT_EQ(echoed.find("noisy"), std::string::npos);
  EXPECT_EQ(echoed.find("too fine"), std::string::npos);
  logger.flush();
  EXPECT_EQ(exported->flushes, 1);
}

TEST(ShellLoggerExport, IdentityRule) {
  struct Case {
    std::optional<std::string> session, device;
    Identity expected;
  };
  // A missing device id falls back to the session id, and a missing session id to "unknown". The
  // flag records that the device id was not available, even though the field is filled in.
  const std::vector<Case> cases = {
      {"s", "d", {"s", "d", false}},
      {"s", std::nullopt, {"s", "s", true}},
      {std::nullopt, std::nullopt, {"unknown", "unknown", true}},
  };
  for (const auto& c : cases) {
    Identity got = identity_from(c.session, c.device);
    EXPECT_EQ(got.session_id, c.expected.session_id);
    EXPECT_EQ(got.device_id, c.expected.device_id);
    EXPECT_EQ(got.device_id_failed, c.expected.device_id_failed);
  }
}

TEST(ShellLoggerFile, QueuesEntriesAndForwardsStepsAndLinesOnlyWithAFilePart) {
  kestrin::test::TempDir dir("shell-log");
  auto file = file_logger::FileLoggerHandle::start(dir / "logs");
  ASSERT_OK(file);
  auto ui = std::make_shared<UiCapture>();
  {
    // This scope ends the logger before the file is read back; the queued entries would otherwise
    // not be certain to be on disk.
    ShellLogger logger({nullptr, std::move(*file), nullptr});
    // Logged before the interface is attached, so it must appear in the file but not among the
    // forwarded lines. It is not delivered later either.
    logger.log(LogLevel::Debug, "kestrin::db", "before the handle");
    logger.set_ui_events(ui);
    logger.log(LogLevel::Info, "kestrin::db", "Running global database migrations...");
    logger.log(LogLevel::Trace, "kestrin::db", "trace line");
    logger.log(LogLevel::Info, "boost::beast::http", "noisy");
  }
  // One message produces two things: a step event with the mapped text, and the forwarded line
  // with the original text.
  EXPECT_EQ(ui->events, (std::vector<std::pair<std::string, std::string>>{
                            {"backend:step-complete", "Running database migrations"}}));
  EXPECT_EQ(ui->lines, std::vector<std::string>{"Running global database migrations..."});
  const std::string text = today_log(dir / "logs");
  EXPECT_NE(text.find("[DEBUG] kestrin::db: before the handle\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] kestrin::db: Running global database migrations...\n"),
            std::string::npos);
  EXPECT_EQ(text.find("trace line"), std::string::npos);
  EXPECT_EQ(text.find("noisy"), std::string::npos);

  // Without a file part nothing reaches the user interface, while the export goes on.
  auto exported = std::make_shared<ExportCapture>();
  auto quiet_ui = std::make_shared<UiCapture>();
  ShellLogger export_only({exported, nullptr, nullptr});
  export_only.set_ui_events(quiet_ui);
  export_only.log(LogLevel::Info, "kestrin::server", "Starting Kestrin gRPC server...");
  EXPECT_TRUE(quiet_ui->events.empty());
  EXPECT_TRUE(quiet_ui->lines.empty());
  EXPECT_EQ(exported->records.size(), 1u);
  // A logger without parts has nowhere to send a record, so even errors are disabled. The export
  // alone enables Debug but still not Trace.
  EXPECT_FALSE(ShellLogger({}).enabled(LogLevel::Error));
  EXPECT_TRUE(export_only.enabled(LogLevel::Debug));
  EXPECT_FALSE(export_only.enabled(LogLevel::Trace));
}

// A record logged from inside the forwarding on the same thread goes to the file but not back to
// the user interface; another thread logging meanwhile is forwarded as usual.
TEST(ShellLoggerFacade, ForwardingThatLogsIsNotForwardedAgainButOtherThreadsStillAre) {
  kestrin::test::TempDir dir("shell-log");
  auto file = file_logger::FileLoggerHandle::start(dir.path());
  ASSERT_OK(file);
  auto ui = std::make_shared<UiCapture>();
  bool other_done = false;
  ui->on_line = [&](std::string_view message) {
    // The other thread's line also arrives here, on that thread. Returning early keeps it from
    // starting yet another thread.
    if (message != "outer") return;
    // Goes through the facade back into the logger that is in the middle of forwarding "outer" on
    // this thread.
    kestrin::log::debug("vexora_studio_lib", "emitted from inside: {}", message);
    // Held inside the emission until the other thread's record has been forwarded.
    std::thread other([] { kestrin::log::info("kestrin::api", "other thread"); });
    other.join();
    other_done = true;
  };
  {
    ShellLogger logger({nullptr, std::move(*file), nullptr});
    logger.set_ui_events(ui);
    // The facade gets a plain pointer to a local object, so it must be uninstalled before this
    // scope ends.
    ASSERT_TRUE(kestrin::log::install_backend(&logger));
    EXPECT_FALSE(install_shell_logger(std::make_unique<ShellLogger>(ShellLoggerParts{})))
        << "a second logger is refused";
    // Lets the debug record from inside the callback through. The level is process-wide, hence it
    // is set back to Info for later tests.
    kestrin::log::set_min_level(LogLevel::Debug);
    kestrin::log::info("vexora_studio_lib", "outer");
    kestrin::log::uninstall_backend(&logger);
    kestrin::log::set_min_level(LogLevel::Info);
  }
  EXPECT_TRUE(other_done);
  // "outer" comes first because the capture stores a line before it runs the callback. The nested
  // debug record is absent here and is looked for in the file instead.
  EXPECT_EQ(ui->lines_copy(), (std::vector<std::string>{"outer", "other thread"}));
  const std::string text = today_log(dir.path());
  EXPECT_NE(text.find("emitted from inside: outer"), std::string::npos) << text;
  EXPECT_NE(text.find("other thread"), std::string::npos);
}

}  // namespace
}  // namespace vexora_studio
