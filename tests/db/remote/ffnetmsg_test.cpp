/*
 * Tests the message layer beneath the transports. ffSendMessage cuts a body into frames of at most
 * ffcMaxSocketFrame bytes, each a 32-byte header plus payload, and ffEncodeHeader and
 * ffDecodeHeader convert that header. ffSplitContainer unpacks multi-part containers.
 * TffDataMessageQueue reassembles, expires and expands messages, and TffRequest gathers a reply
 * and times out. The tests also cover the scramble pad and TffFrameReader, which cuts a byte
 * stream back into frames.
 */
#include "db/remote/ffnetmsg.h"

#include <gtest/gtest.h>

#include "db/remote/ffllcomm.h"
#include "db/remote/ffllprot.h"
#include "wire_bytes.h"

namespace {

// Sends a body of i*7 bytes through ffSendMessage and collects a copy of every frame handed to the
// callback; returning 0 from the callback continues the send.
std::vector<std::vector<uint8_t>> Frames(size_t dataLen, size_t maxFrame) {
  std::vector<uint8_t> data(dataLen);
  for (size_t i = 0; i < dataLen; ++i) data[i] = uint8_t(i * 7);
  std::vector<std::vector<uint8_t>> frames;
  TffMsgHeader h;
  h.msgID = ffnmBLOBWrite;
  ffSendMessage(h, data, maxFrame, [&](std::span<const uint8_t> f) {
    frames.emplace_back(f.begin(), f.end());
    return 0;
  });
  return frames;
}

TEST(MessageFramesTest, CutsAtTheFrameMaximum) {
  struct Case {
    size_t dataLen;
    std::vector<std::pair<size_t, std::pair<int, int>>> frames;  // length, (first, last)
  };
  // These cases imply a ffcMaxSocketFrame of 24576, leaving 24544 payload bytes per frame. An
  // empty body still sends one header-only frame; 24544 bytes exactly fill one frame; one byte
  // more spills into a second frame of 33 bytes.
  const Case cases[] = {
      {0, {{32, {1, 1}}}},
      {ffcMaxSocketFrame - 32, {{ffcMaxSocketFrame, {1, 1}}}},
      {ffcMaxSocketFrame - 31, {{ffcMaxSocketFrame, {1, 0}}, {33, {0, 1}}}},
      // A BLOB write of 24,525 bytes behind its cursor (4), BLOB number (8),
      // offset (4) and length (4).
      {24545, {{24576, {1, 0}}, {33, {0, 1}}}},
      {3 * (ffcMaxSocketFrame - 32), {{24576, {1, 0}}, {24576, {0, 0}}, {24576, {0, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataLen);
    auto frames = Frames(c.dataLen, ffcMaxSocketFrame);
    ASSERT_EQ(frames.size(), c.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      TffMsgHeader h = ffDecodeHeader(frames[i].data());
      EXPECT_EQ(frames[i].size(), c.frames[i].first);
      // msgLen is the size of the frame itself, while totalLen repeats the whole body's size in
      // every frame. Byte 30 is always written as zero.
      EXPECT_EQ(size_t(h.msgLen), frames[i].size());
      EXPECT_EQ(size_t(h.totalLen), c.dataLen);
      EXPECT_EQ(h.firstPart, c.frames[i].second.first);
      EXPECT_EQ(h.lastPart, c.frames[i].second.second);
      EXPECT_EQ(frames[i][30], 0);
    }
  }
}

TEST(MessageFramesTest, StopsAtTheFirstSendError) {
  std::vector<uint8_t> data(60000);
  int calls = 0;
  // 60000 bytes would need 3 frames, so stopping at 2 calls shows the third frame is never sent
  // once one fails.
  int32_t rc = ffSendMessage(TffMsgHeader{}, data, ffcMaxSocketFrame, [&](std::span<const uint8_t>) {
    return ++calls == 2 ? int32_t(ffrcConnectionLost) : 0;
  });
  EXPECT_EQ(rc, ffrcConnectionLost);
  EXPECT_EQ(calls, 2);
}

TEST(MessageFramesTest, HeaderRoundTripIgnoresTheReservedByte) {
  // Sets msgLen 45, clientID 7, requestID 99, errorCode -5 and timeout 1000, with firstPart 1 and
  // lastPart 0.
  TffMsgHeader h{ffnmRecordGet, 45, 13, 7, 99, -5, 1000, 1, 0, ffmtReply};
  uint8_t raw[32];
  ffEncodeHeader(h, raw);
  // The reserved byte is overwritten after encoding; decoding must not let it change any field.
  raw[30] = 0xEE;
  TffMsgHeader back = ffDecodeHeader(raw);
  EXPECT_EQ(back.msgID, h.msgID);
  EXPECT_EQ(back.msgLen, 45);
  EXPECT_EQ(back.clientID, 7u);
  EXPECT_EQ(back.requestID, 99u);
  EXPECT_EQ(back.errorCode, -5);
  EXPECT_EQ(back.timeout, 1000u);
  EXPECT_EQ(back.msgType, ffmtReply);
}

// Builds one container sub-record: 4-byte id, 4-byte length covering the 12-byte header plus its
// data, 2-byte error with the low byte first, a stream flag, a zero byte, then dataBytes bytes of
// 0xAB.
std::vector<uint8_t> Sub(int32_t id, uint32_t len, int16_t err, uint8_t stream, size_t dataBytes) {
  std::vector<uint8_t> s(12 + dataBytes, 0xAB);
  ffPutU32(s.data(), uint32_t(id));
  ffPutU32(s.data() + 4, len);
  s[8] = uint8_t(err);
  s[9] = uint8_t(uint16_t(err) >> 8);
  s[10] = stream;
  s[11] = 0;
  return s;
}

TEST(ContainerTest, SplitsAndRefusesBadSubRecordLengths) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::vector<int32_t> ids;
  };
  // Splitting stops at the first sub-record with an error (which is kept), at a length below 12,
  // at a length running past the data, or at a stub too short for a header. Sub-records before the
  // stop are returned.
  const Case cases[] = {
      {"two", Cat({Sub(0x800, 15, 0, 0, 3), Sub(0x801, 12, 0, 1, 0)}), {0x800, 0x801}},
      {"first has an error", Cat({Sub(0x800, 12, 5, 0, 0), Sub(0x801, 12, 0, 0, 0)}), {0x800}},
      // A length below the header would loop on the same offset forever.
      {"length 0", Cat({Sub(0x800, 0, 0, 0, 0), Sub(0x801, 12, 0, 0, 0)}), {}},
      {"length 11", Sub(0x800, 11, 0, 0, 0), {}},
      {"past the end", Cat({Sub(0x800, 12, 0, 0, 0), Sub(0x801, 99, 0, 0, 4)}), {0x800}},
      {"trailing stub", Cat({Sub(0x800, 12, 0, 0, 0), {1, 2, 3}}), {0x800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto subs = ffSplitContainer(c.data);
    std::vector<int32_t> ids;
    for (auto& s : subs) ids.push_back(s.msgID);
    EXPECT_EQ(ids, c.ids);
  }
  // Length 15 = 12 + 3 gives 3 data bytes. The error bytes read back as -2, and stream byte 1 sets
  // asStream.
  auto subs = ffSplitContainer(Cat({Sub(0x800, 15, 0, 0, 3), Sub(0x801, 12, -2, 1, 0)}));
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].data.size(), 3u);
  EXPECT_EQ(subs[1].errorCode, -2);
  EXPECT_TRUE(subs[1].asStream);
}

TEST(MessageQueueTest, GathersFramesUntilTheTotalArrives) {
  TffDataMessageQueue q;
  std::vector<uint8_t> a(10, 1), b(10, 2), c(5, 3);
  // The arguments are id, client, announced total 25, first part, timeout 1000 ms and request 42.
  // After 10 + 10 bytes, 5 are still missing.
  EXPECT_FALSE(q.AddMsg(0x800, 7, 25, a, 0, 1000, 42));
  EXPECT_FALSE(q.AppendMsg(0x800, 7, b, 42));
  EXPECT_EQ(q.Count(), 0u);
  // Another request's part does not complete this one.
  EXPECT_FALSE(q.AppendMsg(0x800, 7, c, 43));
  // More than the missing bytes: only the missing ones are taken.
  std::vector<uint8_t> tooMuch(50, 3);
  EXPECT_TRUE(q.AppendMsg(0x800, 7, tooMuch, 42));
  ASSERT_EQ(q.Count(), 1u);
  auto m = q.Pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data.size(), 25u);
  EXPECT_EQ(m->data[24], 3);
  EXPECT_EQ(q.IncompleteCount(), 0u);
}

// Refused: a negative total, a total over ffcMaxMessageTotal, and a total of 4 smaller than the
// 10-byte first part. None of them leaves an entry behind.
TEST(MessageQueueTest, RefusesTotalsItCannotTrust) {
  TffDataMessageQueue q;
  std::vector<uint8_t> part(10);
  EXPECT_FALSE(q.AddMsg(1, 1, -1, part, 0, 1000, 1));
  EXPECT_FALSE(q.AddMsg(1, 1, ffcMaxMessageTotal + 1, {}, 0, 1000, 2));
  EXPECT_FALSE(q.AddMsg(1, 1, 4, part, 0, 1000, 3));
  EXPECT_EQ(q.IncompleteCount(), 0u);
  EXPECT_EQ(q.Count(), 0u);
  // A continuation with nothing started is ignored.
  EXPECT_FALSE(q.AppendMsg(1, 1, part, 9));
  EXPECT_EQ(q.IncompleteCount(), 0u);
}

TEST(MessageQueueTest, PurgesUnfinishedMessagesAtExpiry) {
  TffDataMessageQueue q;
  auto t0 = TffDataMessageQueue::Clock::now();
  std::vector<uint8_t> part(4);
  q.AddMsg(1, 1, 100, part, 0, 1000, 1, t0);
  q.AddMsg(1, 1, 100, part, 0, 5000, 2, t0);
  // Expiry is inclusive: at exactly 1000 ms the 1000 ms entry goes, and the 5000 ms one stays.
  EXPECT_EQ(q.PurgeExpired(t0 + std::chrono::milliseconds(999)), 0u);
  EXPECT_EQ(q.PurgeExpired(t0 + std::chrono::milliseconds(1000)), 1u);
  EXPECT_EQ(q.IncompleteCount(), 1u);
}

TEST(MessageQueueTest, PopExpandsAContainerInOrder) {
  TffDataMessageQueue q;
  auto data = Cat({Sub(0x800, 12, 0, 0, 0), Sub(0x801, 13, 0, 0, 1)});
  q.AddMsg(ffnmMultiPartMessage, 7, int32_t(data.size()), data, 0, 1000, 5);
  q.AddMsg(0x900, 7, 0, {}, 0, 1000, 6);
  std::vector<int32_t> ids;
  // A container pops as its sub-messages, in order, before the message queued after it. The
  // sub-messages take the container's client id and request id 0.
  while (auto m = q.Pop()) {
    ids.push_back(m->msgID);
    if (m->msgID == 0x801) {
      EXPECT_EQ(m->requestID, 0u);
      EXPECT_EQ(m->clientID, 7u);
    }
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{0x800, 0x801, 0x900}));
}

