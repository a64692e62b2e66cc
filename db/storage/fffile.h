// The one seam between the table storage and the operating system's files:
// a table of file-operation procedures. Every table file, journal and
// configuration file is read and written through it, so tests can install a
// faulty file layer in its place.
//
// Every failure raises EffServerException with a FF_SERVER_STRINGS code and
// the system's error number and text. Short reads and writes are not errors
// here: the count is returned and the caller decides.
#pragma once

#include <cstdint>
#include <functional>

#include "db/base/ffllbase.h"

struct TffFileInfo;
using PffFileInfo = TffFileInfo*;

// An open file of the file layer; ffcInvalidFileHandle while closed.
using TffFileHandle = intptr_t;
inline constexpr TffFileHandle ffcInvalidFileHandle = -1;

// Share modes of fileOpen.
inline constexpr Byte ffcShareExclusive = 0;
inline constexpr Byte ffcShareAll = 1;
inline constexpr Byte ffcShareReadOnly = 2;

// Codes of FF_SERVER_STRINGS raised by the file layer.
inline constexpr Integer fferrOpenFailed = 1;
inline constexpr Integer fferrCloseFailed = 3;
inline constexpr Integer fferrReadFailed = 4;
inline constexpr Integer fferrReadExact = 5;
inline constexpr Integer fferrWriteFailed = 6;
inline constexpr Integer fferrWriteExact = 7;
inline constexpr Integer fferrSeekFailed = 8;
inline constexpr Integer fferrFlushFailed = 9;
inline constexpr Integer fferrSetEOFFailed = 10;

// The procedures, in the order the installer fills them. The file argument of
// every slot but fileOpen and ffSleep is an open file record; only its handle
// and name are used. Not thread-safe to replace while files are in use.
struct TffFileOperations {
  std::function<void(PffFileInfo)> fileClose;
  // Makes everything written so far durable.
  std::function<void(PffFileInfo)> fileFlush;
  std::function<TffInt64(PffFileInfo)> fileGetPos;
  // REQUIRES: name is not null. shareMode: ffcShare*. Creating truncates.
  std::function<TffFileHandle(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create)> fileOpen;
  std::function<void(PffFileInfo, const TffInt64& pos)> fileSetPos;
  // Moves to the end; returns the size.
  std::function<TffInt64(PffFileInfo)> fileSetPosToEnd;
  // Returns the bytes read (short at the end of the file).
  std::function<DWORD(PffFileInfo, DWORD count, void* buffer)> fileRead;
  std::function<void(PffFileInfo, const TffInt64& pos)> fileSetEOF;
  std::function<void(DWORD ms)> ffSleep;
  // Returns the bytes written.
  std::function<DWORD(PffFileInfo, DWORD count, const void* buffer)> fileWrite;
};

// The table in force (filled with the platform's procedures on first use).
TffFileOperations& ffFileOps();
// Fills the table with the platform's procedures (positioned descriptors with
// advisory share locks; flush is fdatasync).
void ffInstallWin32FileOps();
// The platform's procedures, for layers that wrap them.
TffFileOperations ffPlatformFileOps();
