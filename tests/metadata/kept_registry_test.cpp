// The registry kept in memory between its uses: what the file holds after every kind of change
// on a large registry, byte for byte as the JSON tree of the records writes it, and lookups that
// see the file as it is now whoever changed it, and however.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "fixture.hpp"
#include "json/json.hpp"
#include "metadata/env_data.hpp"
#include "metadata/loader.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"

namespace kestrin::metadata {
namespace {

using namespace test;

// The text as the records' JSON tree gives it through the compact writer: what the file held
// before the registry was written straight from the records.
std::string tree_text(const EnvData& d) { return json::dump_ordered(env_data_to_value(d)); }

EnvDetails project(const std::string& id) { return research_project_environment("/data/app", id); }

class KeptRegistryTest : public AppDataTest {
 protected:
  // A registry of `count` research projects, written as a create leaves it.
  EnvData large(int count) {
    EnvData d;
    d.kestrin = {777, SslStrategy::NativeTlsSystemCerts};
    for (int i = 0; i < count; ++i) {
      const std::string id = fmt::format("{:08x}-4b1e-4c2d-9a7f-{:012x}", i * 2654435761u, i);
      d.environments[id] = project(id);
    }
    write_env_metadata(d);
    return d;
  }

  // Puts `text` under the name as other programs do: a new file renamed over it.
  void replace_whole(const std::string& text) {
    ASSERT_TRUE(platform::write_file_atomic(file(), text, 0600, platform::Flush::No));
  }
  // Writes `text` into the file itself, keeping its inode.
  void write_in_place(const std::string& text) {
    auto fd = platform::open_file(file(), {.access = platform::Access::ReadWrite});
    ASSERT_TRUE(fd);
    ASSERT_TRUE(platform::rewrite_all(*fd, text));
  }
};

TEST(RegistryTextTest, RecordsAreWrittenAsTheirJsonTreeIs) {
  const std::vector<EnvData> cases = [] {
    std::vector<EnvData> out;
    out.push_back(EnvData{});
    EnvData limits;
    limits.kestrin = {4294967295u, SslStrategy::Rustls};
    limits.environments["a"] = EnvDetails{
        "/a", EnvType::Project,
        std::vector<Service>{{ServiceType::Preview, "app.whl", "uv run", 4294967295u, 65535},
                             {ServiceType::None, std::nullopt, "", 0u, 0}},
        "b"};
    limits.environments["b"] = EnvDetails{"/b", EnvType::DataView, std::vector<Service>{}, {}};
    limits.environments["c"] = EnvDetails{"/c", EnvType::ResearchProject, std::nullopt, {}};
    out.push_back(limits);
    EnvData texts;
    texts.kestrin.ssl_strategy = SslStrategy::NativeTlsWithCertFile;
    texts.environments["q\"uote\\slash/"] =
        EnvDetails{"C:\\Users\\Zoë\\données\t\n\r\b\f\x01\x1f\x7f", EnvType::ResearchSession,
                   std::vector<Service>{{ServiceType::None, "\xe2\x82\xac", "a \"b\" c", {}, {}}},
                   "\xf0\x9f\x90\x8d"};
    out.push_back(texts);
    EnvData invalid;
    invalid.environments["bad\xff"] = EnvDetails{"/x\xc3", EnvType::Project, std::nullopt, "\x80"};
    out.push_back(invalid);
    return out;
  }();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(env_data_to_json(cases[i]), tree_text(cases[i]));
    std::string appended = "x";
    EXPECT_EQ(append_env_data_json(appended, cases[i]), i != 3);
    EXPECT_EQ(appended, "x" + tree_text(cases[i]));
  }
  EXPECT_EQ(
      env_data_to_json(cases[1]),
      R"({"kestrin":{"pid":4294967295,"ssl_strategy":"Rustls"},"environments":{"a":{"path":"/a",)"
      R"("env_type":"Project","services":[{"service_type":"Preview","whl_file":"app.whl",)"
      R"("uv_command":"uv run","pid":4294967295,"port":65535},{"service_type":"None",)"
      R"("whl_file":null,"uv_command":"","pid":0,"port":0}],"borrow_venv_from":"b"},)"
      R"("b":{"path":"/b","env_type":"DataView","services":[],"borrow_venv_from":null},)"
      R"("c":{"path":"/c","env_type":"ResearchProject","services":null,)"
      R"("borrow_venv_from":null}}})");

