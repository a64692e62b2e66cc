// Frames written by hand for the listening transport's tests, and the
// steps of a peer that sends them: connecting from an address of the
// loopback, attaching, logging in. Every wait is bounded (3 s).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <cstdint>
#include <cstring>
#include <vector>

#include "db/remote/ffllprot.h"
#include "db/remote/ffnetmsg.h"

// One request frame, unscrambled; `lengthOverride` (when not -1) is written
// as its length instead of its own.
inline std::vector<uint8_t> RawFrame(int32_t id, uint32_t client, std::vector<uint8_t> data, int32_t total,
                                     uint8_t first, uint8_t last, int32_t lengthOverride = -1,
                                     uint32_t requestID = 9) {
  TffMsgHeader h;
  h.msgID = id;
  h.msgLen = lengthOverride >= 0 ? lengthOverride : int32_t(32 + data.size());
  h.totalLen = total;
  h.clientID = client;
  h.requestID = requestID;
  h.firstPart = first;
  h.lastPart = last;
  std::vector<uint8_t> f(32);
  ffEncodeHeader(h, f.data());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The attach of user alice with this build's client version.
inline std::vector<uint8_t> AttachBody() {
  std::vector<uint8_t> b(72);
  b[0] = 5;
  std::memcpy(&b[1], "alice", 5);
  b[32] = 5;
  std::memcpy(&b[33], "alice", 5);
  ffPutU32(&b[68], uint32_t(ffcClientVersion));
  return b;
}

// Reads one whole reply frame, or nothing when the server hung up first.
inline std::vector<uint8_t> ReadFrame(int fd) {
  std::vector<uint8_t> buf;
  uint8_t tmp[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return {};
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return {};
    buf.insert(buf.end(), tmp, tmp + n);
    if (buf.size() >= 8 && buf.size() >= ffGetU32(&buf[4])) return buf;
  }
}

// Attaches as alice on `fd`: `pad` gets the connection's scrambling pad and
// `id` the client id it was given. False when no attach reply came.
inline bool Attach(int fd, TffScramblePad& pad, uint32_t& id) {
  auto attach = RawFrame(ffnmAttachServer, 0, AttachBody(), 72, 1, 1);
  if (send(fd, attach.data(), attach.size(), MSG_NOSIGNAL) != ssize_t(attach.size())) return false;
  auto reply = ReadFrame(fd);
  if (reply.size() != 32u + ffcAttachReplySize) return false;
  id = ffGetU32(&reply[32]);
  pad = ffMakePad(int32_t(ffGetU32(&reply[40])));
  return true;
}

// Scrambles `frame` with `pad` and sends it whole; false when it could not.
inline bool SendScrambled(int fd, const TffScramblePad& pad, std::vector<uint8_t> frame) {
  ffScramble(pad, frame);
  return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}

// Attaches as above and passes the channel check (the log-in).
inline bool AttachAndLogIn(int fd, TffScramblePad& pad) {
  uint32_t id = 0;
  if (!Attach(fd, pad, id)) return false;
  if (!SendScrambled(fd, pad, RawFrame(ffnmCheckSecureComms, id, {'p', 'w'}, 2, 1, 1))) return false;
  auto answer = ReadFrame(fd);
  if (answer.size() < 32) return false;
  ffScramble(pad, answer);
  return ffDecodeHeader(answer.data()).errorCode == 0;
}

// A TCP connection from `source` (an address of the loopback: 127.0.0.2 is
// another peer than 127.0.0.1) to the loopback's `port`; -1 when refused.
inline int ConnectFrom(const std::string& source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed `fd` (unread bytes before are skipped).
inline bool HungUp(int fd) {
  uint8_t tmp[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return false;
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}
