// The three-file model table as the tests of atomic commits and recovery use
// it: checked steps, the files of a new table, and pages to put in it.
#pragma once

#include <string>
#include <vector>

#include "storage_fixture.h"
#include "tests/support/model_table.h"

// The shared model table with the tests' checks: a step the model expects
// to work fails the test when it does not, and so does any disagreement
// between records, index and header.
struct ModelEngine : ModelTable {
  using ModelTable::ModelTable;

  // Inside the transaction in `ti`.
  void Insert(DWORD key, const std::string& page) { ASSERT_TRUE(ModelTable::Insert(key, page)); }
  void Update(DWORD key, const std::string& page) {
    std::vector<Byte> rec;
    ASSERT_NE(Find(key, rec).Value(), 0u);
    const TffInt64 nr = PageOf(rec);
    Engine().Truncate(blobs.get(), &ti, 0, nr);
    Engine().Write(blobs.get(), &ti, page.data(), DWORD(page.size()), 0, nr);
  }
  void Delete(DWORD key) { ASSERT_TRUE(ModelTable::Delete(key)) << "key " << key; }
  TableModel Contents() {
    std::vector<std::string> faults;
    TableModel m = ModelTable::Contents(faults);
    for (const std::string& f : faults) ADD_FAILURE() << f;
    return m;
  }
};

// The three files of an empty table, with the index header made.
inline void CreateModelTable(const std::string& dir, DWORD blockSize = 4096) {
  for (const char* ext : {"FF2", "IX2", "BL2"}) {
    auto h = NewHeaderBlock(blockSize, kModelRecLen, 2, 2, false);
    WriteFileAtomically(dir + "/t." + ext, std::string(reinterpret_cast<char*>(h.data()), h.size()));
  }
  ModelEngine e(dir, nullptr);
  TffTransaction t(*e.tm, 1, false);
  e.ti.tirTrans = t.get();
  e.CreateIndexes();
  t.Commit();
}

// A page of `n` bytes that differs for every (key, version).
inline std::string ModelPage(DWORD key, int version, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (key * 7 + DWORD(version) * 3 + i) % 26);
  return s;
}
