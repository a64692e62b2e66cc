#include "db/remote/ffllengm.h"

#include <algorithm>
#include <optional>
#include <span>

#include "db/base/fflllog.h"
#include "db/remote/ffclbody.h"
#include "db/remote/ffllengm_answer.h"
#include "db/storage/ffsrbase.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace {

using namespace ffengm;

// The engine reads and writes records and keys of the cursor's own length,
// which a request may understate: every buffer handed to it is at least as
// large as the largest record a table block can hold.
constexpr size_t kMinEngineBuffer = 65536;

std::vector<uint8_t> EngineBuffer(std::span<const uint8_t> from, size_t length) {
  std::vector<uint8_t> buf(std::max(length, kMinEngineBuffer), 0);
  std::copy(from.begin(), from.end(), buf.begin());
  return buf;
}

}  // namespace

TffEngineManager::TffEngineManager(TffBaseServerEngine& engine, size_t maxWaitingLogins)
    : engine_(engine), checks_(maxWaitingLogins) {
  // Requests waiting for a lock or for their log-in's password check leave
  // their pool thread's place to the requests queued behind them.
  pool_.SetMaxWaitingCount(kDefaultMaxLockWaiters + Integer(checks_.MaxWaiting()));
}

TffEngineManager::~TffEngineManager() {
  // Requests still running use this manager: the transport waits for them.
  if (transport_) {
    transport_->Stop();
    transport_->SetThreadPool(nullptr);
  }
  std::lock_guard lock(mutex_);
  for (auto& [id, c] : clients_)
    if (c->engineClient) engine_.ClientRemove(c->engineClient);
}

void TffEngineManager::Serve(TffListeningTransport& transport) {
  transport_ = &transport;
  transport.SetThreadPool(&pool_);
  transport.OnAddClient = [this](const TffListeningTransport::Attach& a) { return AddClient(a); };
  transport.OnRemoveClient = [this](uint32_t id) { RemoveClient(id); };
  transport.OnRequest = [this](const TffQueuedMsg& m) { return Process(m); };
}

TffListeningTransport::AttachResult TffEngineManager::AddClient(const TffListeningTransport::Attach& attach) {
  TffListeningTransport::AttachResult r;
  std::lock_guard lock(mutex_);
  r.clientID = nextID_++;
  r.serverVersion = uint32_t(ffcClientVersion);
  // The seed travels clear: the pad scrambles, it does not protect. The
  // password is checked by the engine at the channel check.
  r.secure = false;
  auto c = std::make_shared<Client>();
  c->address = attach.address;
  c->userID = attach.userID;
  c->timeout = attach.timeout;
  clients_[r.clientID] = std::move(c);
  return r;
}

void TffEngineManager::RemoveClient(uint32_t clientID) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(clientID);
    if (it == clients_.end()) return;
    c = std::move(it->second);
    clients_.erase(it);
  }
  // A request of the client still running ends first; the engine then
  // closes what the client left open.
  std::lock_guard lock(c->mutex);
  if (c->engineClient) engine_.ClientRemove(c->engineClient);
  c->engineClient = 0;
  c->removed = true;
}

namespace {

// Bounds every wait of one request on this thread, and lifts the bound when
// the request is done (the thread serves other clients next).
class TffRequestCeiling {
 public:
  TffRequestCeiling(const TffQueuedMsg& msg, uint32_t maxWaitMs) {
    using namespace std::chrono;
    Int64 ms = maxWaitMs;
    // A request's own time-out ends its use: its client stops waiting then.
    if (msg.expiry > msg.arrival)
      ms = std::max<Int64>(duration_cast<milliseconds>(msg.expiry - steady_clock::now()).count(), 0);
    ffSetOperationCeiling(MonotonicMs() + ms);
  }
  ~TffRequestCeiling() { ffSetOperationCeiling(-1); }
  TffRequestCeiling(const TffRequestCeiling&) = delete;
  TffRequestCeiling& operator=(const TffRequestCeiling&) = delete;
};

}  // namespace

