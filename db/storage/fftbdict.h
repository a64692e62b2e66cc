// The dictionary of an open table, kept in the table file as its "DICT"
// stream (first block in the header at offset 116).
#pragma once

#include "db/storage/fflldict.h"
#include "db/storage/fftbstrm.h"

class TffServerDataDict : public TffDataDictionary {
 public:
  using TffDataDictionary::TffDataDictionary;
  // Loads the dictionary from the file and makes it read-only. Code 329 when
  // the file has no dictionary stream.
  void ReadFromFile(PffFileInfo fi, PffTransInfo ti);
  // Checks the dictionary and stores its stream form: a new stream recorded
  // in the header, or the existing one rewritten in place.
  void WriteToFile(PffFileInfo fi, PffTransInfo ti);
  // Used before a rebuilt table's dictionary is replaced.
  void ClearReadOnly() { readOnly_ = false; }
};
