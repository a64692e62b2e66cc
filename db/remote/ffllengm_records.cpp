// The engine manager's cursor, record, BLOB, statement and server-information
// requests. As for every request: a handle the client was not given is
// refused with 9990, and every count and length in a body must agree with
// the bytes that came before the engine sees it.
#include <algorithm>
#include <cstring>

#include "db/base/ffllcomp.h"
#include "db/remote/ffclbody.h"
#include "db/remote/ffclprxy.h"
#include "db/remote/ffllengm.h"
#include "db/remote/ffllengm_answer.h"
#include "db/remote/ffllprot.h"
#include "db/remote/ffllwsck.h"
#include "platform/rtl/streams.h"

namespace {

using namespace ffengm;

constexpr TffResult kNoObject = 8712;
// The engine reads and writes whole records and keys of its own length,
// which a request may understate: every buffer handed to it reaches at
// least this far past the data it was given.
constexpr size_t kEngineSlack = 65536;

// Returns a zeroed buffer of `length` plus kEngineSlack bytes holding the first min(from.size(),
// length) bytes of `from`; with 10 bytes given and `length` 4, only 4 are copied into a 65540-byte
// buffer. Callers that pass in.Left() as `length` get the whole rest of the body.
std::vector<uint8_t> EngineBuffer(std::span<const uint8_t> from, size_t length) {
  std::vector<uint8_t> buf(length + kEngineSlack, 0);
  std::copy(from.begin(), from.begin() + std::ptrdiff_t(std::min(from.size(), length)), buf.begin());
  return buf;
}

// The text of a statement request: up to its zero byte, which must be there.
bool ZeroEndedText(std::span<const uint8_t> rest, std::string& text) {
  // The zero byte is not part of `text`, and any bytes after it are ignored; a body with no zero
  // byte at all is refused by the callers as malformed.
  const auto zero = std::find(rest.begin(), rest.end(), uint8_t(0));
  if (zero == rest.end()) return false;
  text.assign(rest.begin(), zero);
  return true;
}

// Writes a length-prefixed string into a field `width` bytes wide at `at`: one count byte, then at
// most width - 1 characters, so a 40-character name in a 32-wide field keeps 31. The rest of the
// field is left as it was (zero in the record built below), and `b` must reach at + width.
void PutShort(std::vector<uint8_t>& b, size_t at, size_t width, const std::string& s) {
  const size_t n = std::min(s.size(), width - 1);
  b[at] = uint8_t(n);
  std::memcpy(b.data() + at + 1, s.data(), n);
}

}  // namespace

// Builds the fixed-size transport record for the transport Serve was given: protocol name, state
// and address as short strings, then client count, handled count and the handled-per-second rate.
// `transport_` is dereferenced without a check, so it is only called once `transport_` is known to
// be set.
std::vector<uint8_t> TffEngineManager::TransportStatistics() {
  std::vector<uint8_t> r(ffcTransportStatisticsSize, 0);
  const TffListeningTransport& t = *transport_;
  std::string address;
  if (t.Protocol() == ptSingleUser) {
    address = t.LocalPath().empty() ? ffSingleUserPath() : t.LocalPath();
  } else {
    // A TCP transport with no address set is shown as the loopback address, followed by its port.
    address = (t.Address().empty() ? std::string("127.0.0.1") : t.Address()) + ":" + std::to_string(t.Port());
  }
  PutShort(r, 0, 32, ffProtocolName(t.Protocol()));
  // It answers from its own thread, so it is running.
  PutShort(r, 32, 256, ffStateToString(ffesStarted));
  PutShort(r, 288, 64, address);
  size_t clients;
  {
    std::lock_guard lock(mutex_);
    clients = clients_.size();
  }
  // Read once so the count and the rate computed from it agree.
  const uint32_t handled = handled_;
  ffPutU32(r.data() + 352, uint32_t(clients));
  ffPutU32(r.data() + 356, handled);
  std::vector<Byte> stats;
  engine_.GetServerStatistics(stats);
  // The engine's 32-bit field at 320 is taken as the seconds divisor, and only when its record is
  // long enough to hold it; otherwise 0.
  const uint32_t seconds = stats.size() >= 324 ? ffGetU32(stats.data() + 320) : 0;
  // The divisor is at least 1, so zero seconds gives no division by zero: 600 requests over 0
  // seconds reads as 600 per second.
  const double perSecond = double(handled) / double(std::max<uint32_t>(seconds, 1));
  std::memcpy(r.data() + 360, &perSecond, sizeof perSecond);
  return r;
}

