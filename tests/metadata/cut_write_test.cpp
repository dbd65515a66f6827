// A registry change cut short (the process killed in the middle of its write) leaves the old
// registry whole, and a registry that a cut did leave unusable comes back from the folders with
// every research project's own environment.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixture.hpp"
#include "metadata/env_data.hpp"
#include "metadata/loader.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::metadata {
namespace {

using namespace test;

EnvDetails env(const fs::path& path, EnvType type) {
  return EnvDetails{path.string(), type, std::vector<Service>{{ServiceType::None, {}, "", {}, {}}},
                    std::nullopt};
}

class CutWriteTest : public AppDataTest {
 protected:
  // A registry of `count` research projects that run in their own environments.
  EnvData projects(int count) {
    EnvData d;
    d.kestrin.pid = 4321;
    for (int i = 0; i < count; ++i) {
      const std::string id = "p" + std::to_string(i);
      make_dir("projects/" + id + "/.venv");
      d.environments[id] = env(dir_ / "projects" / id, EnvType::ResearchProject);
    }
    return d;
  }

  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (is_metadata_temporary(e.path().filename().string())) {
        found.push_back(e.path().filename().string());
      }
    }
    return found;
  }

  // Registers one more environment in a child that the system kills (SIGXFSZ) once it has
  // written `limit` bytes into any one file: a kill at a known point in the middle of the write.
  // How the child ended, as waitpid's status.
  int register_killed_after(rlim_t limit) {
    pid_t pid = ::fork();
    if (pid == 0) {
      rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      ::signal(SIGXFSZ, SIG_DFL);
      rlimit size{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &size);
      try {
        add_environment_to_metadata("late",
                                    env(dir_ / "projects/late", EnvType::ResearchSession));
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
};

// Killed after half of the new text: the file is the old registry, byte for byte, and the next
// load removes the temporary file the kill left beside it.
TEST_F(CutWriteTest, AKillInTheMiddleOfAWriteLeavesTheOldRegistryWhole) {
  const EnvData before = projects(20);
  write_env_metadata(before);
  const std::string old_text = get(file());
  const int status = register_killed_after(old_text.size() / 2);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not cut: " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

  EXPECT_EQ(get(file()), old_text);
  EXPECT_EQ(temporaries().size(), 1u);
  log::CaptureSink logs;
  auto loaded = load_metadata(dir_);
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->environments, before.environments);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(logs.contains("Removed the temporary file"));
}

// The new text goes to a file of its own that takes the name once it is whole: a descriptor of
// the old file still reads all of the old text after the change.
TEST_F(CutWriteTest, AChangeReplacesTheFileInsteadOfRewritingItInPlace) {
  write_env_metadata(projects(3));
  const std::string old_text = get(file());
  auto old_file = platform::open_file(file(), {.access = platform::Access::Read});
  ASSERT_OK(old_file);
  struct stat old_st {};
  ASSERT_EQ(::fstat(old_file->get(), &old_st), 0);

  add_environment_to_metadata("late", env(dir_ / "projects/late", EnvType::ResearchSession));

  EXPECT_EQ(platform::read_all(*old_file).value_or(""), old_text);
  struct stat new_st {};
  ASSERT_EQ(::stat(file().c_str(), &new_st), 0);
  EXPECT_NE(new_st.st_ino, old_st.st_ino);
  EXPECT_EQ(new_st.st_mode & 07777, 0600u);
  EXPECT_TRUE(read_env_metadata().environments.contains("late"));
  EXPECT_TRUE(temporaries().empty());
}

// A writer that waited for the lock of a file another writer then replaced locks the new file
// before it reads: the change it waited with is not lost.
TEST_F(CutWriteTest, AWriterWaitingOnAReplacedFileWritesIntoTheNewOne) {
  write_env_metadata(EnvData{});
  auto holder = hold_lock_in_child({});
  std::thread waiting([&] {
    add_environment_to_metadata("waited", env(dir_ / "projects/waited", EnvType::ResearchSession));
  });
  // Replaced under the holder's lock, as a writer of another process replaces it.
  EnvData other;
  other.environments["replaced"] = env(dir_ / "projects/replaced", EnvType::ResearchSession);
  ASSERT_OK(replace_metadata_file(file(), env_data_to_json(other)));
  EXPECT_EQ(holder->release(), 0);
  waiting.join();
  const EnvData now = read_env_metadata();
  EXPECT_TRUE(now.environments.contains("replaced"));
  EXPECT_TRUE(now.environments.contains("waited"));
}

// What a cut in place leaves (an empty file, a prefix of the registry): the rebuild from the
// folders brings every project back with the environment it runs in, its own .venv included.
TEST_F(CutWriteTest, ARegistryACutLeftUnusableIsRebuiltWithTheProjectsOwnEnvironments) {
  const EnvData full = projects(2);
  make_dir("projects/shared-one/artifacts");  // a project that runs in the shared environment
  make_dir("sessions/agentic-session-shared/.venv");
  fs::create_directory_symlink(dir_ / "projects/p0", dir_ / "projects/link");
  const std::string text = env_data_to_json(full);
  for (const std::string& cut : {std::string(), text.substr(0, text.size() / 2)}) {
    SCOPED_TRACE(cut.size());
    put(file(), cut);
    auto loaded = load_metadata(dir_);
    ASSERT_OK(loaded);
    const auto& envs = loaded->environments;
    ASSERT_EQ(envs.size(), 4u);
    for (const char* id : {"p0", "p1"}) {
      EXPECT_EQ(envs.at(id).env_type, EnvType::ResearchProject) << id;
      EXPECT_EQ(envs.at(id).path, (dir_ / "projects" / id).string());
      EXPECT_EQ((*envs.at(id).services)[0].service_type, ServiceType::None);
    }
    EXPECT_EQ(envs.at("shared-one").env_type, EnvType::ResearchSession);
    EXPECT_EQ(envs.at("shared-one").path, (dir_ / "projects/shared-one").string());
    EXPECT_EQ(envs.at("agentic-session-shared").env_type, EnvType::ResearchSession);
  }
}

}  // namespace
}  // namespace kestrin::metadata
