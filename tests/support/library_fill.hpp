// A library as a user's grows: projects, sessions of many steps in them (a human question, then
// the agent's steps of varied length, a few long enough to spill over several pages), artifacts
// with their versions, outputs and events, custom skills, a data connection and the settings row.
// Written into a database the migrations made, the values made from a seed so that the same call
// makes the same file. Or the sessions of an earlier version alone.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "support/db.hpp"

namespace kestrin::test {

struct LibrarySize {
  int projects = 5;
  int sessions = 50;
  int steps = 200;    // per session
  int artifacts = 3;  // per project
  unsigned seed = 7;
  bool settings = true;  // false: the file has its settings row already
};

inline std::string library_id(std::string_view kind, int n) {
  return fmt::format("{:08x}-{:04x}-4000-8000-{:012x}", n * 2654435761u % 0xffffffffu,
                     static_cast<unsigned>(kind.size() * 4099 + static_cast<unsigned>(kind[0])),
                     static_cast<unsigned>(n));
}

inline void fill_library(const std::filesystem::path& file, const LibrarySize& size = {}) {
  auto conn = open_db(file);
  std::mt19937 random(size.seed);
  auto must = [&](const std::string& sql, const std::vector<db::Value>& values) {
    if (!conn.execute(sql, values)) throw std::runtime_error("could not fill: " + sql);
  };
  auto time = [&](int minutes) {
    return fmt::format("2025-06-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", 1 + minutes / 1440 % 28,
                       minutes / 60 % 24, minutes % 60, random() % 60, random() % 1000);
  };
  auto words = [&](size_t length) {
    static constexpr std::string_view kWords[] = {
        "sales", "region", "month", "trend", "plot", "mean", "frame", "column", "rows",  "chart",
        "the",   "of",     "by",    "and",   "a",    "with", "total", "growth", "query", "table"};
    std::string out;
    while (out.size() < length) out += std::string(kWords[random() % 20]) + " ";
    return out;
  };
  if (!conn.exec("BEGIN;")) throw std::runtime_error("begin");
  if (size.settings) {
    must(
        "INSERT INTO settings (id, fx_client_url, custom_ai_provider_url, privacy_mode_enabled, "
        "user_context, sample_session_seeded) VALUES (?, NULL, 'http://127.0.0.1:9/v1', 0, "
        "'{\"role\":\"analyst\"}', 1)",
        {library_id("settings", 1)});
  }
  must(
      "INSERT INTO data_connections (id, name, origin, connection_script, connection_type, "
      "created_at, updated_at) VALUES (?, 'Warehouse', 'local', 'import duckdb', 'duckdb', ?, ?)",
      {library_id("connection", 1), time(1), time(2)});
  for (int k = 0; k < 4; ++k) {
    must(
        "INSERT INTO custom_skills (id, \"key\", description, prompt, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {library_id("skill", k), fmt::format("skill-{}", k), words(40), words(300), time(k),
         time(k + 1)});
  }
  int minute = 10;
  for (int p = 0; p < size.projects; ++p) {
    must(
        "INSERT INTO research_projects (id, name, team_id, created_at, updated_at) VALUES (?, "
        "?, NULL, ?, ?)",
        {library_id("project", p), fmt::format("Project {}", p), time(minute), time(minute)});
  }
  for (int s = 0; s < size.sessions; ++s) {
    const std::string session = library_id("session", s);
    must(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, name, "
        "is_example, project_id) VALUES (?, ?, 'completed', ?, ?, ?, 0, ?)",
        {session, words(60 + random() % 200), time(minute), time(minute + 30),
         fmt::format("Session {}", s), library_id("project", s % size.projects)});
    for (int n = 0; n < size.steps; ++n) {
      const bool human = n == 0;
      // One in 80 spills over pages of 4 KiB and of 16 KiB alike.
      const size_t length = random() % 80 == 0 ? 20000 + random() % 16000 : 80 + random() % 500;
      must(
          "INSERT INTO research_steps (id, session_id, sequence_number, step_type, "
          "content_json, created_at) VALUES (?, ?, ?, ?, ?, ?)",
          {library_id("step", s * size.steps + n), session, int64_t{n},
           std::string(human        ? "human"
                       : n % 3 == 0 ? "result"
                                    : "assistant"),
           human ? fmt::format("{{\"content_type\":\"human\",\"text\":\"{}\"}}", words(length))
           : n % 3 == 0
               ? fmt::format("{{\"content_type\":\"result_writeup\",\"status\":\"success\","
                             "\"summary\":\"{}\"}}",
                             words(length))
               : fmt::format("{{\"content_type\":\"assistant\",\"text\":\"{}\"}}", words(length)),
           time(minute + n)});
    }
    minute += size.steps + 7;
  }
  for (int p = 0; p < size.projects; ++p) {
    for (int a = 0; a < size.artifacts; ++a) {
      const int n = p * size.artifacts + a;
      const std::string artifact = library_id("artifact", n);
      must("INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES (?, ?, ?, ?)",
           {artifact, library_id("project", p), fmt::format("analysis_{}.py", a), time(n)});
      for (int v = 1; v <= 2; ++v) {
        const std::string version = library_id("version", n * 2 + v);
        const std::string session = library_id("session", (n + v) % size.sessions);
        must(
            "INSERT INTO project_artifact_versions (id, artifact_id, session_id, code, "
            "created_at, change_type) VALUES (?, ?, ?, ?, ?, 'agent_generated')",
            {version, artifact, session, words(400), time(n + v)});
        must(
            "INSERT INTO project_artifact_outputs (id, artifact_version_id, output_snapshot, "
            "status, summary, created_at, content_type) VALUES (?, ?, ?, 'success', ?, ?, "
            "'result_execute_python')",
            {library_id("output", n * 2 + v), version, words(200), words(50), time(n + v)});
        must(
            "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
            "session_id, step_id, change_type, created_at) VALUES (?, ?, ?, ?, ?, NULL, "
            "'agent_generated', ?)",
            {library_id("event", n * 2 + v), artifact, int64_t{v}, version, session, time(n + v)});
      }
    }
  }
  if (!conn.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);")) throw std::runtime_error("commit");
}

// `count` sessions as an earlier version wrote them, before sessions had steps of their own or
// belonged to a project: prompts of varied length, in a database the migrations made.
inline void fill_earlier_sessions(const std::filesystem::path& file, int count = 53) {
  auto conn = open_db(file);
  if (!conn.exec("BEGIN;")) throw std::runtime_error("begin");
  for (int s = 0; s < count; ++s) {
    if (!conn.execute(
            "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, name, "
            "thumbnails_json, is_example) VALUES (?, ?, 'completed', '2025-06-01 10:00:00.123456', "
            "'2025-06-01 10:00:00', ?, NULL, 0)",
            {fmt::format("{:08x}-1a2b-4000-8000-00000000{:04x}", s * 7919, s),
             fmt::format("Analyse the sales of region {} and plot {} by month, with a short "
                         "summary of the trend{}",
                         s, s * 3, std::string(static_cast<size_t>(s * 53 % 200), 'x')),
             fmt::format("Sales {}", s)})) {
      throw std::runtime_error("could not write the sessions");
    }
  }
  if (!conn.exec("COMMIT;")) throw std::runtime_error("commit");
}

}  // namespace kestrin::test
