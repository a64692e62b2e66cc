/*
 * Turns an engine or system error into one TCause, and a cause into the sentences a window shows.
 * An exception is sorted by its engine result code first, then by the system error it carries. A
 * control-file read is sorted as cut short, failed or damaged. The message builders join
 * WhyNotWritten, which follows a colon, with NotWrittenStep, which starts a sentence. This way
 * each cause reads the same in every message. LastHandlerWords passes ETold text through, words
 * engine faults by cause, and shows any other fault as its own what().
 */
#include "app/jrcause.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/jropenloss.h"
#include "db/base/ffllexcp.h"
#include "db/client/ffdbbase.h"
#include "db/storage/fffile.h"
#include "db/storage/ffsrjrnl.h"

namespace jr {

namespace {

// The result codes a client's error carries for the engine's errors of a
// full disk (EffDiskFull) and of a read-only file system
// (EffReadOnlyFileSystem).
constexpr Integer kDiskFullResult = 9475;
constexpr Integer kReadOnlyResult = 10501;

}  // namespace

// EDQUOT, an exhausted quota, counts as a full disk. Zero and any unlisted number give Unknown.
TCause CauseOfError(int osError) noexcept {
  switch (osError) {
    case EACCES:
    case EPERM: return TCause::NoRight;
    case EIO: return TCause::DiskFailing;
    case ENOSPC:
    case EDQUOT: return TCause::DiskFull;
    case EROFS: return TCause::ReadOnlyDisk;
    default: return TCause::Unknown;
  }
}

TCause CauseOf(const std::exception& e) noexcept {
  if (const auto* de = dynamic_cast<const EffDatabaseError*>(&e)) {
    // The result codes are checked before OSError(), so they win even when a system error is noted
    // too.
    if (de->ErrorCode() == kDiskFullResult) return TCause::DiskFull;
    if (de->ErrorCode() == kReadOnlyResult) return TCause::ReadOnlyDisk;
    return CauseOfError(de->OSError());
  }
  // Errors that are not database errors get their system error through ffSystemErrorOf; an error
  // it can't map gives Unknown.
  return CauseOfError(ffSystemErrorOf(e));
}

TCause CauseOf(const TffControlRead& r) noexcept {
  if (r.cut) return TCause::CutShort;
  if (r.osError != 0) {
    const TCause c = CauseOfError(r.osError);
    // A read that failed with a system error outside CauseOfError's list is still reported as a
    // failing disk rather than Unknown.
    return c == TCause::Unknown ? TCause::DiskFailing : c;
  }
  // Not cut short and no system error: the file read whole but did not check out.
  return TCause::Damaged;
}

// `one` picks singular or plural words. DiskFull, ReadOnlyDisk and Unknown fall to the default;
// only DiskFailing adds the input/output note. For example, NoRight, others false and one true
// give "your account has no right to read it".
std::string WhyUnreadable(TCause cause, bool others, bool one) {
  const std::string it = one ? "it" : "them";
  switch (cause) {
    case TCause::NoRight:
      return others ? "another account on this computer owns " + it + ", and your account may not read " + it
                    : "your account has no right to read " + it;
    case TCause::CutShort:
      return std::string(one ? "it was" : "they were") + " cut short (" + (one ? "it holds" : "they hold") +
             " less than was written into " + it + ")";
    case TCause::Damaged: return std::string(one ? "it is" : "they are") + " damaged";
    default:
      return "the disk could not read " + it +
             (cause == TCause::DiskFailing ? " (an input/output error, as a failing disk gives)" : "");
  }
}

std::string UnreadableStep(TCause cause, const std::vector<std::string>& files) {
  const bool one = files.size() == 1;
  switch (cause) {
    case TCause::NoRight: {
      std::string commands;
      bool others = false;
      for (const std::string& f : files) {
        struct stat st {};
        // lstat checks the owner of a link itself, matching chown -h. A file lstat can't read is
        // treated as the user's own, so it gets only chmod.
        const bool theirs = ::lstat(f.c_str(), &st) == 0 && st.st_uid != ::geteuid();
        others |= theirs;
        if (theirs) commands += " sudo chown -h " + AccountName() + " \"" + f + "\";";
        commands += " chmod u+r \"" + f + "\";";
      }
      // Each command ends in ";". Dropping the last one lets "; then start" follow. For example,
      // one own file /a/b gives `...read it: chmod u+r "/a/b"; then start Quorvel again.`
      commands.pop_back();
      return "give your account the right to read " + std::string(one ? "it" : "them") +
             (others ? " (as the computer's administrator where another account owns it):" : ":") + commands +
             "; then start Quorvel again.";
    }
    // Both kinds of fault need the file put back from its source.
    case TCause::CutShort:
    case TCause::Damaged:
      return "put " + std::string(one ? "the file" : "the files") + " back from where " + (one ? "it" : "they") +
             " came (the backup or copy " + (one ? "it was" : "they were") +
             " taken from, whole), and start Quorvel again.";
    default:
      return "once the disk reads " + std::string(one ? "the file" : "the files") + " again (or a copy of " +
             (one ? "it" : "them") + " is put in " + (one ? "its" : "their") + " place), start Quorvel again.";
  }
}

std::string WhyNotWritten(TCause cause) {
  switch (cause) {
    case TCause::DiskFull: return "the disk is full";
    case TCause::ReadOnlyDisk: return "the disk that holds your journal can only be read, not written";
    case TCause::NoRight: return "your account has no right to write your journal's files";
    case TCause::DiskFailing:
      return "the disk failed to read or write your journal's files (an input/output error, as a failing disk "
             "gives)";
    // Covers Unknown and the read-side causes (CutShort, Damaged), which are not expected here.
    default: return "the disk or the file system refused what it needed (most often a full or failing disk)";
  }
}

std::string NotWrittenStep(TCause cause) {
  switch (cause) {
    case TCause::DiskFull:
      return "Make room on the disk (empty the trash, or move away or delete files you do not need)";
    case TCause::ReadOnlyDisk: return "Make the disk writable again (or copy the program folder to one that is)";
    case TCause::NoRight: return "Give your account back the right to write the program folder and its files";
    case TCause::DiskFailing:
      return "Have the disk checked and mended (or copy the program folder to a disk that works)";
    default: return "Make room on the disk or mend it";
  }
}

std::string NotReopenedWords(TCause cause) {
  // For example, DiskFull reads "...: the disk is full. Your pages stay...\n\nMake room on the
  // disk (...), then start Quorvel again."
  return "Quorvel could not open your journal again after its work on the journal's files: " +
         WhyNotWritten(cause) + ". Your pages stay in those files as they are.\n\n" + NotWrittenStep(cause) +
         ", then start Quorvel again.";
}

std::string PageNotSavedWords(TCause cause) {
  return "Quorvel could not save the page: " + WhyNotWritten(cause) +
         ". The page stays open as you left it.\n\n" + NotWrittenStep(cause) +
         ", then save the page again: move to another day, or close Quorvel.";
}

std::string LastHandlerWords(const std::exception& e, std::string& details) {
  // Cleared first, so a non-engine fault leaves it empty even if the caller passed text in.
  details.clear();
  // An ETold is already in the person's words, so it is shown as it is, with its own details.
  if (const auto* told = dynamic_cast<const ETold*>(&e)) {
    details = told->Details();
    return told->Message();
  }
  const bool engine = dynamic_cast<const EffDatabaseError*>(&e) != nullptr ||
                      dynamic_cast<const EffException*>(&e) != nullptr;
  if (!engine) return e.what();
  // The engine's text names codes and paths, so it goes only to details and never to the window.
  details = e.what();
  const TCause cause = CauseOf(e);
  return "Quorvel could not carry that out: " + WhyNotWritten(cause) + ". Every page saved before stays in your "
         "journal's files.\n\n" + NotWrittenStep(cause) + ", then try again.";
}

}  // namespace jr
