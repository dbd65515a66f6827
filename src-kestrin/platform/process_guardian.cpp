#include "platform/process_guardian.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_info.hpp"

namespace kestrin::platform {
namespace {

constexpr int32_t kWatch = 1;
constexpr int32_t kForget = 2;

// One message from the backend; a socket of packets delivers each whole or not at all.
struct Message {
  int32_t op = 0;
  int32_t group = 0;
  uint64_t start_time = 0;
};

struct Watched {
  int32_t group;
  uint64_t start_time;
};

// More groups than a backend can have at once; the table's pages are only touched as it fills.
constexpr size_t kTableCapacity = 1 << 16;
constexpr int kGuardianSocket = 3;

// --- The guardian. Runs in the child of a fork of a process that may have threads: nothing
// below may allocate, lock or call anything but async-signal-safe functions. ---

// "/proc/<group>/stat" into `out`, which holds at least 32 bytes.
void stat_path(int32_t group, char* out) {
  char digits[12];
  int n = 0;
  for (uint32_t v = static_cast<uint32_t>(group); n == 0 || v > 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  const char prefix[] = "/proc/";
  size_t at = 0;
  for (size_t i = 0; prefix[i] != '\0'; ++i) out[at++] = prefix[i];
  while (n > 0) out[at++] = digits[--n];
  const char suffix[] = "/stat";
  for (size_t i = 0; i <= sizeof suffix - 1; ++i) out[at++] = suffix[i];
}

// The group may be killed: its leader is still the process that was watched, or gone
// altogether (then what is left of the group can only be its own, since a group's id is not
// handed out again while the group has members).
bool still_ours(const Watched& w) {
  char path[32];
  stat_path(w.group, path);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char text[1024];
  ssize_t n = -1;
  do {
    n = ::read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  ProcessStat st;
  if (n <= 0 || !parse_process_stat(text, static_cast<size_t>(n), st)) return false;
  return st.start_time == w.start_time;
}

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// What the environment scan is told of each marked process: its id and the marker's value.
using MarkedVisit = bool (*)(pid_t pid, const char* value, size_t size, void* context);

// "/proc/<pid>/environ" into `out`, which holds at least 40 bytes.
void environ_path(uint32_t pid, char* out) {
  char digits[12];
  int n = 0;
  for (uint32_t v = pid; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  const char prefix[] = "/proc/";
  size_t at = 0;
  for (size_t i = 0; prefix[i] != '\0'; ++i) out[at++] = prefix[i];
  while (n > 0) out[at++] = digits[--n];
  const char suffix[] = "/environ";
  for (size_t i = 0; i <= sizeof suffix - 1; ++i) out[at++] = suffix[i];
}

// One pass over /proc: for every process but this one whose environment (its first `capacity`
// bytes, read into `buffer`) holds an entry "KESTRIN_CHILD_OWNER=...", `visit` is called with the
// value; the number of visits that answered true. Async-signal-safe: no allocation, no lock.
size_t scan_marked(char* buffer, size_t capacity, MarkedVisit visit, void* context) {
  static constexpr char kName[] = "KESTRIN_CHILD_OWNER=";
  constexpr size_t kNameSize = sizeof kName - 1;
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  const pid_t self = ::getpid();
  size_t hits = 0;
  alignas(8) char entries[4096];
  for (;;) {
    long got = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const LinuxDirent64*>(entries + at);
      at += e->d_reclen;
      uint32_t pid = 0;
      bool digits = e->d_name[0] != '\0';
      for (const char* c = e->d_name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        pid = pid * 10 + static_cast<uint32_t>(*c - '0');
      }
      if (!digits || pid == 0 || static_cast<pid_t>(pid) == self) continue;
      char path[40];
      environ_path(pid, path);
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      size_t filled = 0;
      while (filled < capacity) {
        ssize_t n = ::read(fd, buffer + filled, capacity - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
      }
      ::close(fd);
      // Entries are NUL-terminated, one after the other.
      for (size_t start = 0; start < filled;) {
        size_t end = start;
        while (end < filled && buffer[end] != '\0') ++end;
        const size_t size = end - start;
        if (size > kNameSize && std::memcmp(buffer + start, kName, kNameSize) == 0) {
          if (visit(static_cast<pid_t>(pid), buffer + start + kNameSize, size - kNameSize,
                    context)) {
            ++hits;
          }
          break;
        }
        start = end + 1;
      }
    }
  }
  ::close(proc);
  return hits;
}

struct ExactOwner {
  const char* value;
  size_t size;
};

bool kill_if_exact_owner(pid_t pid, const char* value, size_t size, void* context) {
  const auto* owner = static_cast<const ExactOwner*>(context);
  if (size != owner->size || std::memcmp(value, owner->value, size) != 0) return false;
  ::kill(pid, SIGKILL);
  return true;
}

// Passes until one finds no marked process left alive (a killed one reads as an empty
// environment once it has ended), so that what forked during a pass is found by the next.
constexpr int kSweepPasses = 64;
// Enough for an ordinary environment; the marker is looked for in this much of one.
constexpr size_t kEnvironBytes = 256 * 1024;

size_t sweep_marked(char* buffer, size_t capacity, MarkedVisit visit, void* context) {
  size_t total = 0;
  for (int pass = 0; pass < kSweepPasses; ++pass) {
    size_t hits = scan_marked(buffer, capacity, visit, context);
    if (hits == 0) break;
    total += hits;
  }
  return total;
}

[[noreturn]] void guardian_main(int socket, int backend_end, Watched* table, ExactOwner owner,
                                char* environ_buffer) {
  // Only the end of the socket ends the guardian: a stop signal meant for the backend's terminal
  // group must not take it away first.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::prctl(PR_SET_NAME, "kestrin-guard", 0, 0, 0);
  (void)!::chdir("/");
  // Of everything the backend holds open, the guardian keeps only its end of the socket: a copy
  // of the backend's end would keep the socket from ever reaching its end, and copies of other
  // descriptors would keep pipes and listening sockets alive.
  ::close(backend_end);  // whatever else stays open, this one must not
  int kept = ::fcntl(socket, F_DUPFD, 10);
  int null = ::open("/dev/null", O_RDWR);
  if (kept < 0 || null < 0) ::_exit(1);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::dup2(kept, kGuardianSocket);
  ::close_range(kGuardianSocket + 1, ~0U, 0);

  size_t count = 0;
  while (true) {
    Message m;
    ssize_t n = ::recv(kGuardianSocket, &m, sizeof m, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the backend is gone (or let go)
    if (n != static_cast<ssize_t>(sizeof m) || m.group <= 1) continue;
    if (m.op == kWatch && count < kTableCapacity) {
      table[count++] = Watched{m.group, m.start_time};
    } else if (m.op == kForget) {
      for (size_t i = count; i > 0; --i) {
        if (table[i - 1].group == m.group) {
          table[i - 1] = table[--count];
          break;
        }
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (still_ours(table[i])) ::kill(-table[i].group, SIGKILL);
  }
  // Then whatever left its group on the way.
  sweep_marked(environ_buffer, kEnvironBytes, kill_if_exact_owner, &owner);
  ::_exit(0);
}

// --- The backend's side. ---

std::optional<std::string> boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!in || !std::getline(in, id) || id.empty()) return std::nullopt;
  return id;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A backend's record folder is named "<boot id>.<pid>.<start time>".
struct Owner {
  std::string boot;
  uint32_t pid = 0;
  uint64_t start_time = 0;
};

std::string owner_name(const Owner& o) {
  return o.boot + "." + std::to_string(o.pid) + "." + std::to_string(o.start_time);
}

std::optional<Owner> parse_owner(std::string_view name) {
  size_t last = name.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  size_t middle = name.rfind('.', last - 1);
  if (middle == std::string_view::npos || middle == 0) return std::nullopt;
  auto pid = parse_decimal<uint32_t>(name.substr(middle + 1, last - middle - 1));
  auto start = parse_decimal<uint64_t>(name.substr(last + 1));
  if (!pid || !start) return std::nullopt;
  return Owner{std::string(name.substr(0, middle)), *pid, *start};
}

bool runs(const Owner& o) {
  auto st = read_process_stat(o.pid);
  return st && st->start_time == o.start_time && st->state != 'Z' && st->state != 'X';
}

// A folder below `parent` (a descriptor), never through a link.
UniqueFd open_folder_at(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> names_in(const UniqueFd& dir) {
  std::vector<std::string> out;
  int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

std::optional<uint64_t> read_record(const UniqueFd& dir, const std::string& name) {
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto text = read_up_to(fd, 32);
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  return parse_decimal<uint64_t>(v);
}

// The records folder, made when missing.
std::expected<UniqueFd, std::error_code> open_records(const std::filesystem::path& records_dir,
                                                      bool create) {
  if (create && ::mkdir(records_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(last_system_error());
  }
  UniqueFd fd(::open(records_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_system_error());
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<ProcessGuardian>, std::error_code> ProcessGuardian::start(
    const std::filesystem::path& records_dir) {
  auto self = read_process_stat(current_pid());
  auto boot = boot_id();
  if (!self || !boot) return std::unexpected(std::make_error_code(std::errc::not_supported));
  auto records = open_records(records_dir, true);
  if (!records) return std::unexpected(records.error());
  std::unique_ptr<ProcessGuardian> g(new ProcessGuardian());
  g->record_name_ = owner_name(Owner{*boot, current_pid(), self->start_time});
  g->marker_ = std::string(kChildOwnerVariable) + "=" + g->record_name_;
  if (::mkdirat(records->get(), g->record_name_.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(last_system_error());
  }
  g->record_dir_ = open_folder_at(records->get(), g->record_name_.c_str());
  if (!g->record_dir_.valid()) return std::unexpected(last_system_error());
  g->records_ = std::move(*records);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(last_system_error());
  }
  UniqueFd ours(pair[0]), theirs(pair[1]);
  // The guardian's table, mapped before the fork so that the guardian need not ask for memory.
  // Its buffer for the environments it reads at its end, likewise.
  const size_t table_bytes = kTableCapacity * sizeof(Watched) + kEnvironBytes;
  void* table = ::mmap(nullptr, table_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (table == MAP_FAILED) return std::unexpected(last_system_error());
  // The child's copy of this process's memory holds the name for as long as it runs.
  const ExactOwner owner{g->record_name_.data(), g->record_name_.size()};
  // _Fork runs no fork handlers, which would run arbitrary code in the child.
  pid_t pid = ::_Fork();
  if (pid == 0) {
    guardian_main(theirs.get(), ours.get(), static_cast<Watched*>(table), owner,
                  static_cast<char*>(table) + kTableCapacity * sizeof(Watched));
  }
  int fork_error = errno;
  ::munmap(table, table_bytes);
  if (pid < 0) return std::unexpected(std::error_code(fork_error, std::generic_category()));
  g->pid_ = pid;
  g->socket_ = std::move(ours);
  return g;
}

ProcessGuardian::~ProcessGuardian() {
  socket_.reset();
  if (pid_ > 0) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (records_.valid()) ::unlinkat(records_.get(), record_name_.c_str(), AT_REMOVEDIR);
}

size_t ProcessGuardian::end_marked_processes() const {
  std::vector<char> buffer(kEnvironBytes);
  ExactOwner owner{record_name_.data(), record_name_.size()};
  return sweep_marked(buffer.data(), buffer.size(), kill_if_exact_owner, &owner);
}

size_t ProcessGuardian::end_marked_processes_outside(const std::vector<pid_t>& groups) const {
  struct Outside {
    ExactOwner owner;
    const std::vector<pid_t>* spared;
  } outside{{record_name_.data(), record_name_.size()}, &groups};
  std::vector<char> buffer(kEnvironBytes);
  return sweep_marked(
      buffer.data(), buffer.size(),
      [](pid_t pid, const char* value, size_t size, void* context) {
        auto* o = static_cast<Outside*>(context);
        if (size != o->owner.size || std::memcmp(value, o->owner.value, size) != 0) return false;
        auto st = read_process_stat(static_cast<uint32_t>(pid));
        if (!st || st->state == 'Z') return false;
        if (std::find(o->spared->begin(), o->spared->end(), static_cast<pid_t>(st->group)) !=
            o->spared->end()) {
          return false;
        }
        ::kill(pid, SIGKILL);
        return true;
      },
      &outside);
}

void ProcessGuardian::tell(int op, pid_t group, unsigned long long start_time) {
  if (!socket_.valid()) return;
  Message m{op, static_cast<int32_t>(group), start_time};
  ssize_t n = -1;
  do {
    n = ::send(socket_.get(), &m, sizeof m, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // The guardian is gone (someone killed it): the records still cover a crash.
  if (n < 0) socket_.reset();
}

void ProcessGuardian::watch(pid_t group) {
  auto st = read_process_stat(static_cast<uint32_t>(group));
  if (!st) return;
  tell(kWatch, group, st->start_time);
  const std::string name = std::to_string(group);
  UniqueFd fd(::openat(record_dir_.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.valid()) (void)write_all(fd, std::to_string(st->start_time) + "\n");
}

void ProcessGuardian::forget(pid_t group) {
  tell(kForget, group, 0);
  ::unlinkat(record_dir_.get(), std::to_string(group).c_str(), 0);
}

AbandonedGroups end_abandoned_groups(const std::filesystem::path& records_dir) {
  AbandonedGroups result;
  auto records = open_records(records_dir, false);
  if (!records) return result;
  const auto boot = boot_id();
  // The backends of this folder that are gone: only their markers are looked for below.
  std::vector<std::string> gone;
  for (const std::string& name : names_in(*records)) {
    auto owner = parse_owner(name);
    if (!owner) continue;  // not a record folder of ours
    const bool this_boot = boot && owner->boot == *boot;
    if (this_boot && runs(*owner)) continue;  // another backend, still running, owns these
    gone.push_back(name);
    UniqueFd dir = open_folder_at(records->get(), name.c_str());
    if (!dir.valid()) continue;
    for (const std::string& file : names_in(dir)) {
      auto group = parse_decimal<int32_t>(file);
      auto start = read_record(dir, file);
      // Processes do not outlive the boot they were started in.
      if (this_boot && group && *group > 1 && start) {
        auto st = read_process_stat(static_cast<uint32_t>(*group));
        if (st && st->start_time == *start && st->group == *group) {
          // A leader that has exited but is not reaped yet may still have members running.
          ::kill(-*group, SIGKILL);
          if (st->state != 'Z' && st->state != 'X') ++result.ended;
        } else {
          ++result.skipped;
        }
      }
      ::unlinkat(dir.get(), file.c_str(), 0);
    }
    ::unlinkat(records->get(), name.c_str(), AT_REMOVEDIR);
  }
  // What left its group: a marker of one of those backends, whether or not a record names its
  // group. Markers of backends recorded elsewhere (another data folder) are their own next
  // start's to end.
  if (gone.empty()) return result;
  std::vector<char> buffer(kEnvironBytes);
  result.ended += sweep_marked(
      buffer.data(), buffer.size(),
      [](pid_t pid, const char* value, size_t size, void* context) {
        const auto* names = static_cast<const std::vector<std::string>*>(context);
        const std::string_view owner(value, size);
        if (std::find(names->begin(), names->end(), owner) == names->end()) return false;
        ::kill(pid, SIGKILL);
        return true;
      },
      &gone);
  return result;
}

}  // namespace kestrin::platform