TEST(RequestTest, ReplyBufferGrowsOnlyWithArrivingBytes) {
  TffRequest r(1, ffrmReq, 0, {}, 0x800);
  std::vector<uint8_t> part(8, 1);
  // The same limits as the queue apply to a reply's total. AddToReply fails until StartReply has
  // begun a reply.
  EXPECT_FALSE(r.StartReply(0x800, 0, part, -1));
  EXPECT_FALSE(r.StartReply(0x800, 0, part, ffcMaxMessageTotal + 1));
  EXPECT_FALSE(r.AddToReply(part));  // nothing started
  ASSERT_TRUE(r.StartReply(0x800, 0, part, 12));
  EXPECT_FALSE(r.ReplyComplete());
  // 8 bytes are already in; only 4 of the next 8 are needed for the total of 12, so the reply
  // stops at 12 bytes.
  EXPECT_TRUE(r.AddToReply(part));
  EXPECT_TRUE(r.ReplyComplete());
  EXPECT_EQ(r.TakeReply().size(), 12u);
}

TEST(RequestTest, TimeOutAbortsWithTheRequestsOwnId) {
  // A 10 ms time-out, so waiting 20 ms gives up. The request is then marked aborted with
  // ffrcTimeout, and its reply id is the request's own 0x0B00.
  auto r = std::make_shared<TffRequest>(1, ffrmReq, 10, std::span<const uint8_t>{}, 0x0B00);
  EXPECT_FALSE(r->WaitForReply(20));
  EXPECT_TRUE(r->Aborted());
  EXPECT_EQ(r->ErrorCode(), ffrcTimeout);
  EXPECT_EQ(r->ReplyMsgID(), 0x0B00);
  // A late reply still finds a live request and is dropped with it.
  EXPECT_TRUE(r->StartReply(0x0B00, 0, {}, 0));
  r->Signal();
  // Two requests built with the same arguments still get different request ids.
  EXPECT_NE(r->RequestID(), TffRequest(1, ffrmReq, 0, {}, 1).RequestID());
}

