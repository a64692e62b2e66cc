// The running copies of one program, as this user's processes see them.
//
// Every copy that takes part holds a place: an exclusive lock on a file
// "<n>.lock" in a folder only this user can enter, and a listening local
// socket "<n>.sock" beside it through which a later copy can ask it to come
// forward. The folder is $XDG_RUNTIME_DIR/krn-instances-<key> (else
// /tmp/krn-instances-<uid>/<key>), where the key is made from the copies'
// shared name; every folder on the way is checked to be this user's own and
// closed to others, and both ends of a connection check that the peer runs
// as this user, so no other account can count as a copy or ask one to act.
//
// Starting copies take turns (a start lock, waited for with a time-out), so
// two copies started together do not both count each other and both end.
// A copy that ends, even killed, gives its place up with its lock; a socket
// left behind is replaced by the next holder of that place.
//
// A request goes with a token: one byte in a pipe whose read end the asking
// copy keeps and also passes along with the request. Whichever copy reads
// that byte owns the request: the answering copy acts only on a request whose
// token it took, and an asking copy that stops waiting (its time-out, the
// other copy gone) takes the token back when it still can. A read of one byte
// from a pipe goes to one reader only, so a request is either carried out by
// the answering copy or left to the asking one, never both and never neither,
// however late the answering copy (stopped, busy) gets to it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// What a later copy asks of the copy before it.
struct TKRNInstanceRequest {
  bool ComeForward = true;
  // Files the later copy was started to open, absolute, in order; it ends
  // once they are taken, so the copy that takes them opens them.
  std::vector<std::string> Files;
};

// The most bytes of names one request carries; a longer list of files goes
// in several requests, up to kKRNMaxRequests, over the same connection and
// with one token, so that the files are taken or left all together.
constexpr size_t kKRNMaxRequestBytes = size_t(1) << 20;
constexpr int kKRNMaxRequests = 64;

class TKRNInstanceChannel {
 public:
  // Takes this copy's place among the copies sharing `name` and holds the
  // start lock until EndStart(). Null when there is no private folder to
  // meet in (then no copy can be seen, and none sees this one).
  static std::unique_ptr<TKRNInstanceChannel> Join(const std::string& name);
  // Stops answering and gives the place up.
  ~TKRNInstanceChannel();
  TKRNInstanceChannel(const TKRNInstanceChannel&) = delete;
  TKRNInstanceChannel& operator=(const TKRNInstanceChannel&) = delete;

  // The copies holding a place, this one included.
  int Count();
  // Asks the other copy that took its place last to come forward (as the
  // request says) and take the request's files, waiting up to `timeoutMs`
  // in all (connecting, sending, the answer). True when that copy took the
  // request: it comes forward and opens the files, also where its answer
  // came too late. False when it did not take it: the request is then
  // withdrawn and that copy never acts on it, so the files are still this
  // copy's. False at once, with nothing sent, for a file that is not an
  // absolute path or holds a NUL, a name longer than kKRNMaxRequestBytes or
  // more names than kKRNMaxRequests requests carry.
  bool AskOther(const TKRNInstanceRequest& request, int timeoutMs);
  bool AskOtherToComeForward(int timeoutMs) { return AskOther({}, timeoutMs); }
  // Answers later copies from now on: `handle` runs on the channel's own
  // thread for each request, so it may only hand the work on (post a
  // message). False when the socket cannot be made.
  bool Listen(std::function<void(TKRNInstanceRequest)> handle);
  // Lets the next starting copy count.
  void EndStart();

  const std::string& Folder() const { return folder_; }

 private:
  TKRNInstanceChannel() = default;
  void Serve();

  std::string folder_;  // ends in '/'
  int startFd_ = -1;    // the start lock while held, else -1
  int placeFd_ = -1;    // the lock on "<place_>.lock"; held for the channel's life
  int place_ = -1;
  int listenFd_ = -1;
  int stopFds_[2] = {-1, -1};  // written once to stop the server thread
  std::function<void(TKRNInstanceRequest)> handle_;
  std::thread server_;
};

// The private folder the copies of programs named `name` meet in, made when
// missing, without a trailing '/'; empty when no folder fit for it exists
// (one another user owns or can enter).
std::string KRNInstanceFolder(const std::string& name);
