// libFuzzer target for the readers of reply bodies on the client: whatever a
// server sends back may claim any count or length. The first byte picks the
// reader, the next four its parameter (record length, bytes asked for, codes
// expected); the
// rest is the reply. A reader must refuse or clamp; it may never write past
// the caller's buffer (sized exactly as the engine sizes it) nor read past
// the reply. A crash or a sanitizer report is a finding.
//
// Built with -DQUORVEL_FUZZ=ON; run as
//   build/fuzz/fuzz/fuzz_remotereplies -max_total_time=180 <corpus dir> fuzz/corpus/remotereplies
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "db/remote/ffclprxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t which = data[0] % 7;
  const uint32_t param = ffGetU32(data + 1) % 70000;
  std::span<const uint8_t> reply(data + 5, size - 5);
  switch (which) {
    case 0: {
      std::vector<uint8_t> record(param);
      ffReadRecordReply(reply, param, record.data());
      break;
    }
    case 1: {
      std::vector<uint8_t> buffer(param);
      DWORD got = 0;
      if (ffReadBLOBReply(reply, param, buffer.data(), got) == 0 && got > param) abort();
      break;
    }
    case 2: {
      const uint32_t recLen = param % 2000 + 1;
      const uint32_t wanted = 65500 / recLen;
      std::vector<uint8_t> buffer(size_t(recLen) * wanted);
      int32_t count = 0, err = 0;
      if (ffReadRecordBatchReply(reply, recLen, wanted, buffer.data(), count, err) == 0 &&
          (count < 0 || uint32_t(count) > wanted))
        abort();
      break;
    }
    case 3: {
      TffDataDictionary dict(4096);
      uint32_t cursor = 0;
      int32_t index = 0;
      if (ffReadTableOpenReply(reply, cursor, dict, index) == 0 && (index < 0 || index >= dict.IndexCount()))
        abort();
      break;
    }
    case 5: {
      const uint32_t count = param % 20000;
      std::vector<TffResult> codes;
      ffReadBatchCodesReply(reply, count, codes);
      if (codes.size() != count) abort();
      break;
    }
    case 6: {
      TffDataDictionary dict(65536);
      uint32_t cursor = 0;
      if (ffReadResultSetReply(reply, cursor, dict) == 0 && cursor != 0 && dict.IndexCount() < 1) abort();
      break;
    }
    default: {
      TffReplyReader in(reply);
      while (in.Ok() && in.Left() > 0) {
        in.Short(param % 300 + 1);
        in.U32();
      }
      break;
    }
  }
  return 0;
}