TEST(ScrambleTest, PadOfATopBitSeed) {
  // A seed with only the top bit set is negative as int32; its pad's first 8 bytes are pinned to
  // fixed values.
  auto pad = ffMakePad(int32_t(0x80000000u));
  const uint8_t expected[] = {0x4f, 0x58, 0xcc, 0x3c, 0x11, 0x86, 0xad, 0x6e};
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), pad.begin()));
}

TEST(ScrambleTest, LeavesIdLengthAndAttachFramesClear) {
  auto pad = ffMakePad(12345);
  std::vector<uint8_t> frame(300, 0x11);
  ffPutU32(frame.data(), ffnmRecordGet);
  auto original = frame;
  ffScramble(pad, frame);
  // The id and length bytes 0–7 are left alone. Bytes 8 and 264 use the same pad byte, so the pad
  // repeats every 256 bytes, and applying it twice restores the frame.
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 8, original.begin()));
  EXPECT_NE(frame, original);
  EXPECT_EQ(frame[8], original[8] ^ pad[0]);
  EXPECT_EQ(frame[8 + 256], original[8 + 256] ^ pad[0]);
  ffScramble(pad, frame);
  EXPECT_EQ(frame, original);

  std::vector<uint8_t> attach(104, 0x22);
  ffPutU32(attach.data(), ffnmAttachServer);
  auto attachOriginal = attach;
  ffScramble(pad, attach);
  EXPECT_EQ(attach, attachOriginal);
  // An 8-byte frame has only id and length, so there is nothing to scramble.
  std::vector<uint8_t> shortFrame = {1, 0, 0, 0, 8, 0, 0, 0};
  ffScramble(pad, shortFrame);
  EXPECT_EQ(shortFrame, (std::vector<uint8_t>{1, 0, 0, 0, 8, 0, 0, 0}));
}

