/*
 * Builds the in-memory layout of the journal and password tables. Each function fills a new
 * dictionary with its fields in a fixed order, adds its keys through AddKey, checks the whole with
 * CheckValid, and hands ownership to the caller.
 */
#include "app/jrtabledefs.h"

namespace jr {

namespace {

// The block size both dictionaries are created with.
constexpr DWORD kBlockSize = 4096;

// A one-field index named `name` over `field`: only the first slot of the field list is filled,
// and a field count of 1 is passed. `dups` decides whether equal keys may repeat: true for
// "DateIndex", false for "InternalID".
void AddKey(TffDataDictionary& d, const char* name, const char* field, bool dups) {
  TffFieldList fields{};
  TffFieldIHList helpers{};
  fields[0] = d.GetFieldFromName(field);
  d.AddIndex(name, "", 0, 1, fields, helpers, dups, true, true);
}

}  // namespace

std::unique_ptr<TffDataDictionary> JournalTableDictionary() {
  auto d = std::make_unique<TffDataDictionary>(kBlockSize);
  d->AddField("InternalID", "", fftAutoInc, 0, 0, false, nullptr);
  d->AddField("Date", "", fftStDate, 0, 0, false, nullptr);
  d->AddField("Time", "", fftStTime, 0, 0, false, nullptr);
  d->AddField("Page", "", fftBLOBMemo, 0, 0, false, nullptr);
  d->AddField("Font", "", fftInt32, 0, 0, false, nullptr);
  d->AddField("Size", "", fftInt32, 0, 0, false, nullptr);
  d->AddField("Italic", "", fftBoolean, 0, 0, false, nullptr);
  d->AddField("Underline", "", fftBoolean, 0, 0, false, nullptr);
  d->AddField("Bold", "", fftBoolean, 0, 0, false, nullptr);
  d->AddField("EditorColor", "", fftInt32, 0, 0, false, nullptr);
  d->AddField("TextColor", "", fftInt32, 0, 0, false, nullptr);
  AddKey(*d, "InternalID", "InternalID", false);
  AddKey(*d, "DateIndex", "Date", true);
  d->CheckValid();
  return d;
}

std::unique_ptr<TffDataDictionary> PasswordTableDictionary() {
  auto d = std::make_unique<TffDataDictionary>(kBlockSize);
  d->AddField("InternalID", "", fftAutoInc, 0, 0, false, nullptr);
  d->AddField("Password", "", fftBLOBMemo, 0, 0, false, nullptr);
  AddKey(*d, "InternalID", "InternalID", false);
  d->CheckValid();
  return d;
}

}  // namespace jr
