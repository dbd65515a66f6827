/*
 * Runs a private dbus-daemon as a child process and serves a recording file manager on it from a
 * thread with its own GLib main loop. The bus must be up first, since the file manager connects to
 * its address. Both constructors return only once their side works and throw otherwise. Calls
 * arrive on the loop thread and are stored in Loop under its mutex, from which calls() copies
 * them.
 */
#include "fakes/fake_file_manager.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>

extern char** environ;

namespace kestrin::fakes {

namespace {

constexpr const char* kFakeFileManagerXml = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

// Returns a connection the caller must close and unref, or null with the reason in `why`. The
// message bus flag makes GDBus register with the daemon as part of connecting, so success proves
// that the daemon answers.
GDBusConnection* fake_bus_connect(const std::string& address, std::string* why) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr && error != nullptr) {
    *why = error->message;
    g_error_free(error);
  }
  return c;
}

}  // namespace

FakeSessionBus::FakeSessionBus(const std::filesystem::path& folder) {
  const auto socket = folder / "session-bus";
  const auto config = folder / "session-bus.conf";
  {
    // The enclosing block closes the stream, which flushes the configuration to disk before the
    // daemon is started to read it.
    std::ofstream out(config);
    out << "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" << socket.string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
        << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        << "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
        << "</busconfig>\n";
  }
  address_ = "unix:path=" + socket.string();
  std::vector<std::string> args = {"dbus-daemon", "--nofork", "--config-file=" + config.string()};
  std::vector<char*> argv;
  // argv points into the strings of `args`, so `args` must stay unchanged and alive until the
  // spawn call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The daemon's words go to a log beside its socket.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string log = (folder / "session-bus.log").string();
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order added: descriptor 1 is already the log when 2 is made a copy of
  // it.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  const int spawned = posix_spawnp(&pid_, "dbus-daemon", &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) {
    // Keeps pid_ at the value that means no child.
    pid_ = -1;
    throw std::runtime_error("dbus-daemon could not be started");
  }
  std::string why = "no socket";
  // Up to 500 tries with 20 ms between them, so about 10 seconds plus the time spent connecting.
  // The socket file can exist before the daemon accepts clients, so only a completed connection
  // ends the wait.
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(socket)) {
      if (GDBusConnection* c = fake_bus_connect(address_, &why)) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // The destructor does not run when a constructor throws, so the child has to be ended and reaped
  // here.
  pid_ = -1;
  throw std::runtime_error("the private session bus does not answer: " + why);
}

FakeSessionBus::~FakeSessionBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// State shared by the loop thread and the owner of the FakeFileManager. It must outlive the
// thread, which uses it by reference, so the thread is joined before this is destroyed.
struct FakeFileManager::Loop {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  mutable std::mutex mu;
  std::vector<ShowItems> calls;  // guarded by mu

  ~Loop() {
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

namespace {

void fake_file_manager_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer data) {
  auto* loop = static_cast<FakeFileManager::Loop*>(data);
  if (g_strcmp0(method, "ShowItems") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  // The iterator is allocated and must be freed, while startup_id and each uri point into
  // `parameters` and are copied into `call`.
  GVariantIter* uris = nullptr;
  const gchar* startup_id = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup_id);
  FakeFileManager::ShowItems call;
  const gchar* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) call.uris.emplace_back(uri);
  g_variant_iter_free(uris);
  call.startup_id = startup_id;
  {
    std::lock_guard lock(loop->mu);
    // Stored before the reply is sent, so a client that has its answer already finds the call in
    // calls().
    loop->calls.push_back(std::move(call));
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

FakeFileManager::FakeFileManager(const std::string& address) : loop_(std::make_unique<Loop>()) {
  std::promise<std::string> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, address, &ready] {
    Loop& l = *loop_;
    // GDBus delivers calls to an object in the context that was the thread default when it was
    // registered, so this comes before the registration below. Otherwise the loop run here would
    // not receive them.
    g_main_context_push_thread_default(l.context);
    std::string why;
    l.bus = fake_bus_connect(address, &why);
    if (l.bus == nullptr) {
      g_main_context_pop_thread_default(l.context);
      ready.set_value("no bus: " + why);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFakeFileManagerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {fake_file_manager_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so whoever finds the name owned also finds the
    // object behind it.
    g_dbus_connection_register_object(l.bus, "/org/freedesktop/FileManager1",
                                      node->interfaces[0], &vtable, &l, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GError* error = nullptr;
    GVariant* owned = g_dbus_connection_call_sync(
        l.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 answer = 0;
    if (owned != nullptr) {
      g_variant_get(owned, "(u)", &answer);
      g_variant_unref(owned);
    } else if (error != nullptr) {
      why = error->message;
      g_error_free(error);
    }
    // Only 1 counts as owning the name. A failed or timed-out call leaves `answer` at 0 and ends
    // here too, with the bus error in `why`.
    if (answer != 1) {
      g_main_context_pop_thread_default(l.context);
      ready.set_value("the name is not ours: " + why);
      return;
    }
    // An empty string means success and lets the constructor return; a failure sends non-empty
    // text instead.
    ready.set_value("");
    g_main_loop_run(l.loop);
    g_main_context_pop_thread_default(l.context);
  });
  const std::string failed = started.get();
  if (!failed.empty()) {
    // The thread has to be joined before the throw, because destroying a joinable std::thread
    // terminates the process.
    thread_.join();
    throw std::runtime_error("the fake file manager did not start: " + failed);
  }
}

FakeFileManager::~FakeFileManager() {
  // The quit is queued on the loop's context and runs on its thread. Even if the loop has not
  // begun running yet, the request waits there, whereas a direct quit before g_main_loop_run()
  // would be lost.
  g_main_context_invoke(
      loop_->context,
      +[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop_->loop);
  if (thread_.joinable()) thread_.join();
}

std::vector<FakeFileManager::ShowItems> FakeFileManager::calls() const {
  std::lock_guard lock(loop_->mu);
  return loop_->calls;
}

}  // namespace kestrin::fakes
