// The trim of a folder's table files at its open: the blocks past those a
// table's header counts as used are cut, unless a commit that may still
// come back needs them, and their LSNs are answered either way.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/ffllbase.h"
#include "db/storage/fffile.h"
#include "db/storage/ffsrbase.h"

// A table file of the folder: a table's data file ("*.FF2"), or a file named
// after one (its indexes, its BLOBs).
struct TffFolderTableFile {
  std::string name;  // its full path
  bool dataFile = false;
};
// The table files of `folder`, as the folder lists them. Every other file,
// whatever header it holds (a person's copy, one planted), is no table of
// the folder's.
std::vector<TffFolderTableFile> ffFolderTableFiles(std::string_view folder);

// A table file open for reading, with what its header says of its blocks.
// Invariant: blockSize is a power of two from 4 KB to 64 KB and used > 0;
// fi's fiEncrypted and fiPad2 are set from the header.
struct TffTableFileHead {
  TffFileInfoPtr fi;
  UInt64 size = 0;      // the file's length in bytes
  DWORD blockSize = 0;
  DWORD used = 0;       // the blocks the header counts, itself among them
  DWORD lsn = 0;        // the header's
  bool oneRound = false;  // its blocks' LSNs compare with the header's (TffHeaderState)
};
// Opens `file` and reads its header: none when the header does not hold
// together, or names a dictionary in a file that is not a data file (a
// copy of one under another name). File errors raise.
std::optional<TffTableFileHead> ffOpenTableFile(TffFileSystem& fs, const TffFolderTableFile& file);
// Calls `visit` with the number and LSN of each whole block of `head`'s
// file from block `first` up to block `end` (or the file's end), in file
// order, until it answers false. Only the blocks that hold data are read, in
// large chunks: a hole, which no write reached, is passed over unread, and a
// block that does not name its own number (a write torn by a crash) is not
// visited. File errors raise.
void ffVisitTableBlocks(const TffTableFileHead& head, UInt64 first, UInt64 end,
                        const std::function<bool(DWORD block, DWORD lsn)>& visit);

// The data files (full paths) that journal files write, by the files' full
// paths.
using TffTablesOfFiles = std::map<std::string, std::set<std::string>>;

// Cuts every table file of `folder` to the blocks its header counts as used:
// what lies past them was written by a commit that never completed, or by
// commits whose journals were set aside. Its table files are the data files
// ("*.FF2") and the files named after one whose header names no dictionary
// (a table's further files; a copy of a data file under another name names
// one). Every other file, whatever header it holds, is neither read nor
// cut, nor is a table file whose header does not hold together. Of a tail,
// only the blocks that hold data are read, in large chunks: a hole (a
// sparse tail of any length) is passed over unread, as no commit wrote
// there. Left as they are too are the files of the tables a journal set
// aside in the folder (`*.FF$.unrecovered`, `*.FF$.foreign`) writes, and
// every file with a block past the used ones newer than its header (its
// journal may be away, moved out or removed here as damaged): put back, it
// needs the blocks its commits added. Answers the LSNs of the blocks past
// the used ones, cut or kept (rule 27 of the commit protocol): the folder's
// counter goes past them. With `cut` false nothing is cut: the LSNs are
// only read.
// `known`, when given, holds the data files that files set aside write, by
// the files' names, as the recovery that set them aside read them: those are
// not read again.
// REQUIRES: no table of the folder is open, its journals replayed.
std::vector<DWORD> ffTrimTableFiles(TffFileSystem& fs, std::string_view folder, bool cut = true,
                                    const TffTablesOfFiles* known = nullptr);

// The data files of the folder's tables (full paths) that the journal file
// `name` (a full path, under whatever name it was set aside) writes, from
// its record headers alone; every data file of the folder where they cannot
// all be walked or the file cannot be read.
std::set<std::string> ffTablesSetAsideFileWrites(TffFileSystem& fs, std::string_view folder, const std::string& name);
// Calls `visit` with the table file (a full path in `folder`) and the block
// of each record of the journal file `name`, from its record headers alone,
// as the trim reads a set-aside file. False when it cannot be read, or its
// records cannot all be walked (damaged, cut short, or too many to walk):
// then the blocks visited are only part of what it writes.
bool ffVisitSetAsideFileRecords(TffFileSystem& fs, std::string_view folder, const std::string& name,
                                const std::function<void(const std::string& file, DWORD block)>& visit);
