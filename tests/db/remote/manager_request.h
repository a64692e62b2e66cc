// Tests that feed the engine manager requests directly, as the listening
// transport would hand them over, without a connection.
#pragma once

#include <cstdint>

#include "db/remote/ffclbody.h"
#include "db/remote/ffllengm.h"
#include "db/server/engine_fixture.h"

class ManagerRequestTest : public EngineTest {
 protected:
  // Request `id` from `client` with `body`'s bytes.
  static TffQueuedMsg Msg(uint32_t client, int32_t id, const TffBody& body) {
    TffQueuedMsg m;
    m.clientID = client;
    m.msgID = id;
    m.data.assign(body.Span().begin(), body.Span().end());
    return m;
  }
};
