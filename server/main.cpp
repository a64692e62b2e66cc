// quorvel-server: serves a database engine to remote clients over TCP and
// the local socket until SIGTERM or SIGINT, then shuts the engine down.
//
//   quorvel-server [--config DIR] [--address ADDR] [--port N] [--no-local]
//
// The configuration folder holds the server's aliases and users (default:
// the engine's own folder under the program folder). ADDR is the address to
// listen on (default: the loopback address, so only this machine can
// connect); N the TCP port (0 lets the system choose). Once serving, one
// line "listening on ADDR:PORT" goes to the standard output.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "db/remote/ffllengm.h"
#include "db/remote/fflllsrv.h"
#include "db/server/ffsreng.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: quorvel-server [--config DIR] [--address ADDR] [--port N] [--no-local]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, address;
  long port = ffcDefaultTCPPort;
  bool local = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--config" && hasValue) {
      config = argv[++i];
    } else if (arg == "--address" && hasValue) {
      address = argv[++i];
    } else if (arg == "--port" && hasValue) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end || port < 0 || port > 65535) return Usage();
    } else if (arg == "--no-local") {
      local = false;
    } else {
      return Usage();
    }
  }

  // The signals are taken by sigwait below; every thread made from here on
  // inherits the mask, so none of them is interrupted by one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  TffServerEngine engine(nullptr);
  if (!config.empty()) engine.SetConfigDir(config);
  engine.Startup();

  TffListeningTransport tcp, socket;
  tcp.SetProtocol(ptTCPIP);
  tcp.SetAddress(address);
  tcp.SetPort(uint16_t(port));
  socket.SetProtocol(ptSingleUser);
  // One manager per transport: each has its own clients and thread pool.
  auto tcpManager = std::make_unique<TffEngineManager>(engine);
  tcpManager->Serve(tcp);
  std::unique_ptr<TffEngineManager> socketManager;
  if (tcp.Start() != 0) {
    std::fprintf(stderr, "quorvel-server: cannot listen on %s port %ld\n",
                 address.empty() ? "127.0.0.1" : address.c_str(), port);
    return 1;
  }
  if (local) {
    socketManager = std::make_unique<TffEngineManager>(engine);
    socketManager->Serve(socket);
    if (socket.Start() != 0) {
      std::fprintf(stderr, "quorvel-server: cannot open the local socket\n");
      return 1;
    }
  }
  std::printf("listening on %s:%u\n", address.empty() ? "127.0.0.1" : address.c_str(), unsigned(tcp.Port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  // The managers stop their transports (waiting for requests in progress)
  // and log their clients out before the engine goes down.
  socketManager.reset();
  tcpManager.reset();
  engine.Shutdown();
  return 0;
}