Answer TffEngineManager::Process(const TffQueuedMsg& msg) {
  const TffRequestCeiling ceiling(msg, maxWaitMs_);
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(msg.clientID);
    if (it == clients_.end()) return Code(ffrcConnectionLost);
    client = it->second;
  }
  std::lock_guard lock(client->mutex);
  Client& c = *client;
  if (c.removed) return Code(ffrcConnectionLost);
  ++handled_;
  if (msg.msgID == ffnmCheckSecureComms) return Login(c, msg);
  if (!c.engineClient) {
    // Any request but the log-in's, before it: refused as a failed log-in
    // is (what clients know), in words.
    Answer refused = Code(ffrcBadLogin);
    const std::string words = "not logged in: log in before any other request";
    refused.data.assign(words.begin(), words.end());
    return refused;
  }
  // Words an earlier request left on this thread were said to another
  // client: taken away unread.
  (void)ffTakeResultText(0);
  Answer answer = Dispatch(c, msg);
  // A refusal carries the words the engine noted for it (which file, table
  // or folder, and why), as a client in the engine's process gets them; an
  // answer with a code otherwise carries nothing.
  if (answer.error != 0 && answer.data.empty()) {
    const std::string words = ffTakeResultText(answer.error);
    answer.data.assign(words.begin(), words.end());
  }
  return answer;
}

Answer TffEngineManager::Login(Client& c, const TffQueuedMsg& msg) {
  if (c.engineClient) return Code(0);
  // The body is the password; it is handed to the engine and never kept.
  const std::string password(msg.data.begin(), msg.data.end());
  const std::string who = "log-in of " + ffQuotedName(c.userID) + " from " + c.address;
  bool byName = false;
  if (const Int64 left = BackingOff(c.address, c.userID, byName)) {
    Log(who + " refused: backing off");
    // The seconds left go with the refusal (what every client reads), then
    // its words, for the client to tell its user.
    Answer refused = Code(ffrcLoginBackOff);
    refused.data = ffBackOffBody(uint32_t((left + 999) / 1000), byName);
    return refused;
  }
  TffClientID id = 0;
  const auto deadline = msg.expiry > msg.arrival ? msg.expiry
                                                 : std::chrono::steady_clock::now() + std::chrono::milliseconds(maxWaitMs_);
  // The engine's client is named for its connection, so that the log can
  // say which connection holds what another waits for.
  const std::string name = "connection " + std::to_string(msg.clientID) + " from " + c.address;
  const std::optional<TffResult> checked = checks_.Run(
      [&] {
        DWORD unusedHash = 0;
        return engine_.ClientAdd(id, name, c.userID, password, c.timeout, unusedHash);
      },
      deadline);
  // No check could start in time: the server is busy, which says nothing of
  // the password, so a user with the right one is told to try again rather
  // than that it was wrong.
  if (!checked) {
    Log(who + " refused: server busy");
    return Code(ffrcServerBusy);
  }
  const TffResult rc = *checked;
  if (rc == 0 || rc == ffrcBadLogin) NoteLogin(c.address, c.userID, rc != 0);
  if (rc == 0) Log(who + " accepted");
  else if (rc == ffrcBadLogin) Log(who + " refused: unknown user or wrong password");
  else Log(who + " refused: error " + std::to_string(rc));
  if (rc != 0) {
    // Words for the user: the same for an unknown name as for a wrong
    // password, so that they do not tell which names exist.
    Answer refused = Code(rc);
    const std::string words = rc == ffrcBadLogin ? std::string(ffcBadLoginWords) : ffTakeResultText(rc);
    refused.data.assign(words.begin(), words.end());
    return refused;
  }
  c.engineClient = id;
  return Code(0);
}

Int64 TffEngineManager::BackingOff(const std::string& peer, const std::string& userID, bool& byName) {
  const Int64 now = MonotonicMs();
  LoginFailures& f = *failures_;
  std::lock_guard lock(f.mutex);
  auto left = [&](const std::map<std::string, Failures>& m, const std::string& key) -> Int64 {
    auto it = m.find(key);
    return it != m.end() && it->second.until > now ? it->second.until - now : 0;
  };
  const Int64 ofPeer = left(f.byPeer, peer), ofName = left(f.byUser, LowerCase(userID));
  byName = ofName >= ofPeer;
  return std::max(ofPeer, ofName);
}