TEST(ScrambleTest, SeedsAreNonZeroAndVary) {
  int32_t a = ffNewSeed(), b = ffNewSeed();
  EXPECT_NE(a, 0);
  EXPECT_NE(a, b);
}

// Makes a frame of len bytes filled with 0x5A, with a header giving id and length, so the reader
// can cut it back out of a stream.
std::vector<uint8_t> Frame(size_t len, int32_t id = ffnmRecordGet) {
  std::vector<uint8_t> f(len, 0x5A);
  TffMsgHeader h;
  h.msgID = id;
  h.msgLen = int32_t(len);
  ffEncodeHeader(h, f.data());
  return f;
}

TEST(FrameReaderTest, DeliversWholeFramesAndKeepAlives) {
  TffFrameReader reader(ffcMaxSocketFrame);
  std::vector<size_t> frames;
  int keepAlives = 0;
  TffFrameReader::Events ev{[&] { ++keepAlives; }, [&](std::span<uint8_t> f) { frames.push_back(f.size()); }};
  // Two keep-alives ahead of a frame, then two frames in one read, the
  // second split across reads.
  auto bytes = Cat({{0x0A, 0, 0, 0, 0x0A, 0, 0, 0}, Frame(40), Frame(ffcMaxSocketFrame)});
  // The first 100 bytes are two 8-byte keep-alives, the whole 40-byte frame, and 44 bytes of the
  // large frame, which stay held until the next Feed.
  ASSERT_TRUE(reader.Feed(std::span(bytes).first(100), ev));
  EXPECT_EQ(keepAlives, 2);
  EXPECT_EQ(frames, (std::vector<size_t>{40}));
  ASSERT_TRUE(reader.Feed(std::span(bytes).subspan(100), ev));
  EXPECT_EQ(frames, (std::vector<size_t>{40, ffcMaxSocketFrame}));
  EXPECT_EQ(reader.Held(), 0u);
}

