// Reader of the database's numbered message tables ("STR0" images): a count,
// then entries of code, text offset and text length sorted by code, then the
// texts in UTF-16 little-endian. Lookups convert to Windows-1252.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/base/ffllbase.h"
#include "platform/rtl/sysutils.h"

// The reader's own failures (texts of FFSRMGR_STRINGS).
class EffStringResourceError : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr DWORD ffsrm_StringNotFound = 1;
inline constexpr DWORD ffsrm_CannotLock = 2;
inline constexpr DWORD ffsrm_ResourceNotFound = 3;
inline constexpr DWORD ffsrm_CannotOpen = 4;
inline constexpr DWORD ffsrm_BadSignature = 5;
inline constexpr DWORD ffsrm_BadIndex = 6;

// Shared by all threads: every read is serialised by the padlock.
class TffStringResource {
 public:
  // Opens the named table among the program's linked RCDATA resources; an
  // empty name makes an empty reader. Raises
  // EffStringResourceError 3 when there is no such table and 5 when it is
  // not a "STR0" image.
  explicit TffStringResource(std::string_view tableName);
  // Reads an image held in memory (copied); same checks.
  static std::unique_ptr<TffStringResource> FromImage(std::string_view name, std::vector<uint8_t> image);
  TffStringResource(const TffStringResource&) = delete;
  TffStringResource& operator=(const TffStringResource&) = delete;

  // The text of `code`, empty when absent.
  std::string GetString(DWORD code);
  // The text into `buffer` of `size` bytes, always zero-terminated (cut from
  // the end to fit); returns `buffer`. Empty for an absent code.
  char* GetStringBuf(DWORD code, char* buffer, size_t size);
  void Reload(std::string_view tableName);
  void Unload();
  const std::string& Name() const { return name_; }

 private:
  TffStringResource() = default;
  void Open(std::string_view tableName);
  void CheckImage();
  std::u16string ReadText(DWORD code);

  std::string name_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::vector<uint8_t> owned_;
  TffPadlock padlock_;
};

// FFSRMGR_STRINGS, the reader's own table.
TffStringResource& ffStrResSrMgr();
