// A message bus of the test's own (a fresh dbus-daemon program), standing in
// for the machine's system bus, and a client that emits the signals the
// log-in manager and the power daemon send there.
#pragma once

#include <dbus/dbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/support/eventually.h"

// The daemon is spawned with the test's own environment, passed through this.
extern char** environ;

class TPrivateBus {
 public:
  // Starts the daemon on a socket in `folder`; Ok() tells whether it came up.
  explicit TPrivateBus(const std::string& folder) {
    // Address() rebuilds the bus address from this path, so the daemon and the client both reach
    // the same socket.
    socket_ = folder + "/system_bus_socket";
    std::string address = "--address=unix:path=" + socket_;
    // --nofork keeps the spawned process the daemon itself, so the pid the destructor signals and
    // reaps is the bus; the address overrides where the session configuration would listen.
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                    const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                    address.data(), nullptr};
    // When the spawn fails, pid_ stays -1 so the destructor signals nothing, and conn_ stays null
    // so Ok() is false.
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return;
    }
    struct stat st;
    // The socket file appears only once the daemon listens; if it never shows, the constructor
    // gives up with conn_ null but pid_ set, so the daemon is still stopped later.
    if (!Eventually([&] { return ::stat(socket_.c_str(), &st) == 0; },
                    [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }))
      return;
    DBusError err;
    dbus_error_init(&err);
    // A private connection may be closed by its owner; registering sends the bus its Hello, which
    // it needs before it routes this client's signals.
    conn_ = dbus_connection_open_private(Address().c_str(), &err);
    if (conn_ && !dbus_bus_register(conn_, &err)) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
      conn_ = nullptr;
    }
    dbus_error_free(&err);
  }
  ~TPrivateBus() {
    if (conn_) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
    // SIGTERM then waitpid reaps the daemon, leaving no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  TPrivateBus(const TPrivateBus&) = delete;
  TPrivateBus& operator=(const TPrivateBus&) = delete;

  bool Ok() const { return conn_ != nullptr; }
  std::string Address() const { return "unix:path=" + socket_; }

  // The log-in manager's PrepareForSleep(start).
  void PrepareForSleep(bool start) {
    DBusMessage* m = dbus_message_new_signal("/org/freedesktop/login1",
                                             "org.freedesktop.login1.Manager", "PrepareForSleep");
    dbus_bool_t b = start ? TRUE : FALSE;
    dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID);
    Send(m);
  }

  // The power daemon's PropertiesChanged of a device's WarningLevel.
  void WarningLevel(uint32_t level,
                    const char* path = "/org/freedesktop/UPower/devices/DisplayDevice") {
    DBusMessage* m =
        dbus_message_new_signal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    // The signal's body is the interface name, a dictionary holding the single WarningLevel entry
    // as a variant of a uint32, then the list of invalidated names; each container closes in the
    // reverse order of opening.
    DBusMessageIter args, dict, entry, value, invalidated;
    dbus_message_iter_init_append(m, &args);
    const char* iface = "org.freedesktop.UPower.Device";
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &iface);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    const char* name = "WarningLevel";
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "u", &value);
    dbus_uint32_t v = level;
    dbus_message_iter_append_basic(&value, DBUS_TYPE_UINT32, &v);
    dbus_message_iter_close_container(&entry, &value);
    dbus_message_iter_close_container(&dict, &entry);
    dbus_message_iter_close_container(&args, &dict);
    // The invalidated list stays empty but must still be present for the signature.
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &invalidated);
    dbus_message_iter_close_container(&args, &invalidated);
    Send(m);
  }

 private:
  // Needs Ok(): it sends on conn_, flushes so the signal leaves before the call returns, and drops
  // the caller's reference to the message.
  void Send(DBusMessage* m) {
    dbus_connection_send(conn_, m, nullptr);
    dbus_connection_flush(conn_);
    dbus_message_unref(m);
  }

  pid_t pid_ = -1;
  std::string socket_;
  DBusConnection* conn_ = nullptr;
};
