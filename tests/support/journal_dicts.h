// The dictionaries of the journal's two tables, for the tests that take the
// journal's road through the client, locally and over the wire. (The program
// itself builds them in app/, which these tests cannot link.)
#pragma once

#include <memory>

#include "db/storage/fflldict.h"

inline std::unique_ptr<TffDataDictionary> JournalDict() {
  auto d = std::make_unique<TffDataDictionary>(4096);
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
  TffFieldList f{};
  TffFieldIHList h{};
  f[0] = 0;
  d->AddIndex("InternalID", "", 0, 1, f, h, false, true, true);
  f[0] = 1;
  d->AddIndex("DateIndex", "", 0, 1, f, h, true, true, true);
  return d;
}

inline std::unique_ptr<TffDataDictionary> PasswordDict() {
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("InternalID", "", fftAutoInc, 0, 0, false, nullptr);
  d->AddField("Password", "", fftBLOBMemo, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  d->AddIndex("InternalID", "", 0, 1, f, h, false, true, true);
  return d;
}