// Each case reads its fixed fields through `handle` (which marks a foreign handle in `bad`) and
// the reader, and only then asks `refused`, so one short body or one foreign handle among several
// fields is caught before the engine is called. A false return leaves the message to the caller.
bool TffEngineManager::DispatchRecords(Client& c, const TffQueuedMsg& msg, Answer& answer) {
  TffReplyReader in(msg.data);
  bool bad = false;
  auto handle = [&]() { return ReadOwnHandle(in, c.handles, bad); };
  // After the fixed fields: a short body or another's handle is the answer.
  auto refused = [&]() { return Refused(in, bad, answer); };
  auto done = [&](Answer a) {
    answer = std::move(a);
    return true;
  };
  TffBody out;
  switch (msg.msgID) {
    // ---- cursors ----
    case ffnmCursorClone: {
      const DWORD cur = handle();
      const auto mode = TffOpenMode(in.U8());
      if (refused()) return true;
      TffCursorID clone = 0;
      const TffResult rc = engine_.CursorClone(cur, mode, clone);
      // The clone joins the client's own handles only when the engine made it, so later requests
      // may name it.
      if (rc == 0) c.handles.insert(clone);
      return done(WithBody(rc, out.U32(clone)));
    }
    case ffnmCursorSetToCursor: {
      // Both cursors must belong to this client; either one foreign refuses the request.
      const DWORD dest = handle(), src = handle();
      if (refused()) return true;
      return done(Code(engine_.CursorSetToCursor(dest, src)));
    }
    case ffnmCursorCopyRecords: {
      const DWORD src = handle(), dest = handle();
      const bool blobs = in.U8();
      if (refused()) return true;
      return done(Code(engine_.CursorCopyRecords(src, dest, blobs)));
    }
    case ffnmCursorDeleteRecords: {
      const DWORD cur = handle();
      if (refused()) return true;
      return done(Code(engine_.CursorDeleteRecords(cur)));
    }
    case ffnmListBLOBFreeSpace: {
      const DWORD cur = handle();
      const bool inMemory = in.U8();
      if (refused()) return true;
      TMemoryStream s;
      const TffResult rc = engine_.CursorListBLOBFreeSpace(cur, inMemory, s);
      return done(WithStream(rc, s));
    }

    // ---- records ----
    case ffnmRecordGetBatch: {
      const DWORD cur = handle();
      const uint32_t recLen = in.U32(), wanted = in.U32();
      if (refused()) return true;
      // The limit is checked before recLen * wanted sizes the buffer, so a huge product never
      // reaches the allocation.
      if (ffBatchTooLarge(recLen, wanted)) return done(Code(ffrcRowFetchLimit));
      auto buf = EngineBuffer({}, size_t(recLen) * wanted);
      Integer count = 0;
      TffResult error = 0;
      const TffResult rc = engine_.RecordGetBatch(cur, Integer(wanted), Integer(recLen), buf.data(), count, error);
      // The engine reads one record even when none was wanted.
      count = std::clamp<Integer>(count, 0, Integer(wanted));
      // The clamp also keeps the copied bytes inside `buf`: with 0 wanted and 1 read, no record
      // bytes are sent.
      out.U32(uint32_t(count)).U32(uint32_t(error)).Bytes(buf.data(), size_t(count) * recLen);
      return done(WithBody(rc, out));
    }
    case ffnmRecordInsertBatch:
    case ffnmRecordDeleteBatch: {
      const bool insert = msg.msgID == ffnmRecordInsertBatch;
      const DWORD cur = handle();
      // Insert: record length, count. Delete: count, bookmark size.
      const uint32_t first = in.U32(), second = in.U32();
      const uint32_t unit = insert ? first : second, count = insert ? second : first;
      if (refused()) return true;
      // A zero count skips the limit check; the length check below then needs an empty rest of
      // body.
      if (count > 0 && ffBatchTooLarge(unit, count)) return done(Code(ffrcRowFetchLimit));
      // The product is taken in 64 bits: 65536 * 65536 would wrap to 0 in 32 bits and pass for an
      // empty body.
      if (uint64_t(unit) * count != in.Left()) return done(Code(kMalformed));
      std::vector<TffResult> codes;
      TffResult rc = 0;
      if (insert) {
        const auto records = EngineBuffer(in.Rest(), in.Left());
        rc = engine_.RecordInsertBatch(cur, Integer(count), Integer(unit), records.data(), codes);
      } else {
        // The engine reads bookmarks of its own size: the body's must be it.
        Integer size = 0;
        if (count > 0) {
          // With no bookmarks to delete the size is not asked, so an empty batch needs no agreeing
          // bookmark size.
          if (TffResult r = engine_.CursorGetBookmarkSize(cur, size)) return done(Code(r));
          if (uint32_t(size) != unit) return done(Code(kMalformed));
        }
        const std::vector<uint8_t> marks(in.Rest().begin(), in.Rest().end());
        rc = engine_.RecordDeleteBatch(cur, Integer(count), Integer(unit), marks.data(), codes);
      }
      // The reply always holds exactly `count` codes, padded with 0 when the engine gave fewer and
      // cut when it gave more.
      codes.resize(count, 0);
      for (TffResult code : codes) out.U32(uint32_t(code));
      return done(WithBody(rc, out));
    }
    case ffnmRecordExtractKey: {
      const DWORD cur = handle();
      const uint32_t keyLen = in.U32();
      const bool noRecord = in.U8();
      if (refused()) return true;
      // Bounds the key buffer and the bytes sent back to at most kEngineSlack past what the client
      // asked.
      if (keyLen > kEngineSlack) return done(Code(kMalformed));
      const auto rec = EngineBuffer(in.Rest(), in.Left());
      auto key = EngineBuffer({}, keyLen);
      // With the flag set the engine gets no record pointer at all, not the copied bytes.
      const TffResult rc = engine_.RecordExtractKey(cur, noRecord ? nullptr : rec.data(), key.data());
      return done(WithBody(rc, out.Bytes(key.data(), keyLen)));
    }
    case ffnmRecordIsLocked: {
      const DWORD cur = handle();
      const auto lock = TffLockType(in.U8());
      if (refused()) return true;
      bool locked = false;
      const TffResult rc = engine_.RecordIsLocked(cur, lock, locked);
      return done(WithBody(rc, out.U8(locked)));
    }

    // ---- BLOBs ----
    case ffnmBLOBDelete: {
      const DWORD cur = handle();
      const auto nr = TffInt64::From(in.U64());
      if (refused()) return true;
      return done(Code(engine_.BLOBDelete(cur, nr)));
    }
    case ffnmListBLOBSegments: {
      const DWORD cur = handle();
      const auto nr = TffInt64::From(in.U64());
      if (refused()) return true;
      TMemoryStream s;
      const TffResult rc = engine_.BLOBListSegments(cur, nr, s);
      return done(WithStream(rc, s));
    }
    case ffnmAddFileBLOB: {
      const DWORD cur = handle();
      // The name only points: the storage reads a file BLOB only when it
      // lies inside the table's own folder, so no other file of the server
      // can be reached through it.
      const std::string name = in.Name(256, ffrcNameTooLong);
      // A name longer than its 256-byte field is refused with ffrcNameTooLong by `refused`.
      if (refused()) return true;
      TffInt64 nr;
      const TffResult rc = engine_.FileBLOBAdd(cur, name, nr);
      return done(WithBody(rc, out.U64(nr.Value())));
    }

    // ---- statements ----
    case ffnmSQLAlloc: {
      const DWORD db = handle();
      const uint32_t t = in.U32();
      if (refused()) return true;
      TffSqlStmtID stmt = 0;
      // The statement is allocated for this client's engine id and, on success, becomes one of its
      // handles.
      const TffResult rc = engine_.SQLAlloc(c.engineClient, db, t, stmt);
      if (rc == 0) c.handles.insert(stmt);
      return done(WithBody(rc, out.U32(stmt)));
    }
    case ffnmSQLExec:
    case ffnmSQLExecDirect: {
      const bool direct = msg.msgID == ffnmSQLExecDirect;
      const DWORD owner = handle();  // the database, or the statement
      // ExecDirect carries a 32-bit field between the handle and the mode; Exec has none, and `t`
      // stays 0.
      const uint32_t t = direct ? in.U32() : 0;
      const auto mode = TffOpenMode(in.U8());
      if (refused()) return true;
      std::string text;
      // The statement text follows the fixed fields and must end in a zero byte.
      if (direct && !ZeroEndedText(in.Rest(), text)) return done(Code(kMalformed));
      TffCursorID cursor = 0;
      TMemoryStream s;
      const TffResult rc = direct ? engine_.SQLExecDirect(c.engineClient, owner, text, t, mode, cursor, &s)
                                  : engine_.SQLExec(owner, mode, cursor, &s);
      // A new cursor becomes the client's only when the call succeeded and the engine produced
      // one.
      if (rc == 0 && cursor != 0) c.handles.insert(cursor);
      // The cursor handle, then the engine's description of it.
      out.U32(cursor).Bytes(s.Memory(), cursor ? size_t(s.Size()) : 0);
      return done(WithBody(rc, out));
    }
    case ffnmSQLFree: {
      const DWORD stmt = handle();
      if (refused()) return true;
      // The handle leaves the client's set before the engine is asked, so it cannot be named again
      // even when freeing fails.
      c.handles.erase(stmt);
      return done(Code(engine_.SQLFree(stmt)));
    }
    case ffnmSQLPrepare: {
      const DWORD stmt = handle();
      if (refused()) return true;
      std::string text;
      if (!ZeroEndedText(in.Rest(), text)) return done(Code(kMalformed));
      TMemoryStream s;
      const TffResult rc = engine_.SQLPrepare(stmt, text, &s);
      return done(WithStream(rc, s));
    }
    case ffnmSQLSetParams: {
      const DWORD stmt = handle();
      if (refused()) return true;
      // Parameter count (16-bit), 40-byte descriptors, data length, data:
      // the parts must fill the body exactly.
      const auto rest = in.Rest();
      uint8_t word[2];
      in.Bytes(word, 2);
      // A little-endian 16-bit count: bytes 02 00 give 2 parameters, so 80 descriptor bytes
      // follow.
      const size_t count = size_t(word[0]) | size_t(word[1]) << 8;
      in.Bytes(nullptr, count * 40);
      const uint32_t dataLen = in.U32();
      // A body cut short anywhere, or whose data length disagrees with the bytes left, is refused
      // before the engine parses it.
      if (!in.Ok() || dataLen != in.Left()) return done(Code(kMalformed));
      TMemoryStream params, s;
      params.Write(rest.data(), Integer(rest.size()));
      params.SetPosition(0);
      const TffResult rc = engine_.SQLSetParams(stmt, &params, &s);
      return done(WithStream(rc, s));
    }

    // ---- server information ----
    case ffnmGetServerDateTime: {
      double now = 0;
      const TffResult rc = engine_.GetServerDateTime(now);
      uint64_t bits = 0;
      // The double's bits are sent as they are, in a 64-bit field.
      std::memcpy(&bits, &now, sizeof bits);
      return done(WithBody(rc, out.U64(bits)));
    }
    case ffnmGetServerSystemTime: {
      TffSystemTime t;
      const TffResult rc = engine_.GetServerSystemTime(t);
      // Eight 16-bit fields in this fixed order, year first and milliseconds last.
      for (Word w : {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds})
        out.U16(w);
      return done(WithBody(rc, out));
    }
    case ffnmGetServerGUID:
    case ffnmGetServerID: {
      std::array<Byte, 16> id{};
      const TffResult rc = msg.msgID == ffnmGetServerGUID ? engine_.GetServerGUID(id) : engine_.GetServerID(id);
      return done(WithBody(rc, out.Bytes(id.data(), id.size())));
    }
    case ffnmGetServerStatistics:
    case ffnmGetCmdHandlerStatistics:
    case ffnmGetTransportStatistics: {
      const bool server = msg.msgID == ffnmGetServerStatistics;
      // Only the handler and transport requests carry an index; only the transport request carries
      // a transport number.
      const int32_t index = server ? 0 : int32_t(in.U32());
      const int32_t transport = msg.msgID == ffnmGetTransportStatistics ? int32_t(in.U32()) : 0;
      if (refused()) return true;
      std::vector<Byte> stats;
      const TffResult rc = engine_.GetServerStatistics(stats);
      if (rc != 0) return done(Code(rc));
      // Padded to the full record size, so reading the handler count at 324 stays inside it.
      stats.resize(ffcServerStatisticsSize, 0);
      // This manager is the last of the engine's command handlers, with
      // one transport: the one it serves.
      const int32_t engineHandlers = int32_t(ffGetU32(stats.data() + 324));
      // The index one past the engine's own handlers names this manager, which exists as a handler
      // only while it serves a transport.
      const bool mine = transport_ != nullptr && index == engineHandlers;
      if (server) {
        // The server record counts this manager among the handlers when it serves a transport.
        if (transport_) ffPutU32(stats.data() + 324, uint32_t(engineHandlers + 1));
        return done(WithBody(0, out.Bytes(stats.data(), stats.size())));
      }
      if (msg.msgID == ffnmGetCmdHandlerStatistics) {
        if (mine) return done(WithBody(0, out.U32(1)));
        Integer count = 0;
        const TffResult r = engine_.GetCmdHandlerStatistics(index, count);
        return done(WithBody(r, out.U32(uint32_t(count))));
      }
      if (mine) {
        // This manager has only transport 0; any other number is answered kNoObject.
        if (transport != 0) return done(Code(kNoObject));
        const auto record = TransportStatistics();
        return done(WithBody(0, out.Bytes(record.data(), record.size())));
      }
      std::vector<Byte> record;
      const TffResult r = engine_.GetTransportStatistics(index, transport, record);
      // Padded or cut to the fixed record size whatever the engine returned.
      record.resize(ffcTransportStatisticsSize, 0);
      return done(WithBody(r, out.Bytes(record.data(), record.size())));
    }
    default:
      return false;
  }
}
