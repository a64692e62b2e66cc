// The engine manager's table requests: building, deleting and renaming
// tables, indexes and rebuilds, auto-increment values, versions, table
// locks, and a transaction that locks the listed cursors' tables. Every
// handle in a body must be one this client was given; every length and
// count is checked against the bytes that came.
#include "db/remote/ffllengm.h"

#include "db/remote/ffclbody.h"
#include "db/remote/ffllengm_answer.h"
#include "db/remote/fftblbdy.h"
#include "db/storage/ffsrbase.h"
#include "platform/rtl/streams.h"

namespace {

using namespace ffengm;

// A dictionary in its stream form at the front of `in`'s rest; the reader
// moves past it. False when the bytes are no dictionary.
bool ReadDictionary(TffReplyReader& in, TffDataDictionary& dict) {
  const auto rest = in.Rest();
  if (rest.empty()) return false;
  TMemoryStream s;
  s.Write(rest.data(), Integer(rest.size()));
  s.SetPosition(0);
  try {
    dict.ReadFromStream(s);
  } catch (const std::exception&) {
    return false;
  }
  return in.Bytes(nullptr, size_t(s.Position()));
}

}  // namespace

bool TffEngineManager::DispatchTables(Client& c, const TffQueuedMsg& msg, Answer& answer) {
  TffReplyReader in(msg.data);
  bool bad = false;
  // Reads a handle this client was given; any other refuses the request.
  auto handle = [&]() { return ReadOwnHandle(in, c.handles, bad); };
  // A cursor handle or 0 for none.
  auto optionalHandle = [&]() {
    const DWORD h = in.U32();
    if (h != 0 && !c.handles.count(h)) bad = true;
    return h;
  };
  // The answer for a body that was short, malformed or named a foreign
  // handle; none when it can be served.
  auto refused = [&]() { return Refused(in, bad, answer); };
  auto rebuilt = [&](TffResult rc, TffRebuildID id) { answer = WithBody(rc, TffBody().U32(id)); };
  switch (msg.msgID) {
    case ffnmStartTransactionWith: {
      int32_t db = 0, count = 0;
      bool failSafe = false;
      const bool ok = ffReadTaggedInteger(in, db) && ffReadTaggedBoolean(in, failSafe) &&
                      ffReadTaggedInteger(in, count);
      // Each handle takes at least two bytes: a count past that is a lie.
      if (!ok || count < 0 || size_t(count) > in.Left() / 2) {
        answer = Code(kMalformed);
        return true;
      }
      if (!c.handles.count(DWORD(db))) bad = true;
      std::vector<TffCursorID> cursors;
      cursors.reserve(size_t(count));
      for (int32_t i = 0; i < count; ++i) {
        int32_t h = 0;
        if (!ffReadTaggedInteger(in, h)) {
          answer = Code(kMalformed);
          return true;
        }
        if (!c.handles.count(DWORD(h))) bad = true;
        cursors.push_back(DWORD(h));
      }
      if (refused()) return true;
      answer = Code(engine_.TransactionStartWith(DWORD(db), failSafe, cursors));
      return true;
    }
    case ffnmBuildTable: {
      const DWORD db = handle();
      const bool overwrite = in.U8();
      const std::string table = in.TableName();
      if (refused()) return true;
      TffDataDictionary dict(4096);
      if (!ReadDictionary(in, dict) || in.Left() != 0) {
        answer = Code(kMalformed);
        return true;
      }
      answer = Code(engine_.TableBuild(db, overwrite, table, false, dict));
      return true;
    }
    case ffnmDeleteTable: {
      const DWORD db = handle();
      const std::string table = in.TableName();
      if (refused()) return true;
      answer = Code(engine_.TableDelete(db, table));
      return true;
    }
    case ffnmRenameTable: {
      const DWORD db = handle();
      const std::string from = in.TableName(), to = in.TableName();
      if (refused()) return true;
      answer = Code(engine_.TableRename(db, from, to));
      return true;
    }
    case ffnmGetTableVersion: {
      const DWORD db = handle();
      const std::string table = in.TableName();
      if (refused()) return true;
      Integer version = 0;
      const TffResult rc = engine_.TableGetVersion(db, table, version);
      answer = WithBody(rc, TffBody().U32(uint32_t(version)));
      return true;
    }
    case ffnmAddIndex: {
      const DWORD db = handle();
      const DWORD cur = optionalHandle();
      const std::string table = in.TableName();
      TffIndexDescriptor index;
      ffReadIndexDescriptor(in, index);
      if (refused()) return true;
      answer = Code(engine_.TableAddIndex(db, cur, table, index));
      return true;
    }
    case ffnmDropIndex: {
      const DWORD db = handle();
      const DWORD cur = optionalHandle();
      const std::string table = in.TableName(), index = in.Name();
      const Integer id = Integer(in.U32());
      if (refused()) return true;
      answer = Code(engine_.TableDropIndex(db, cur, table, index, id));
      return true;
    }
    case ffnmReindexTable: {
      const DWORD db = handle();
      const std::string table = in.TableName(), index = in.Name();
      const Integer id = Integer(in.U32());
      if (refused()) return true;
      TffRebuildID rebuild = TffRebuildID(-1);
      const TffResult rc = engine_.TableReindex(db, table, index, id, rebuild);
      rebuilt(rc, rebuild);
      return true;
    }
    case ffnmRestructureTable: {
      const DWORD db = handle();
      const std::string table = in.TableName();
      if (refused()) return true;
      TffDataDictionary dict(4096);
      std::vector<std::string> lines;
      if (!ReadDictionary(in, dict) || !ffReadFieldMap(in, lines) || in.Left() != 0) {
        answer = Code(kMalformed);
        return true;
      }
      // No lines came for no map and for an empty one alike; both are taken
      // as no map, which the engine refuses rather than empty the table.
      TStringList map;
      for (const std::string& line : lines) map.Add(line);
      TffRebuildID rebuild = TffRebuildID(-1);
      const TffResult rc = engine_.TableRestructure(db, table, dict, lines.empty() ? nullptr : &map, rebuild);
      rebuilt(rc, rebuild);
      return true;
    }
    case ffnmGetTableRecCountAsync: {
      const DWORD cur = handle();
      if (refused()) return true;
      TffRebuildID rebuild = TffRebuildID(-1);
      const TffResult rc = engine_.TableGetRecCountAsync(cur, rebuild);
      rebuilt(rc, rebuild);
      return true;
    }
    case ffnmGetTableAutoIncValue: {
      const DWORD cur = handle();
      if (refused()) return true;
      TffWord32 value = 0;
      const TffResult rc = engine_.TableGetAutoInc(cur, value);
      answer = WithBody(rc, TffBody().U32(value));
      return true;
    }
    case ffnmSetTableAutoIncValue: {
      const DWORD cur = handle();
      const uint32_t value = in.U32();
      if (refused()) return true;
      answer = Code(engine_.TableSetAutoInc(cur, value));
      return true;
    }
    case ffnmIsTableLocked: {
      const DWORD cur = handle();
      const auto lock = TffLockType(in.U8());
      if (refused()) return true;
      bool locked = false;
      const TffResult rc = engine_.TableIsLocked(cur, lock, locked);
      answer = WithBody(rc, TffBody().U8(locked));
      return true;
    }
    case ffnmAcqTableLock: {
      const DWORD cur = handle();
      const auto lock = TffLockType(in.U8());
      if (refused()) return true;
      answer = Code(engine_.TableLockAcquire(cur, lock));
      return true;
    }
    case ffnmRelTableLock: {
      const DWORD cur = handle();
      in.U8();  // lock type: the engine releases the cursor's lock whatever its type
      const bool all = in.U8();
      if (refused()) return true;
      answer = Code(engine_.TableLockRelease(cur, all));
      return true;
    }
    default:
      return false;
  }
}
