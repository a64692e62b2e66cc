/*
 * Loads and stores a table's data dictionary as a stream whose first block number is kept in the
 * file header. ReadFromFile requires that stream to exist, while WriteToFile creates it on first
 * use and records its block.
 */
#include "db/storage/fftbdict.h"

void TffServerDataDict::ReadFromFile(PffFileInfo fi, PffTransInfo ti) {
  DWORD first;
  {
    TffHeldBlock hdr;
    // The header is only held inside this scope and is released before the stream is read.
    ffGetHeaderBlock(fi, ti, false, hdr);
    first = ffGetDW(*hdr, ffhdr::DictBlock);
  }
  if (first == 0) ffRaiseException<EffServerException>(ffStrResGeneral(), ffe_DictMissing, {fi->fiName});
  TMemoryStream m;
  ffReadStream(fi, ti, first, m);
  m.SetPosition(0);
  // Loading needs the dictionary writable; it is made read-only again once the stream has been
  // read.
  readOnly_ = false;
  ReadFromStream(m);
  readOnly_ = true;
}

void TffServerDataDict::WriteToFile(PffFileInfo fi, PffTransInfo ti) {
  CheckValid();
  TMemoryStream m;
  WriteToStream(m);
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, true, hdr);
  DWORD first = ffGetDW(*hdr, ffhdr::DictBlock);
  const bool isNew = first == 0;
  ffWriteStream(fi, ti, first, ffc_SigDictStream, isNew, m);
  if (isNew) ffPutDW(*hdr, ffhdr::DictBlock, first);
}
