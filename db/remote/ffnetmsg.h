// Request and reply messages as they travel between a remote client and a
// server: the 32-byte frame header, the message identifiers, cutting a
// message into frames and reading the multi-part reply container.
//
// Every length here may come from the network, so the readers check each one
// against the bytes actually present before using it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// Message identifiers (the high byte names the group).
enum : int32_t {
  ffnmDetachServer = 0x0002,
  ffnmRequestServerName = 0x0006,
  ffnmServerNameReply = 0x0007,
  ffnmCheckSecureComms = 0x0009,
  ffnmKeepAlive = 0x000A,
  ffnmGetServerDateTime = 0x000C,
  ffnmCallServer = 0x000D,
  ffnmClientSetTimeout = 0x000E,
  ffnmAttachServer = 0x000F,
  ffnmGetServerSystemTime = 0x0010,
  ffnmGetServerGUID = 0x0011,
  ffnmGetServerID = 0x0012,
  ffnmMultiPartMessage = 0x00FF,
  ffnmSessionAdd = 0x0200,
  ffnmSessionRemove = 0x0201,
  ffnmStartTransaction = 0x0400,
  ffnmEndTransaction = 0x0401,
  ffnmOpenTable = 0x0500,
  ffnmBLOBRead = 0x0602,
  ffnmBLOBWrite = 0x0605,
  ffnmRecordGet = 0x0800,
  ffnmRecordModify = 0x0806,
  ffnmRecordGetBatch = 0x0809,
  ffnmServerIsReadOnly = 0x0B00,
};

// Cursors, records, BLOBs, SQL and server information.
enum : int32_t {
  ffnmBLOBDelete = 0x0601,
  ffnmAddFileBLOB = 0x0607,
  ffnmListBLOBFreeSpace = 0x0609,
  ffnmListBLOBSegments = 0x060A,
  ffnmCursorClone = 0x070A,
  ffnmCursorSetToCursor = 0x070B,
  ffnmCursorCopyRecords = 0x0710,
  ffnmCursorDeleteRecords = 0x0711,
  ffnmRecordExtractKey = 0x0807,
  ffnmRecordInsertBatch = 0x080A,
  ffnmRecordDeleteBatch = 0x080D,
  ffnmRecordIsLocked = 0x080E,
  ffnmSQLAlloc = 0x0900,
  ffnmSQLExec = 0x0901,
  ffnmSQLExecDirect = 0x0902,
  ffnmSQLFree = 0x0903,
  ffnmSQLPrepare = 0x0904,
  ffnmSQLSetParams = 0x0905,
  ffnmGetServerStatistics = 0x0B01,
  ffnmGetCmdHandlerStatistics = 0x0B02,
  ffnmGetTransportStatistics = 0x0B03,
};

// Tables, indexes, their rebuilds and locks.
enum : int32_t {
  ffnmReindexTable = 0x0300,
  ffnmRestructureTable = 0x0302,
  ffnmGetRebuildStatus = 0x0303,
  ffnmStartTransactionWith = 0x0402,
  ffnmAcqTableLock = 0x0510,
  ffnmRelTableLock = 0x0511,
  ffnmIsTableLocked = 0x0512,
  ffnmBuildTable = 0x0514,
  ffnmDeleteTable = 0x0515,
  ffnmRenameTable = 0x0516,
  ffnmAddIndex = 0x0519,
  ffnmDropIndex = 0x051A,
  ffnmSetTableAutoIncValue = 0x051B,
  ffnmGetTableAutoIncValue = 0x051C,
  ffnmGetTableRecCountAsync = 0x051D,
  ffnmGetTableVersion = 0x051E,
};

// Result codes the remote layer gives itself (texts in the general and
// error tables of the base library).
enum : int32_t {
  ffrcTimeout = 288,
  ffrcWaitFailed = 289,
  ffrcProtocolStart = 291,
  ffrcConnectionLost = 292,
  ffrcTransportError = 293,
  // A log-in refused because too many wait for their password check.
  ffrcServerBusy = 295,
  // A log-in refused, unchecked, while its name or peer is backed off after
  // failed log-ins; the reply body holds the seconds left (32 bits).
  ffrcLoginBackOff = 296,
  ffrcInvalidHandle = 9990,
  ffrcBadLogin = 10036,
  ffrcNotApplicable = 10756,
  ffrcReplyMismatch = 10760,
  ffrcCannotConnect = 11278,
  ffrcNotSupported = 12289,
};