void TffEngineManager::NoteLogin(const std::string& peer, const std::string& userID, bool failed) {
  const Int64 now = MonotonicMs();
  const std::string user = LowerCase(userID);
  std::vector<std::string> lines;
  {
    LoginFailures& f = *failures_;
    std::lock_guard lock(f.mutex);
    if (!failed) {
      f.byPeer.erase(peer);
      f.byUser.erase(user);
      return;
    }
    for (auto* m : {&f.byPeer, &f.byUser}) {
      // Names and peers nobody uses any more are forgotten, so that guessing
      // many names cannot grow the tables without end.
      if (m->size() > 4096)
        std::erase_if(*m, [&](const auto& e) { return e.second.until + kMaxBackOffMs < now; });
    }
    auto backOff = [&](Failures& f, const std::string& what) {
      const Int64 ms = std::min(kFirstBackOffMs << std::min(f.rounds, 16), kMaxBackOffMs);
      ++f.rounds;
      f.until = now + ms;
      lines.push_back("backing off " + what + " for " + std::to_string((ms + 999) / 1000) + " s after failed log-ins");
    };
    Failures& byUser = f.byUser[user];
    if (++byUser.count >= kFreeFailures) backOff(byUser, "user name " + ffQuotedName(userID));
    Failures& byPeer = f.byPeer[peer];
    byPeer.names.insert(user);
    if (byPeer.names.size() >= kPeerFreeNames) {
      // Another round of as many names is needed before the next one.
      byPeer.names.clear();
      backOff(byPeer, "peer " + peer);
    }
  }
  for (const std::string& line : lines) Log(line);
}

void TffEngineManager::Log(const std::string& line) const {
  if (OnLog) OnLog(line);
}

