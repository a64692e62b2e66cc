/*
 * Runs the remote engine against FakeServer and checks what it sends and how it treats replies.
 * Canned answers keyed by message id hand the engine handles and malformed data; after Finish the
 * server log, ids in decimal and bodies in hex, shows which requests went out. The last test calls
 * the reply readers directly on bytes built with Cat and U32.
 */
#include "db/remote/ffclreng.h"

#include <gtest/gtest.h>

#include "fake_server.h"
#include "remote_client.h"
#include "wire_bytes.h"
#include "platform/rtl/streams.h"

namespace {

// A table whose record is 1000 bytes: 995 bytes of data, a 4-byte field and
// a byte of null flags.
std::vector<uint8_t> DictionaryStream(uint32_t& recordLength) {
  // 995 + 4 + 1 null-flag byte gives the 1000-byte record the next test asserts.
  TffDataDictionary d(4096);
  d.AddField("A", "", fftByteArray, 995, 0, false, nullptr);
  d.AddField("I", "", fftInt32, 0, 0, false, nullptr);
  recordLength = uint32_t(d.GetRecordLength());
  TMemoryStream s;
  d.WriteToStream(s);
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

TEST(RemoteEngineTest, TransactionsSendTheirFlagsAndWrongHandlesSendNothing) {
  FakeServer server("echo", "", Answers{{0x0200, {0, U32(0x51)}}, {0x0100, {0, U32(0x61)}}});
  std::vector<std::string> log;
  {
    Remote r(server.Port());
    ASSERT_EQ(r.rc, 0);
    TffSessionID session = 0;
    ASSERT_EQ(r.engine.SessionAdd(r.client, 1000, session), 0);
    TffDatabaseID db = 0;
    ASSERT_EQ(r.engine.DatabaseOpen(r.client, "journal", omReadWrite, smShared, 1000, db), 0);
    EXPECT_EQ(r.engine.TransactionStart(db, true), 0);
    EXPECT_EQ(r.engine.TransactionRollback(db), 0);
    EXPECT_EQ(r.engine.TransactionCommit(db), 0);
    // Handles of another kind, or unknown, are refused before any traffic.
    EXPECT_EQ(r.engine.TransactionCommit(session), ffrcInvalidHandle);
    EXPECT_EQ(r.engine.TransactionCommit(r.client), ffrcInvalidHandle);
    EXPECT_EQ(r.engine.CursorSetToBegin(db), ffrcInvalidHandle);
    EXPECT_EQ(r.engine.SessionAdd(db, 0, session), ffrcInvalidHandle);
    EXPECT_EQ(r.engine.RecordGet(12345, ffsltNone, nullptr), ffrcInvalidHandle);
    TffSessionID current = 0;
    EXPECT_EQ(r.engine.SessionGetCurrent(r.client, current), 0);
    EXPECT_EQ(current, session);
    // Stopping the transport before Finish lets the server reach end of input and exit; Finish
    // waits for that.
    r.transport.Stop();
    log = server.Finish();
  }
  // 1024 and 1025 are 0x0400 and 0x0401; each body is 61 00 00 00, the little-endian 0x61 from the
  // 0x0100 answer, then a flag byte, and 1025 is seen twice, once with 0 and once with 1.
  EXPECT_TRUE(std::count(log.begin(), log.end(), "body id=1024 6100000001"));
  EXPECT_TRUE(std::count(log.begin(), log.end(), "body id=1025 6100000000"));
  EXPECT_TRUE(std::count(log.begin(), log.end(), "body id=1025 6100000001"));
  EXPECT_EQ(CountPrefix(log, "body id=1025"), 2u);
  EXPECT_EQ(CountPrefix(log, "body id=1792"), 0u);
}

TEST(RemoteEngineTest, RepliesAreCheckedBeforeUse) {
  uint32_t recLen = 0;
  auto dict = DictionaryStream(recLen);
  ASSERT_EQ(recLen, 1000u);
  // The 0x0500 answer carries 0x71, the dictionary stream and a zero; the 1000-byte record length
  // in that stream is what the 999 bytes answering 0x0800 fall short of.
  Answers answers{
      {0x0200, {0, U32(0x51)}},
      {0x0100, {0, U32(0x61)}},
      {0x0500, {0, Cat({U32(0x71), dict, U32(0)})}},
      // A record 1 byte short.
      {0x0800, {0, std::vector<uint8_t>(999, 7)}},
      // Claims 1000 bytes read, carries 10.
      {0x0602, {0, Cat({U32(1000), std::vector<uint8_t>(10, 1)})}},
      {0x0603, {0, {1, 2}}},
  };
  FakeServer server("echo", "", answers);
  std::vector<std::string> log;
  {
    Remote r(server.Port());
    ASSERT_EQ(r.rc, 0);
    TffDatabaseID db = 0;
    ASSERT_EQ(r.engine.DatabaseOpen(r.client, "journal", omReadWrite, smShared, 1000, db), 0);
    TffCursorID cursor = 0;
    ASSERT_EQ(r.engine.TableOpen(db, "Pages", false, "", 0, omReadWrite, smShared, 1000, cursor, nullptr), 0);
    std::vector<uint8_t> record(recLen);
    EXPECT_EQ(r.engine.RecordGet(cursor, ffsltNone, record.data()), ffrcReplyMismatch);
    DWORD bytesRead = 99;
    uint8_t small[16];
    EXPECT_EQ(r.engine.BLOBRead(cursor, TffInt64{1, 0}, 0, 16, small, bytesRead), ffrcReplyMismatch);
    EXPECT_EQ(bytesRead, 0u);
    DWORD length = 0;
    EXPECT_EQ(r.engine.BLOBGetLength(cursor, TffInt64{1, 0}, length), ffrcReplyMismatch);
    // 66 records of 1000 bytes cannot come back in one reply: refused unsent.
    std::vector<uint8_t> batch(66 * recLen);
    Integer count = -1;
    TffResult batchError = 0;
    // 66 × 1000 = 66000 bytes fails the size check that 65 records pass, so the call is refused
    // before sending and count is 0.
    EXPECT_EQ(r.engine.RecordGetBatch(cursor, 66, batch.data(), count, batchError), ffrcRowFetchLimit);
    EXPECT_EQ(count, 0);
    r.transport.Stop();
    log = server.Finish();
  }
  // 2048 is 0x0800, answered with the short record and sent once; no frame with 2057, 0x0809, was
  // sent.
  EXPECT_EQ(CountPrefix(log, "frame id=2057"), 0u);
  EXPECT_EQ(CountPrefix(log, "frame id=2048"), 1u);
}

TEST(RemoteEngineTest, RawRequestsAndServerFlags) {
  FakeServer server("echo", "", Answers{{0x0B00, {0, {1}}}, {0x0B02, {5, {}}}});
  Remote r(server.Port());
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(r.engine.GetIsReadOnly());
  TMemoryStream reply;
  const uint8_t body[2] = {9, 9};
  // The body reaches the server unchanged, logged as 0909 under 2816, which is 0x0B00; the
  // one-byte answer fills the reply stream.
  EXPECT_EQ(r.engine.ProcessRequest(r.client, 0x0B00, 1000, body, 2, &reply), 0);
  EXPECT_EQ(reply.Size(), 1);
  // A nonzero error code in the answer, 5 here, becomes the return value.
  EXPECT_EQ(r.engine.ProcessRequest(r.client, 0x0B02, 1000, nullptr, 0, nullptr), 5);
  EXPECT_EQ(r.engine.ProcessRequest(12345, 0x0B00, 1000, nullptr, 0, nullptr), ffrcInvalidHandle);
  r.transport.Stop();
  auto log = server.Finish();
  EXPECT_TRUE(std::count(log.begin(), log.end(), "body id=2816 0909"));
}

TEST(RemoteEngineTest, AnswerToAnotherMessageGives10760) {
  FakeServer server("wrongid");
  Remote r(server.Port());
  ASSERT_EQ(r.rc, 0);
  TffSessionID session = 0;
  // wrongid mode answers with the request's id plus one, which the engine refuses instead of
  // taking as the reply.
  EXPECT_EQ(r.engine.SessionAdd(r.client, 1000, session), ffrcReplyMismatch);
}

TEST(RemoteEngineTest, AfterALostConnectionWritesFailWith292) {
  FakeServer server("close", "", Answers{{0x0100, {0, U32(0x61)}}});
  Remote r(server.Port());
  ASSERT_EQ(r.rc, 0);
  TffDatabaseID db = 0;
  // This request has a canned answer; close mode hangs up only on a last frame without one.
  ASSERT_EQ(r.engine.DatabaseOpen(r.client, "journal", omReadWrite, smShared, 1000, db), 0);
  // The server goes away on the next request.
  EXPECT_EQ(r.engine.TransactionStart(db, false), ffrcConnectionLost);
  // From now on nothing may report success; closing stays quiet.
  EXPECT_EQ(r.engine.TransactionCommit(db), ffrcConnectionLost);
  EXPECT_EQ(r.engine.DatabaseClose(db), 0);
  EXPECT_EQ(r.engine.ClientRemove(r.client), 0);
}

TEST(RemoteReplyTest, ReadersClampAndRefuse) {
  std::vector<uint8_t> buffer(8, 0xEE);
  DWORD got = 0;
  // More bytes than asked: only what was asked is copied.
  EXPECT_EQ(ffReadBLOBReply(Cat({U32(6), {1, 2, 3, 4, 5, 6}}), 4, buffer.data(), got), 0);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(buffer[4], 0xEE);
  // Two bytes are too few for even the 4-byte count.
  EXPECT_EQ(ffReadBLOBReply(std::vector<uint8_t>{1, 2}, 4, buffer.data(), got), ffrcReplyMismatch);
  int32_t count = 0, err = 0;
  // Count 2, error 0, then 8 bytes: two records of 4 fill it exactly.
  EXPECT_EQ(ffReadRecordBatchReply(Cat({U32(2), U32(0), std::vector<uint8_t>(8)}), 4, 2, buffer.data(), count, err), 0);
  EXPECT_EQ(count, 2);
  // A count past the records asked for, or past the bytes present.
  EXPECT_EQ(ffReadRecordBatchReply(Cat({U32(3), U32(0), std::vector<uint8_t>(12)}), 4, 2, buffer.data(), count, err),
            ffrcReplyMismatch);
  EXPECT_EQ(ffReadRecordBatchReply(Cat({U32(2), U32(0), std::vector<uint8_t>(7)}), 4, 2, buffer.data(), count, err),
            ffrcReplyMismatch);
  EXPECT_TRUE(ffBatchTooLarge(1000, 66));
  EXPECT_FALSE(ffBatchTooLarge(1000, 65));
}

}  // namespace
