// Reply readers of the batch and statement requests.
#include <algorithm>

#include "db/remote/ffclprxy.h"

TffResult ffReadBatchCodesReply(std::span<const uint8_t> reply, uint32_t count, std::vector<TffResult>& codes) {
  codes.assign(count, 0);
  if (reply.size() / 4 < count) return ffrcReplyMismatch;
  TffResult first = 0;
  for (uint32_t i = 0; i < count; ++i) {
    codes[i] = TffResult(int32_t(ffGetU32(reply.data() + size_t(i) * 4)));
    if (first == 0) first = codes[i];
  }
  return first;
}

TffResult ffReadResultSetReply(std::span<const uint8_t> reply, uint32_t& cursor, TffDataDictionary& dict) {
  cursor = 0;
  TffReplyReader in(reply);
  const uint32_t handle = in.U32();
  if (!in.Ok()) return ffrcReplyMismatch;
  if (handle == 0) return 0;
  if (!ffReadDictionary(in, dict)) return ffrcReplyMismatch;
  // A result set is read through its first index; it must have one.
  if (dict.IndexCount() < 1 || dict.GetRecordLength() <= 0) return ffrcReplyMismatch;
  cursor = handle;
  return 0;
}
