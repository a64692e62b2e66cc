// What the engine manager's request handlers share: their answers (a bare
// result code, or a code with the reply body, which goes back only when the
// request succeeded) and how a body is refused (short, or naming a handle
// its client was not given). For the engine manager's own files only.
#pragma once

#include <optional>
#include <set>

#include "db/remote/ffclbody.h"
#include "db/remote/ffllengm.h"
#include "platform/rtl/streams.h"

namespace ffengm {

using Answer = TffListeningTransport::Answer;

// The answer to a request whose body does not hold what its counts and
// lengths promise.
inline constexpr TffResult kMalformed = ffrcReplyMismatch;

inline Answer Code(TffResult rc) {
  Answer a;
  a.error = rc;
  return a;
}

inline Answer WithBody(TffResult rc, const TffBody& body) {
  Answer a;
  a.error = rc;
  if (rc == 0) a.data.assign(body.Span().begin(), body.Span().end());
  return a;
}

inline Answer WithStream(TffResult rc, TMemoryStream& s) {
  Answer a;
  a.error = rc;
  if (rc == 0 && s.Size() > 0) a.data.assign(s.Memory(), s.Memory() + s.Size());
  return a;
}

// Reads a handle from `in`; one the client was not given (not in `own`)
// marks the request `foreign`.
inline DWORD ReadOwnHandle(TffReplyReader& in, const std::set<DWORD>& own, bool& foreign) {
  const DWORD h = in.U32();
  if (!own.count(h)) foreign = true;
  return h;
}

// After a request's fixed fields: the answer to a body that came short, else
// to one that named a foreign handle, else to a name too long for its field;
// none when the request can be served.
inline std::optional<Answer> Refusal(const TffReplyReader& in, bool foreign) {
  if (!in.Ok()) return Code(kMalformed);
  if (foreign) return Code(ffrcInvalidHandle);
  if (in.Refusal() != 0) return Code(in.Refusal());
  return std::nullopt;
}

// The same for handlers that fill in `answer`: true when they did.
inline bool Refused(const TffReplyReader& in, bool foreign, Answer& answer) {
  const auto r = Refusal(in, foreign);
  if (r) answer = *r;
  return r.has_value();
}

}  // namespace ffengm
