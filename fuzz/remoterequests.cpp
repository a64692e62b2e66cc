// libFuzzer target for the server side's handling of request bodies: a
// logged-in remote client sends any sequence of messages, each with any body,
// to the engine manager over an in-process engine (started once, in a
// temporary folder, which is also the current folder so that relative paths
// stay in it). Input: repeated [message id (2 bytes), body length (1 byte),
// body]; with the id's top bit set the length takes 2 bytes, for bodies past
// 255 bytes (dictionaries, index descriptors), and a length byte of 255 is
// followed by the real length (2 bytes) too (a file name, a record batch). In a body's first two words
// FF FF FF FF stands for the last database and FE FF FF FF for the last
// cursor this client was given, so that inputs reach real tables.
// Nothing a client sends may crash the server, read or write past a buffer,
// or reach a handle the engine gave to another client.
//
// Built with -DQUORVEL_FUZZ=ON; run as
//   build/fuzz/fuzz/fuzz_remoterequests -max_total_time=180 -timeout=10 <corpus dir> fuzz/corpus/remoterequests
// (-timeout: an input still running after 10 s is kept as a hang; the
// manager's waits end after 300 ms here, far inside it).
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/remote/ffclbody.h"
#include "db/remote/ffllengm.h"
#include "db/server/ffsreng.h"
#include "platform/rtl/sysutils.h"

namespace {

struct World {
  std::string root;
  std::unique_ptr<TffServerEngine> engine;
  std::unique_ptr<TffEngineManager> manager;
  uint32_t other = 0;
  DWORD othersDatabase = 0;
  World() {
    char tmpl[] = "/tmp/quorvel-fuzzreq-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    root = tmpl;
    ForceDirectories(root + "/home");
    ForceDirectories(root + "/cfg");
    ForceDirectories(root + "/data");
    if (chdir((root + "/data").c_str()) != 0) abort();
    setenv("QUORVEL_HOME", (root + "/home").c_str(), 1);
    engine = std::make_unique<TffServerEngine>(nullptr);
    engine->SetConfigDir(root + "/cfg");
    engine->Startup();
    manager = std::make_unique<TffEngineManager>(*engine);
    // An input that waits for a lock nobody gives back must end well inside
    // the fuzzer's per-input time-out.
    manager->SetMaxWait(300);
    // Another client holds an open database the fuzzed client must not reach.
    other = manager->AddClient({"Admin", 1000, 21300, ""}).clientID;
    manager->Process(Msg(other, ffnmCheckSecureComms, {}));
    auto open = manager->Process(
        Msg(other, 0x0105, TffBody().Path(root + "/data").U8(omReadWrite).U8(smShared).U32(1000).Span()));
    if (open.error != 0 || open.data.size() != 4) abort();
    othersDatabase = ffGetU32(open.data.data());
  }
  ~World() {
    manager.reset();
    engine.reset();
    const std::string cmd = "rm -rf '" + root + "'";
    [[maybe_unused]] int rc = system(cmd.c_str());
  }
  static TffQueuedMsg Msg(uint32_t client, int32_t id, std::span<const uint8_t> body) {
    TffQueuedMsg m;
    m.clientID = client;
    m.msgID = id;
    m.data.assign(body.begin(), body.end());
    return m;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  const uint32_t me = w.manager->AddClient({"Admin", 1000, 21300, ""}).clientID;
  w.manager->Process(World::Msg(me, ffnmCheckSecureComms, {}));
  uint32_t lastDatabase = 0, lastCursor = 0;
  size_t at = 0;
  while (at + 3 <= size) {
    int32_t id = int32_t(data[at] | data[at + 1] << 8);
    size_t head = 3, len = data[at + 2];
    if (id & 0x8000) {
      if (at + 4 > size) break;
      id &= 0x7FFF;
      head = 4;
      len |= size_t(data[at + 3]) << 8;
    } else if (len == 255 && at + 5 <= size) {
      head = 5;
      len = size_t(data[at + 3]) | size_t(data[at + 4]) << 8;
    }
    len = std::min(len, size - at - head);
    std::vector<uint8_t> body(data + at + head, data + at + head + len);
    for (size_t word = 0; word + 4 <= std::min<size_t>(body.size(), 8); word += 4) {
      const uint32_t v = ffGetU32(body.data() + word);
      if (v == 0xFFFFFFFF) ffPutU32(body.data() + word, lastDatabase);
      if (v == 0xFFFFFFFE) ffPutU32(body.data() + word, lastCursor);
    }
    TffListeningTransport::Answer answer;
    // Reaching another client's database must always be refused.
    if (body.size() >= 4 && ffGetU32(body.data()) == w.othersDatabase &&
        (id == ffnmStartTransaction || id == ffnmEndTransaction || id == 0x0101 || id == 0x010D ||
         id == ffnmBuildTable || id == ffnmDeleteTable || id == ffnmRenameTable || id == ffnmAddIndex ||
         id == ffnmDropIndex || id == ffnmReindexTable || id == ffnmRestructureTable ||
         id == ffnmGetTableVersion)) {
      // Refused as another's handle, or as a short body; never served.
      answer = w.manager->Process(World::Msg(me, id, body));
      if (answer.error != ffrcInvalidHandle && answer.error != ffrcReplyMismatch) abort();
    } else {
      answer = w.manager->Process(World::Msg(me, id, body));
    }
    if (answer.error == 0 && answer.data.size() >= 4) {
      if (id == 0x0100 || id == 0x0105) lastDatabase = ffGetU32(answer.data.data());
      if (id == ffnmOpenTable) lastCursor = ffGetU32(answer.data.data());
    }
    at += head + len;
  }
  w.manager->RemoveClient(me);
  return 0;
}