Answer TffEngineManager::Dispatch(Client& c, const TffQueuedMsg& msg) {
  TffReplyReader in(msg.data);
  auto own = [&](DWORD h) { return c.handles.count(h) != 0; };
  // Reads a handle this client was given; else the request is refused.
  bool bad = false;
  auto handle = [&]() { return ReadOwnHandle(in, c.handles, bad); };
  auto refused = [&]() { return Refusal(in, bad); };
  TffBody out;
  switch (msg.msgID) {
    case ffnmClientSetTimeout: {
      const uint32_t t = in.U32();
      if (auto r = refused()) return *r;
      return Code(engine_.ClientSetTimeout(c.engineClient, t));
    }
    case ffnmSessionAdd: {
      const uint32_t t = in.U32();
      if (auto r = refused()) return *r;
      TffSessionID s = 0;
      const TffResult rc = engine_.SessionAdd(c.engineClient, t, s);
      if (rc == 0) c.handles.insert(s);
      return WithBody(rc, out.U32(s));
    }
    case ffnmSessionRemove: {
      const DWORD s = handle();
      if (auto r = refused()) return *r;
      c.handles.erase(s);
      return Code(engine_.SessionRemove(c.engineClient, s));
    }
    case 0x0203: {
      const DWORD s = handle();
      if (auto r = refused()) return *r;
      return Code(engine_.SessionSetCurrent(c.engineClient, s));
    }
    case 0x0204: {
      const DWORD s = handle();
      const uint32_t t = in.U32();
      if (auto r = refused()) return *r;
      return Code(engine_.SessionSetTimeout(c.engineClient, s, t));
    }
    case 0x0205:
      return Code(engine_.SessionCloseInactiveTables(c.engineClient));
    case 0x0100:
    case 0x0105: {
      const std::string where = msg.msgID == 0x0100 ? in.Name() : in.Path();
      const auto openMode = TffOpenMode(in.U8());
      const auto shareMode = TffShareMode(in.U8());
      const uint32_t t = in.U32();
      if (auto r = refused()) return *r;
      TffDatabaseID db = 0;
      const TffResult rc = msg.msgID == 0x0100
                               ? engine_.DatabaseOpen(c.engineClient, where, openMode, shareMode, t, db)
                               : engine_.DatabaseOpenNoAlias(c.engineClient, where, openMode, shareMode, t, db);
      if (rc == 0) c.handles.insert(db);
      return WithBody(rc, out.U32(db));
    }
    case 0x0101: {
      const DWORD db = handle();
      if (auto r = refused()) return *r;
      c.handles.erase(db);
      return Code(engine_.DatabaseClose(db));
    }
    case 0x0102: {
      std::vector<TffAliasDescriptor> list;
      const TffResult rc = engine_.DatabaseAliasList(list, c.engineClient);
      for (auto& a : list) out.Name(a.adAlias).Path(a.adPath);
      return WithBody(rc, out);
    }
    case 0x0103: {
      const DWORD db = handle();
      const std::string mask = in.Name(36, ffrcTableNameTooLong);
      if (auto r = refused()) return *r;
      std::vector<TffTableDescriptor> list;
      const TffResult rc = engine_.DatabaseTableList(db, mask, list);
      for (auto& t : list) out.Name(t.tdTableName).Short(t.tdExt, 4).U64(t.tdSize).U32(uint32_t(t.tdTimeStamp));
      return WithBody(rc, out);
    }
    case 0x0104: {
      const std::string alias = in.Name(), path = in.Path();
      const bool check = in.U8();
      if (auto r = refused()) return *r;
      return Code(engine_.DatabaseAddAlias(alias, path, check, c.engineClient));
    }
    case 0x0107: {
      const std::string alias = in.Name();
      if (auto r = refused()) return *r;
      return Code(engine_.DatabaseDeleteAlias(alias, c.engineClient));
    }
    case 0x0108: {
      const std::string alias = in.Name(), path = in.Path();
      const bool check = in.U8();
      if (auto r = refused()) return *r;
      return Code(engine_.DatabaseChgAliasPath(alias, path, check, c.engineClient));
    }
    case 0x0109: {
      const DWORD db = handle();
      const uint32_t t = in.U32();
      if (auto r = refused()) return *r;
      return Code(engine_.DatabaseSetTimeout(db, t));
    }
    case 0x010A: {
      const DWORD db = handle();
      if (auto r = refused()) return *r;
      Int64 space = 0;
      const TffResult rc = engine_.DatabaseGetFreeSpace(db, space);
      return WithBody(rc, out.U32(uint32_t(std::min<Int64>(space, 0xFFFFFFFF))));
    }
    case 0x010B: {
      in.U32();  // the client's own id: the connection already names it
      const std::string alias = in.Name(), name = in.Name(), path = in.Path();
      const bool check = in.U8();
      if (auto r = refused()) return *r;
      return Code(engine_.DatabaseModifyAlias(c.engineClient, alias, name, path, check));
    }
    case 0x010C: {
      const std::string alias = in.Name();
      if (auto r = refused()) return *r;
      std::string path;
      const TffResult rc = engine_.DatabaseGetAliasPath(alias, path, c.engineClient);
      return WithBody(rc, out.Short(path, 220));
    }
    case 0x010D:
    case 0x010E: {
      const DWORD db = handle();
      const std::string table = in.TableName();
      if (auto r = refused()) return *r;
      bool flag = false;
      const TffResult rc = msg.msgID == 0x010D ? engine_.DatabaseTableExists(db, table, flag)
                                               : engine_.DatabaseTableLockedExclusive(db, table, flag);
      return WithBody(rc, out.U8(flag));
    }
    case ffnmStartTransaction:
    case ffnmEndTransaction: {
      const DWORD db = handle();
      const bool flag = in.U8();
      if (auto r = refused()) return *r;
      if (msg.msgID == ffnmStartTransaction) return Code(engine_.TransactionStart(db, flag));
      return Code(flag ? engine_.TransactionCommit(db) : engine_.TransactionRollback(db));
    }
    case 0x0303: {
      const uint32_t id = in.U32();
      if (auto r = refused()) return *r;
      bool present = false;
      TffRebuildStatus st;
      const TffResult rc = engine_.RebuildGetStatus(id, c.engineClient, present, st);
      uint8_t wire[TffRebuildStatus::kWireSize];
      st.WriteTo(wire);
      // The last byte says whether the status was there at all, so that a
      // caller polling a gone or unknown rebuild is told so.
      return WithBody(rc, out.Bytes(wire, sizeof wire).U8(present));
    }
    case 0x0513: {
      const DWORD db = handle();
      const std::string table = in.TableName();
      if (auto r = refused()) return *r;
      TMemoryStream s;
      const TffResult rc = engine_.TableGetDictionary(db, table, false, s);
      return WithBody(rc, out.Bytes(s.Memory(), size_t(s.Size())));
    }
    case ffnmOpenTable: {
      const DWORD db = handle();
      const std::string table = in.TableName(), index = in.Name();
      const Integer indexID = Integer(in.U32());
      const auto openMode = TffOpenMode(in.U8());
      const auto shareMode = TffShareMode(in.U8());
      const uint32_t t = in.U32();
      if (auto r = refused()) return *r;
      TffCursorID cursor = 0;
      TMemoryStream s;
      const TffResult rc = engine_.TableOpen(db, table, false, index, indexID, openMode, shareMode, t, cursor, &s);
      if (rc != 0) return Code(rc);
      c.handles.insert(cursor);
      // The engine's stream already is the reply: the cursor handle, the
      // dictionary, then the index number used.
      return WithBody(rc, out.Bytes(s.Memory(), size_t(s.Size())));
    }
    case 0x0301: {
      const DWORD db = handle();
      const std::string table = in.TableName();
      if (auto r = refused()) return *r;
      TffRebuildID id = 0;
      const TffResult rc = engine_.TablePack(db, table, id);
      return WithBody(rc, out.U32(id));
    }
    case 0x0700:
    case 0x0701:
    case 0x0702: {
      const DWORD cur = handle();
      if (auto r = refused()) return *r;
      if (msg.msgID == 0x0702) {
        c.handles.erase(cur);
        return Code(engine_.CursorClose(cur));
      }
      return Code(msg.msgID == 0x0700 ? engine_.CursorSetToBegin(cur) : engine_.CursorSetToEnd(cur));
    }
    case 0x0705: {
      const DWORD cur = handle();
      const Integer action = in.U8();
      const bool direct = in.U8();
      const Integer fields = Integer(in.U32());
      const Integer partial = Integer(in.U32());
      const uint32_t keyLen = in.U32();
      if (auto r = refused()) return *r;
      if (keyLen != in.Left()) return Code(kMalformed);
      auto key = EngineBuffer(in.Rest(), keyLen);
      return Code(engine_.CursorSetToKey(cur, action, direct, fields, partial, key.data()));
    }
    case 0x0706: {
      const DWORD cur = handle();
      const std::string index = in.Name();
      const Integer id = Integer(in.U32());
      const bool keep = in.U8();
      if (auto r = refused()) return *r;
      return Code(engine_.CursorSwitchToIndex(cur, index, id, keep));
    }
    case ffnmRecordGet:
    case 0x0801:
    case 0x0802: {
      const DWORD cur = handle();
      const auto lock = TffLockType(in.U8());
      const uint32_t recLen = in.U32();
      in.U32();  // bookmark size
      if (auto r = refused()) return *r;
      if (recLen > uint32_t(ffcMaxMessageTotal)) return Code(kMalformed);
      auto rec = EngineBuffer({}, recLen);
      uint8_t* buf = recLen ? rec.data() : nullptr;
      const TffResult rc = msg.msgID == ffnmRecordGet ? engine_.RecordGet(cur, lock, buf)
                           : msg.msgID == 0x0801      ? engine_.RecordGetNext(cur, lock, buf)
                                                      : engine_.RecordGetPrior(cur, lock, buf);
      return WithBody(rc, out.Bytes(rec.data(), recLen));
    }
    case 0x0804: {
      const DWORD cur = handle();
      const uint32_t recLen = in.U32();
      if (auto r = refused()) return *r;
      if (recLen > uint32_t(ffcMaxMessageTotal)) return Code(kMalformed);
      auto rec = EngineBuffer({}, recLen);
      const TffResult rc = engine_.RecordDelete(cur, recLen ? rec.data() : nullptr);
      return WithBody(rc, out.Bytes(rec.data(), recLen));
    }
    case 0x0805:
    case ffnmRecordModify: {
      const DWORD cur = handle();
      const uint32_t recLen = in.U32();
      in.U32();  // bookmark size
      const uint8_t flag = in.U8();
      if (auto r = refused()) return *r;
      // The engine reads a whole record: the body must hold it.
      if (recLen != in.Left()) return Code(kMalformed);
      const auto rec = EngineBuffer(in.Rest(), recLen);
      return Code(msg.msgID == 0x0805 ? engine_.RecordInsert(cur, TffLockType(flag), rec.data())
                                      : engine_.RecordModify(cur, rec.data(), flag != 0));
    }
    case 0x0600: {
      const DWORD cur = handle();
      if (auto r = refused()) return *r;
      TffInt64 nr;
      const TffResult rc = engine_.BLOBCreate(cur, nr);
      return WithBody(rc, out.U64(nr.Value()));
    }
    case ffnmBLOBRead: {
      const DWORD cur = handle();
      const auto nr = TffInt64::From(in.U64());
      const uint32_t offset = in.U32(), len = in.U32();
      if (auto r = refused()) return *r;
      if (len > uint32_t(ffcMaxMessageTotal)) return Code(kMalformed);
      std::vector<uint8_t> buf(len);
      DWORD got = 0;
      const TffResult rc = engine_.BLOBRead(cur, nr, offset, len, buf.data(), got);
      got = std::min<DWORD>(got, len);
      return WithBody(rc, out.U32(got).Bytes(buf.data(), got));
    }
    case 0x0603: {
      const DWORD cur = handle();
      const auto nr = TffInt64::From(in.U64());
      if (auto r = refused()) return *r;
      DWORD len = 0;
      const TffResult rc = engine_.BLOBGetLength(cur, nr, len);
      return WithBody(rc, out.U32(len));
    }
    case 0x0604: {
      const DWORD cur = handle();
      const auto nr = TffInt64::From(in.U64());
      const uint32_t len = in.U32();
      if (auto r = refused()) return *r;
      return Code(engine_.BLOBTruncate(cur, nr, len));
    }
    case ffnmBLOBWrite: {
      const DWORD cur = handle();
      const auto nr = TffInt64::From(in.U64());
      const uint32_t offset = in.U32(), len = in.U32();
      if (auto r = refused()) return *r;
      if (len != in.Left()) return Code(kMalformed);
      return Code(engine_.BLOBWrite(cur, nr, offset, len, in.Rest().data()));
    }
    case 0x0608: {
      const DWORD cur = handle();
      const auto nr = TffInt64::From(in.U64());
      const bool ro = in.U8();
      if (auto r = refused()) return *r;
      return Code(engine_.BLOBFree(cur, nr, ro));
    }
    case 0x0518: {
      const DWORD db = handle();
      const DWORD cur = in.U32();
      const std::string table = in.TableName();
      if (cur != 0 && !own(cur)) bad = true;
      if (auto r = refused()) return *r;
      return Code(engine_.TableEmpty(db, cur, table));
    }
    case 0x0517: {
      const DWORD cur = handle();
      if (auto r = refused()) return *r;
      Integer count = 0;
      const TffResult rc = engine_.TableGetRecCount(cur, count);
      return WithBody(rc, out.U32(uint32_t(count)));
    }
    case 0x0703: {
      const DWORD cur = handle();
      const uint32_t size = in.U32();
      if (auto r = refused()) return *r;
      // The engine writes its own bookmark size; the caller's must match it.
      Integer engineSize = 0;
      TffResult rc = engine_.CursorGetBookmarkSize(cur, engineSize);
      if (rc != 0) return Code(rc);
      if (uint32_t(engineSize) != size) return Code(kMalformed);
      std::vector<uint8_t> mark(size);
      rc = engine_.CursorGetBookmark(cur, mark.data());
      return WithBody(rc, out.Bytes(mark.data(), mark.size()));
    }
    case 0x0704:
    case 0x0709: {
      const DWORD cur = handle();
      const uint32_t size = in.U32();
      if (auto r = refused()) return *r;
      Integer engineSize = 0;
      TffResult rc = engine_.CursorGetBookmarkSize(cur, engineSize);
      if (rc != 0) return Code(rc);
      const size_t marks = msg.msgID == 0x0704 ? 1 : 2;
      if (uint32_t(engineSize) != size || in.Left() != size * marks) return Code(kMalformed);
      const auto rest = in.Rest();
      if (msg.msgID == 0x0704) return Code(engine_.CursorSetToBookmark(cur, rest.data()));
      Integer result = 0;
      rc = engine_.CursorCompareBookmarks(cur, rest.data(), rest.data() + size, result);
      return WithBody(rc, out.U32(uint32_t(result)));
    }
    case 0x0707: {
      const DWORD cur = handle();
      const bool direct = in.U8();
      const Integer startFields = Integer(in.U32()), startPartial = Integer(in.U32());
      const uint32_t startLen = in.U32();
      const bool startIncl = in.U8();
      const Integer endFields = Integer(in.U32()), endPartial = Integer(in.U32());
      const uint32_t endLen = in.U32();
      const bool endIncl = in.U8();
      if (auto r = refused()) return *r;
      if (uint64_t(startLen) + endLen != in.Left()) return Code(kMalformed);
      // The engine reads a whole key or record: each gets a buffer that
      // holds it, whatever length came.
      const auto rest = in.Rest();
      const auto startKey = EngineBuffer(rest.first(startLen), startLen);
      const auto endKey = EngineBuffer(rest.subspan(startLen), endLen);
      return Code(engine_.CursorSetRange(cur, direct, startFields, startPartial, startLen ? startKey.data() : nullptr,
                                         startIncl, endFields, endPartial, endLen ? endKey.data() : nullptr,
                                         endIncl));
    }
    case 0x0708:
    case 0x070E: {
      const DWORD cur = handle();
      if (auto r = refused()) return *r;
      return Code(msg.msgID == 0x0708 ? engine_.CursorResetRange(cur) : engine_.CursorRestoreFilter(cur));
    }
    case 0x070C:
    case 0x070D: {
      const DWORD cur = handle();
      const uint32_t t = in.U32();
      if (auto r = refused()) return *r;
      // The block states its own length; it must be exactly what came.
      const auto block = in.Rest();
      if (block.size() < 4 || (size_t(block[2]) | size_t(block[3]) << 8) != block.size()) return Code(kMalformed);
      const std::vector<uint8_t> copy(block.begin(), block.end());
      return Code(msg.msgID == 0x070C ? engine_.CursorOverrideFilter(cur, copy.data(), t)
                                      : engine_.CursorSetFilter(cur, copy.data(), t));
    }
    case 0x070F: {
      const DWORD cur = handle();
      const uint32_t t = in.U32();
      if (auto r = refused()) return *r;
      return Code(engine_.CursorSetTimeout(cur, t));
    }
    case 0x0803: {
      const DWORD cur = handle();
      const bool all = in.U8();
      if (auto r = refused()) return *r;
      return Code(engine_.RecordRelLock(cur, all));
    }
    case 0x0808: {
      const DWORD cur = handle();
      const bool direct = in.U8();
      const Integer fields = Integer(in.U32()), partial = Integer(in.U32());
      const uint32_t recLen = in.U32(), keyLen = in.U32();
      in.U32();  // bookmark size
      if (auto r = refused()) return *r;
      if (keyLen != in.Left() || recLen > uint32_t(ffcMaxMessageTotal)) return Code(kMalformed);
      const auto key = EngineBuffer(in.Rest(), keyLen);
      auto rec = EngineBuffer({}, recLen);
      const TffResult rc =
          engine_.RecordGetForKey(cur, direct, fields, partial, key.data(), recLen ? rec.data() : nullptr, true);
      return WithBody(rc, out.Bytes(rec.data(), recLen));
    }
    case ffnmServerIsReadOnly:
      return WithBody(0, out.U8(engine_.GetIsReadOnly()));
    default: {
      Answer answer;
      if (DispatchRecords(c, msg, answer)) return answer;
      if (DispatchTables(c, msg, answer)) return answer;
      return Code(153);
    }
  }
}
