// How the engine manager's request handlers shape their answers: a bare
// result code, or a code with the reply body, which goes back only when the
// request succeeded. Shared by the handler files of the engine manager only.
#pragma once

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

}  // namespace ffengm
