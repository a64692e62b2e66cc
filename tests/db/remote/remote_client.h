// A remote engine logged in as "alice" to a server on the loopback at
// `port`; `rc` is the login's result. The transport stops with it.
#pragma once

#include <gtest/gtest.h>

#include "db/remote/ffclreng.h"
#include "db/remote/fflllgcy.h"

struct Remote {
  TffLegacyTransport transport;
  TFFRemoteServerEngine engine{nullptr};
  TffClientID client = 0;
  TffResult rc = -1;
  explicit Remote(int port) {
    transport.SetProtocol(ptTCPIP);
    transport.SetServerName("127.0.0.1");
    transport.SetPort(uint16_t(port));
    EXPECT_EQ(transport.Start(), 0);
    engine.SetTransport(&transport);
    DWORD hash = 0;
    rc = engine.ClientAdd(client, "", "alice", "", 5000, hash);
  }
  ~Remote() { transport.Stop(); }
};