// The seconds a backed-off log-in (ffrcLoginBackOff) was told to wait, the
// last time this thread was refused so; 0 before. Noted by the transport
// that got the refusal, read by whoever words it for the user.
void ffNoteLoginBackOff(uint32_t seconds) noexcept;
uint32_t ffLastLoginBackOff() noexcept;

// The most bytes of a password a log-in carries: its check is one message
// read before the log-in, which a server takes up to this size.
inline constexpr size_t ffcMaxPasswordBytes = 4096;

// What a refused log-in tells its user, and what the user can do; the same
// words for an unknown user and a wrong password, so that they do not tell
// which names exist.
inline constexpr char ffcBadLoginWords[] = "unknown user name or wrong password";
inline constexpr char ffcLostLoginWords[] = "the connection was lost during the log-in: try again";
// The words for a log-in backed off for `seconds` after failed log-ins of
// its user name (`byName`) or of its peer's address.
std::string ffBackOffWords(uint32_t seconds, bool byName);
// A server's answer to a backed-off log-in: the seconds left (what every
// client reads), then its words.
std::vector<uint8_t> ffBackOffBody(uint32_t seconds, bool byName);
// The words for a log-in refused with `code` (an attach or a password
// check) whose answer carried `body`: the server's own words where it sent
// them, else those this side knows for the code; empty for a code whose
// general text says it all.
std::string ffLoginRefusalWords(int32_t code, std::span<const uint8_t> body);

enum : uint8_t { ffmtRequest = 1, ffmtReply = 2 };

// Reply modes of a request and the labels the log uses for them.
enum TffReplyMode : uint8_t { ffrmReq = 0, ffrmPost = 1, ffrmPostAndWait = 2 };
const char* ffReplyModeLabel(TffReplyMode mode) noexcept;

inline constexpr size_t ffcMsgHeaderSize = 32;
// A keep-alive is a bare 4-byte frame holding only its id.
inline constexpr size_t ffcKeepAliveSize = 4;
// Largest frame of the socket protocols and of the single-user protocol.
inline constexpr size_t ffcMaxSocketFrame = 0x6000;
inline constexpr size_t ffcMaxSingleUserFrame = 0x10000;
// The attach request's body: client name (32), user id (32), time-out, version.
inline constexpr size_t ffcAttachRequestSize = 72;
inline constexpr size_t ffcAttachReplySize = 25;
inline constexpr int32_t ffcClientVersion = 21300;

struct TffMsgHeader {
  int32_t msgID = 0;
  int32_t msgLen = 0;    // this frame: header plus its data bytes
  int32_t totalLen = 0;  // the whole message's data over all its frames
  uint32_t clientID = 0;
  uint32_t requestID = 0;
  int32_t errorCode = 0;
  uint32_t timeout = 0;
  uint8_t firstPart = 0;
  uint8_t lastPart = 0;
  uint8_t msgType = ffmtRequest;
};

// Writes `h` little-endian into out[0..32); the reserved byte is written 0.
void ffEncodeHeader(const TffMsgHeader& h, uint8_t* out) noexcept;
// REQUIRES: at least 32 bytes at `in`. The reserved byte is ignored.
TffMsgHeader ffDecodeHeader(const uint8_t* in) noexcept;

// Sends `data` as frames of at most `maxFrame` bytes, each built into one
// buffer and handed to `send`. The header's msgLen, totalLen and part flags
// are filled here. Stops at the first non-zero result of `send` and returns it.
using TffFrameSink = std::function<int32_t(std::span<const uint8_t> frame)>;
int32_t ffSendMessage(TffMsgHeader header, std::span<const uint8_t> data, size_t maxFrame,
                      const TffFrameSink& send);

// One reply carried inside a multi-part container.
struct TffSubReply {
  int32_t msgID = 0;
  int16_t errorCode = 0;
  bool asStream = false;
  std::vector<uint8_t> data;
};

// Splits a container's data into its replies. A sub-record whose length is
// below its own 12-byte header or past the end stops the walk (what came
// before is kept); a first sub-record with an error is the only one taken.
std::vector<TffSubReply> ffSplitContainer(std::span<const uint8_t> data);

// Little-endian field helpers shared by the bodies.
inline void ffPutU32(uint8_t* p, uint32_t v) noexcept {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t ffGetU32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