  // The writer that keeps each entry's text writes the same through a run of changes.
  RegistryWriter writer;
  EnvData d = cases[1];
  auto check = [&] {
    std::string out;
    EXPECT_EQ(writer.append(out, d), !d.environments.contains("bad\xff"));
    EXPECT_EQ(out, tree_text(d));
  };
  check();
  d.environments["0first"] = project("0first");  // before every kept entry
  check();
  d.environments["b"].services->push_back(Service{});  // an entry changed in place
  d.kestrin.pid = 5;
  check();
  d.environments.erase("a");
  d.environments.erase("c");  // the last
  d.environments["zz"] = project("zz");
  check();
  d.environments["bad\xff"] = cases[3].environments.at("bad\xff");
  check();
  d.environments.erase("bad\xff");
  check();
  d.environments.clear();
  check();
}

// A text rewritten in place for the one entry a change touched is the text written whole: entries
// put in before the first, between two and after the last, changed, changed to what they were,
// taken out from every place down to none, the head alone, and entries whose text is not valid
// UTF-8 coming and going; then a long run of such changes drawn at random.
TEST(RegistryTextTest, ATextRewrittenForOneEntryIsTheTextWrittenWhole) {
  const std::string bad = "bad\xff";
  RegistryWriter writer;
  EnvData d;
  std::string text;
  (void)writer.append(text, d);
  auto exact = [&] {
    bool all = true;
    for (const auto& [id, e] : d.environments) {
      all &= id != bad && e.path.find('\xfe') == std::string::npos;
    }
    return all;
  };
  auto rewrite = [&](const std::string* id) {
    const uint64_t before = writer.generation();
    EXPECT_EQ(writer.rewrite_one(text, d, id), exact());
    EXPECT_EQ(writer.generation(), before + 1);
    EXPECT_EQ(text, tree_text(d));
  };
  struct Step {
    std::string what;
    std::string id;  // empty: the head alone
    std::function<void(EnvData&)> change;
  };
  const std::vector<Step> steps = {
      {"into an empty registry", "m", [](EnvData& r) { r.environments["m"] = project("m"); }},
      {"after the last", "t", [](EnvData& r) { r.environments["t"] = project("t"); }},
      {"before the first", "c", [](EnvData& r) { r.environments["c"] = project("c"); }},
      {"between two", "p", [](EnvData& r) { r.environments["p"] = project("p"); }},
      {"changed", "p",
       [](EnvData& r) {
         r.environments["p"].services->push_back(
             Service{ServiceType::Preview, {}, "uv run", 7u, 8050});
       }},
      {"changed to what it was", "p", [](EnvData&) {}},
      {"the head", "",
       [](EnvData& r) {
         r.kestrin = {42, SslStrategy::Rustls};
       }},
      {"not valid UTF-8, as an id", bad, [&](EnvData& r) { r.environments[bad] = project("b"); }},
      {"not valid UTF-8, as a path", "m", [](EnvData& r) { r.environments["m"].path = "/\xfe"; }},
      {"valid again", "m", [](EnvData& r) { r.environments["m"].path = "/m"; }},
      {"the invalid one out", bad, [&](EnvData& r) { r.environments.erase(bad); }},
      {"one it does not have", "zz", [](EnvData&) {}},
      {"out: the middle", "p", [](EnvData& r) { r.environments.erase("p"); }},
      {"out: the first", "c", [](EnvData& r) { r.environments.erase("c"); }},
      {"out: the last", "t", [](EnvData& r) { r.environments.erase("t"); }},
      {"out: the only one", "m", [](EnvData& r) { r.environments.erase("m"); }},
      {"the head of an empty registry", "", [](EnvData& r) { r.kestrin.ssl_strategy.reset(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(d);
    rewrite(step.id.empty() ? nullptr : &step.id);
  }

  std::mt19937 random(71);
  for (int i = 0; i < 3000; ++i) {
    const std::string id = fmt::format("{:02}", random() % 40);
    switch (random() % 4) {
      case 0:
        d.environments.erase(id);
        break;
      case 1:
        d.environments[id] = project(id);
        break;
      case 2:
        d.environments[id].path = fmt::format("/{}", random() % 1000);
        break;
      default:
        d.kestrin.pid = static_cast<uint32_t>(random());
        break;
    }
    SCOPED_TRACE(i);
    rewrite(&id);
    if (HasFailure()) break;
  }
}

// Every change the store makes, on a registry of 3,000 projects: after each, the file holds the
// registry the changes make, written as the JSON tree of its records writes it.
TEST_F(KeptRegistryTest, ChangesOnALargeRegistryLeaveTheFileAsTheRecordsAreWritten) {
  EnvData expected = large(3000);
  EXPECT_EQ(get(file()), tree_text(expected));
  EXPECT_GT(get(file()).size(), 700'000u);
  auto check = [&](std::string_view step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(get(file()), tree_text(expected));
    EXPECT_EQ(read_env_metadata(), expected);
  };
  const std::string first = expected.environments.begin()->first;
  const std::string last = expected.environments.rbegin()->first;

  EXPECT_EQ(try_add_environment_if_missing("new-1", project("new-1")), AddOutcome::Added);
  expected.environments["new-1"] = project("new-1");
  check("create");
  EXPECT_EQ(try_add_environment_if_missing("new-1", project("other")), AddOutcome::AlreadyPresent);
  check("create in a project that has its entry");
  EXPECT_EQ(try_remove_environment_from_metadata(first), WriteOutcome::Written);
  expected.environments.erase(first);
  EXPECT_EQ(try_remove_environment_from_metadata(last), WriteOutcome::Written);
  expected.environments.erase(last);
  check("deletions of the first and last");
  EXPECT_EQ(try_remove_environment_from_metadata("none"), WriteOutcome::Written);
  check("deletion of an id it does not have");
  add_environment_to_metadata("new-1", EnvDetails{"/elsewhere", EnvType::DataView, {}, "x"});
  expected.environments["new-1"] = EnvDetails{"/elsewhere", EnvType::DataView, {}, "x"};
  check("replaced entry");
  EXPECT_EQ(
      try_update_environment(
          "new-1",
          [](EnvDetails& d) {
            d.services = std::vector<Service>{{ServiceType::Preview, {}, "uv run app", 42u, 8123}};
            return true;
          }),
      WriteOutcome::Written);
  expected.environments["new-1"].services =
      std::vector<Service>{{ServiceType::Preview, {}, "uv run app", 42u, 8123}};
  check("update");
  // A change that says it changed nothing changes nothing, whatever it did to the entry.
  EXPECT_EQ(try_update_environment("new-1",
                                   [](EnvDetails& d) {
                                     d.path = "/not-kept";
                                     return false;
                                   }),
            WriteOutcome::Written);
  check("update that changed nothing");
  EXPECT_EQ(try_save_ssl_strategy(SslStrategy::Rustls), WriteOutcome::Written);
  expected.kestrin.ssl_strategy = SslStrategy::Rustls;
  check("strategy");
  EnvData merged;
  merged.kestrin.pid = 9;
  merged.environments["new-2"] = project("new-2");
  write_env_metadata(merged);
  expected.kestrin = merged.kestrin;
  expected.environments["new-2"] = project("new-2");
  check("merge");
}

// The files replaced by changes are let go: no descriptor of this process stays on one, and the
// lock of the one a change held is free once the change returns.
TEST_F(KeptRegistryTest, AReplacedFileIsLetGo) {
  EnvData d = large(300);
  auto replaced_open = [] {
    int count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.find(kMetadataFileName) != std::string::npos && target.ends_with(" (deleted)")) {
        ++count;
      }
    }
    return count;
  };
  for (int i = 0; i < 50; ++i) {
    auto old = platform::open_file(file(), {.access = platform::Access::ReadWrite});
    ASSERT_TRUE(old);
    const std::string id = fmt::format("new-{}", i);
    ASSERT_EQ(try_add_environment_if_missing(id, project(id)), AddOutcome::Added);
    // The file the change replaced: nobody holds its lock any more.
    auto free = platform::try_lock_file(*old, platform::LockMode::Exclusive);
    ASSERT_TRUE(free);
    EXPECT_TRUE(*free);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (replaced_open() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(replaced_open(), 0);
  EXPECT_EQ(read_env_metadata().environments.size(), 350u);
}

// The file under the name changed by others, in every way that keeps or changes its identity,
// between lookups that this process made: each lookup sees it as it is now.
TEST_F(KeptRegistryTest, ALookupSeesTheFileAsItIsNowWhoeverChangedIt) {
  EnvData d = large(50);
  const std::string some = d.environments.begin()->first;
  EXPECT_EQ(read_env_metadata(), d);

  // Renamed over by another program.
  EnvData other;
  other.environments["o"] = EnvDetails{"/o", EnvType::DataView, {}, {}};
  replace_whole(env_data_to_json(other));
  EXPECT_EQ(read_env_metadata(), other);
  EXPECT_EQ(get_env_type("o"), EnvType::DataView);

  // Rewritten in place with as many bytes at once after a lookup (the same inode, and times that
  // may not have moved), and by a writer that takes the lock in another process.
  EnvData same_size = other;
  same_size.environments["o"].env_type = EnvType::Project;
  same_size.environments["o"].path = "/oo";  // for the byte that "Project" lacks
  ASSERT_EQ(env_data_to_json(same_size).size(), env_data_to_json(other).size());
  write_in_place(env_data_to_json(same_size));
  EXPECT_EQ(get_env_type("o"), EnvType::Project);
  EXPECT_EQ(reap(run_in_child([] { add_environment_to_metadata("child", project("child")); })), 0);
  EXPECT_TRUE(read_env_metadata().environments.contains("child"));

  // Emptied, and made unreadable text: the empty registry, then a fault, as when first read.
  write_in_place("");
  EXPECT_EQ(read_env_metadata(), EnvData{});
  write_in_place("{");
  EXPECT_THROW(read_env_metadata(), MetadataFault);
  EXPECT_THROW(add_environment_to_metadata("x", project("x")), MetadataFault);
  EXPECT_EQ(get(file()), "{");

  // Repaired by the loader, which writes it indented: the repaired registry, then compact
  // writes of it.
  put(file(), R"({"kestrin":{"pid":3},"environments":{"old_project":{"path":")" + dir_.string() +
                  R"(","env_type":"Project","services":[]}}})");
  ASSERT_TRUE(load_metadata(dir_));
  EXPECT_TRUE(read_env_metadata().environments.contains("old"));
  add_environment_to_metadata(some, project(some));
  EnvData now = read_env_metadata();
  EXPECT_EQ(now.environments.size(), 2u);
  EXPECT_EQ(get(file()), env_data_to_json(now));
}

// A file whose times are older than any file system's time step is known by its identity, size
// and times alone; a rewrite in place, even to as many bytes with its times put back, still gives
// it a new status time.
TEST_F(KeptRegistryTest, ASettledFileRewrittenInPlaceWithItsTimesPutBackIsReadAgain) {
  EnvData d;
  d.environments["o"] = EnvDetails{"/a", EnvType::DataView, {}, {}};
  write_env_metadata(d);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  // The real step: the file must have been left alone for that long.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  EXPECT_EQ(get_env_type("o"), EnvType::DataView);  // trusts the file's version from now on
  EXPECT_EQ(get_env_type("o"), EnvType::DataView);

  EnvData changed = d;
  changed.environments["o"] = EnvDetails{"/b", EnvType::DataView, {}, {}};
  write_in_place(env_data_to_json(changed));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  EXPECT_EQ(read_env_metadata(), changed);
}

// A text that is not valid UTF-8 is written with U+FFFD in its place: what a lookup gives after
// such a write is what the file reads as, not the records before they were written.
TEST_F(KeptRegistryTest, ALookupAfterAWriteOfInvalidTextGivesWhatTheFileReadsAs) {
  EnvData d;
  d.environments["p"] = EnvDetails{"/x\xc3", EnvType::Project, std::nullopt, {}};
  write_env_metadata(d);
  EXPECT_EQ(read_env_metadata().environments.at("p").path, "/x\xef\xbf\xbd");
  add_environment_to_metadata("q", project("q"));
  EXPECT_EQ(read_env_metadata().environments.at("p").path, "/x\xef\xbf\xbd");
}

}  // namespace
}  // namespace kestrin::metadata