// A reader that was sent nothing holds no room for a frame (a silent peer
// costs none); the room of one taken at the first byte holds what comes in
// however many reads, the rest of the frame moved to its front as each
// whole one goes.
TEST(FrameReaderTest, HoldsRoomOnlyOnceAByteArrives) {
  TffFrameReader reader(ffcMaxSocketFrame);
  EXPECT_FALSE(reader.HoldsRoom());
  std::vector<std::vector<uint8_t>> frames;
  TffFrameReader::Events ev{nullptr, [&](std::span<uint8_t> f) { frames.emplace_back(f.begin(), f.end()); }};
  auto second = Frame(ffcMaxSocketFrame);
  second.back() = 0x77;
  const auto bytes = Cat({Frame(40), second});
  // 24616 bytes go in 25 reads of at most 1000 bytes.
  for (size_t at = 0; at < bytes.size(); at += 1000)
    ASSERT_TRUE(reader.Feed(std::span(bytes).subspan(at, std::min<size_t>(1000, bytes.size() - at)), ev));
  EXPECT_TRUE(reader.HoldsRoom());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], Frame(40));
  EXPECT_EQ(frames[1], second);
  EXPECT_EQ(reader.Held(), 0u);
}

TEST(FrameReaderTest, RefusesFramesItCannotResynchroniseWith) {
  // 31 is below the 32-byte header, 8 is a keep-alive's size used as a frame length, and the last
  // is one past the maximum. Each must be refused with an error text set.
  for (size_t len : {size_t(31), size_t(8), ffcMaxSocketFrame + 1}) {
    SCOPED_TRACE(len);
    TffFrameReader reader(ffcMaxSocketFrame);
    auto f = Frame(40);
    ffPutU32(f.data() + 4, uint32_t(len));
    int delivered = 0;
    TffFrameReader::Events ev{nullptr, [&](std::span<uint8_t>) { ++delivered; }};
    EXPECT_FALSE(reader.Feed(f, ev));
    EXPECT_FALSE(reader.Error().empty());
    // After such an error the reader stays failed: even a well-formed frame is refused and nothing
    // is delivered.
    EXPECT_FALSE(reader.Feed(Frame(40), ev));
    EXPECT_EQ(delivered, 0);
  }
}

}  // namespace
