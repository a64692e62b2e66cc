// Why a file of the journal could not be read or written, as the engine
// names it (the class of its error, the system's error it carries, or what
// its reader of a file found), and the words and step the journal tells
// that cause in. Every window that tells such a fault takes its words from
// here, so that one cause reads the same wherever it is met, and the cause
// the engine named is the one told, never one guessed from where the fault
// was met.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "db/storage/ffsrctrl.h"
#include "platform/rtl/sysutils.h"

namespace jr {

// A fault told in the person's words: Message() is for the window,
// Details() the engine's own words, for the program's standard error and
// never a window (they name its codes and paths).
class ETold : public Exception {
 public:
  ETold(std::string words, std::string details) : Exception(std::move(words)), details_(std::move(details)) {}
  const std::string& Details() const noexcept { return details_; }

 private:
  std::string details_;
};

enum class TCause {
  Unknown,       // the engine named no cause the journal tells apart
  NoRight,       // the account may not (EACCES, EPERM)
  DiskFailing,   // the disk could not (an input/output error)
  CutShort,      // the file holds fewer bytes than its parts say
  Damaged,       // the file reads, but does not check out
  DiskFull,      // no room left (ENOSPC, EDQUOT)
  ReadOnlyDisk,  // the file system is mounted read-only (EROFS)
};

// The cause of the system's error `osError` (0: Unknown).
TCause CauseOfError(int osError) noexcept;
// The cause an error of the engine names: its class (a full disk, a
// read-only file system), the system's error a file error or a refused
// recovery carries, or the result code a client's error carries and the
// system's error noted behind it. Unknown for any other error.
TCause CauseOf(const std::exception& e) noexcept;
// Why the engine's reader found FFSTRAN.CFG unreadable (`r.status` is
// Unreadable).
TCause CauseOf(const TffControlRead& r) noexcept;

// Why `one` file (else several) cannot be read, for `cause`, as words that
// follow "cannot be read: "; `others`, another account owns them.
std::string WhyUnreadable(TCause cause, bool others, bool one);
// The step that makes the files `files` (full paths) readable again, as
// words that follow "To bring every save back: ", up to and with "start
// Quorvel again.". Commands give back a file another account owns.
std::string UnreadableStep(TCause cause, const std::vector<std::string>& files);

// Why a change could not be written, for `cause`: words that follow
// "could not ... : ".
std::string WhyNotWritten(TCause cause);
// What puts it right, for `cause`: words that begin a sentence, without its
// full stop ("Make room on the disk ...").
std::string NotWrittenStep(TCause cause);

// What the window says when the journal's tables could not be opened again
// for `cause` after a tool closed them (Backup, Restore, Pack): nothing is
// lost, and what puts it right.
std::string NotReopenedWords(TCause cause);

// What the window says when a page could not be saved for `cause`: the page
// stays open, and how to save it once the cause is mended.
std::string PageNotSavedWords(TCause cause);
// The words a window shows for `e`, a fault no window before the program's
// last handler told: the engine's faults (which name its codes and paths)
// by their cause, any other by its own message. `details` is set to the
// engine's words, for standard error, and left empty for any other fault.
std::string LastHandlerWords(const std::exception& e, std::string& details);

}  // namespace jr
