/*
 * Starts the Python server in kScript as a child process and gives the test its port and log. The
 * constructor writes the script and an answers file into a fresh test folder, forks and execs
 * python3 with the mode, log path, socket path, port file and answers file, then polls the port
 * file. Finish waits for the child to end on its own and reads the log; the destructor kills any
 * child still running and removes the folder.
 */
#include "fake_server.h"

#include "tests/support/temp_root.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// The script serves one connection. It reads an attach frame, replies with client id 7 and its
// settings, hangs up unless that id comes back in the next frame, then logs each frame and replies
// from the answers or as the mode says. Bytes past offset 8 are XORed with a 256-byte pad made
// from seed 1, except in frames whose first 32-bit value is 0x0F. A header packs as
// '<iiiIIiIBBBB', 32 bytes, so a reply with 5 data bytes has total 37. A bare 4-byte 10 is logged
// as keepalive and skipped.
const char* kScript = R"PY(
import socket, struct, sys
mode, logpath, unixpath, portfile = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
answers = {}
if len(sys.argv) > 5:
    for line in open(sys.argv[5]):
        mid, err, hexdata = line.split()
        answers[int(mid)] = (int(err), bytes.fromhex(hexdata[1:]))
log = open(logpath, 'w', buffering=1)

def pad(seed):
    x = int(seed)
    def rem(a, b):
        r = abs(a) % b
        return -r if a < 0 else r
    x = rem(x, 259200)
    out = []
    for _ in range(256):
        x = rem(x * 7141 + 54773, 259200)
        q = abs(x * 256) // 259200
        out.append((-q if x < 0 else q) & 0xFF)
    return bytes(out)

P = pad(1)
def scramble(frame):
    if len(frame) <= 8 or struct.unpack_from('<i', frame)[0] == 0x0F:
        return frame
    b = bytearray(frame)
    for i in range(8, len(b)):
        b[i] ^= P[(i - 8) % 256]
    return bytes(b)

if unixpath:
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    srv.bind(unixpath)
else:
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(('127.0.0.1', 0))
srv.listen(1)
port = 0 if unixpath else srv.getsockname()[1]
with open(portfile + '.tmp', 'w') as f:
    f.write(str(port))
import os
os.rename(portfile + '.tmp', portfile)
srv.settimeout(20)
conn, _ = srv.accept()
conn.settimeout(20)
buf = b''
def recv_more():
    global buf
    d = conn.recv(65536)
    if not d:
        raise EOFError
    buf += d
def read_frame():
    global buf
    while True:
        while len(buf) < 4:
            recv_more()
        if buf[:4] == b'\x0a\x00\x00\x00':
            buf = buf[4:]
            log.write('keepalive\n')
            continue
        while len(buf) < 8:
            recv_more()
        n = struct.unpack_from('<i', buf, 4)[0]
        while len(buf) < n:
            recv_more()
        f, buf = buf[:n], buf[n:]
        return scramble(f)
def reply(h, msgid, err, data):
    hdr = struct.pack('<iiiIIiIBBBB', msgid, 32 + len(data), len(data), h[3], h[4], err, 0, 1, 1, 0, 2)
    conn.sendall(scramble(hdr + data))

try:
    f = read_frame()
    h = struct.unpack_from('<iiiIIiIBBBB', f)
    log.write('attach len=%d id=%d total=%d clear=%d user=%s version=%d\n' % (
        len(f), h[0], h[2], int(f[33:33+f[32]] == b'alice'), f[65:65+f[64]].decode(), struct.unpack_from('<i', f, 100)[0]))
    secure = 1 if mode == 'secure' else 0
    seed = 1 ^ (0x1234 if secure else 0)
    lastmsg, ka, retries = (200, 100, 2) if mode == 'idle' else (30000, 5000, 5)
    reply(h, 0x0F, 0, struct.pack('<IiiIIIB', 7, 21300, seed, lastmsg, ka, retries, secure))
    f = read_frame()
    h = struct.unpack_from('<iiiIIiIBBBB', f)
    log.write('check id=%d client=%d total=%d len=%d\n' % (h[0], h[3], h[2], len(f)))
    if h[3] != 7:
        # Read with the wrong pad: a real server hangs up on a stranger's id.
        conn.close()
        raise EOFError
    reply(h, 0x09, *(answers.get(0x09, (0, b''))))
    while True:
        f = read_frame()
        h = struct.unpack_from('<iiiIIiIBBBB', f)
        log.write('frame id=%d len=%d total=%d first=%d last=%d client=%d\n' % (h[0], len(f), h[2], h[7], h[8], h[3]))
        if len(f) < 512:
            log.write('body id=%d %s\n' % (h[0], f[32:].hex()))
        if not h[8]:
            continue
        if h[0] in answers:
            reply(h, h[0], answers[h[0]][0], answers[h[0]][1])
            continue
        if mode == 'echo':
            reply(h, h[0], 0, b'')
        elif mode == 'wrongid':
            reply(h, h[0] + 1, 0, b'')
        elif mode == 'late':
            # Answers after the caller gave up; then answers the next at once.
            import time
            if h[0] == 0x800:
                time.sleep(1.0)
            reply(h, h[0], 0, b'late' if h[0] == 0x800 else b'')
        elif mode == 'close':
            conn.close()
            break
except (EOFError, OSError, socket.timeout):
    log.write('eof\n')
)PY";

}  // namespace

FakeServer::FakeServer(const std::string& mode, const std::string& unixPath,
                       const std::map<int, std::pair<int, std::vector<uint8_t>>>& answers) {
  dir_ = MakeTestFolder("quorvel-fake-");
  std::ofstream(dir_ + "/server.py") << kScript;
  const std::string script = dir_ + "/server.py", log = dir_ + "/log", portFile = dir_ + "/port";
  const std::string answerFile = dir_ + "/answers";
  {
    std::ofstream out(answerFile);
    for (auto& [id, a] : answers) {
      // The x keeps a third field present when a reply has no data; the script drops it with
      // hexdata[1:].
      out << id << ' ' << a.first << " x";
      for (uint8_t b : a.second) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        out << hex;
      }
      out << '\n';
    }
  }
  pid_ = fork();
  if (pid_ == 0) {
    execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), log.c_str(), unixPath.c_str(), portFile.c_str(),
           answerFile.c_str(), static_cast<char*>(nullptr));
    // If exec fails the child exits at once with 127 instead of running on as a copy of the test;
    // the port file then never appears and the constructor throws.
    _exit(127);
  }
  // The script writes the port to a .tmp file and renames it, so a read sees either nothing or the
  // whole number; 500 tries 10 ms apart allow about 5 seconds. With a socket path the number read
  // is 0.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(portFile);
    if (in >> port_) return;
    usleep(10000);
  }
  throw std::runtime_error("fake server did not start");
}

FakeServer::~FakeServer() {
  if (pid_ > 0) {
    // SIGTERM ends a server still blocked in accept or recv, whose own timeouts are 20 seconds,
    // and waitpid reaps it before its folder is removed.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

std::vector<std::string> FakeServer::Finish() {
  // No signal is sent here: this returns once the script ends, after end of input, a 20-second
  // timeout, a wrong client id or the hang-up in close mode. Setting pid_ to -1 keeps the
  // destructor from signalling or waiting again.
  if (pid_ > 0) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::vector<std::string> lines;
  std::ifstream in(dir_ + "/log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
