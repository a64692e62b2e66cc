// libFuzzer target for the form-file reader: the bytes of a form file read
// into a small component tree whose properties use every reading routine
// (strings of each width, integers, floats, sets, identifiers, binary data,
// a string list, and a property that skips whatever value it holds). A
// stream the reader accepts is written again; that must read back and
// write the same bytes. A refusal must be one of the run-time library's
// exceptions; anything else (a crash, a sanitizer report, a foreign
// exception, a round trip that differs) is a finding.
//
// Built with -DQUORVEL_FUZZ=ON; run as
//   build/fuzz/fuzz/fuzz_formfile -max_total_time=180 <corpus dir> fuzz/corpus/formfile
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/filer.h"

namespace {

class TFuzzed : public TComponent {
 public:
  using TComponent::TComponent;
  std::string ClassName() const override { return "TFuzzed"; }

  std::string Text;
  std::u16string Wide;
  Int64 Number = 0;
  long double Real = 0;
  std::vector<std::string> Members;
  std::string Ident;
  std::string Blob;
  TStringList Lines;

  void DefineProperties(TFiler& filer) override {
    filer.DefineProperty("Text", [this](TReader& r) { Text = r.ReadString(); },
                         [this](TWriter& w) { w.WriteString(Text); }, !Text.empty());
    filer.DefineProperty("Wide", [this](TReader& r) { Wide = r.ReadWideString(); },
                         [this](TWriter& w) { w.WriteWideString(Wide); }, !Wide.empty());
    filer.DefineProperty("Number", [this](TReader& r) { Number = r.ReadInt64(); },
                         [this](TWriter& w) { w.WriteInt64(Number); }, Number != 0);
    filer.DefineProperty("Real", [this](TReader& r) { Real = r.ReadFloat(); },
                         [this](TWriter& w) { w.WriteFloat(Real); }, false);
    filer.DefineProperty("Members", [this](TReader& r) { Members = r.ReadSet(); },
                         [this](TWriter& w) { w.WriteSet(Members); }, !Members.empty());
    filer.DefineProperty("Ident", [this](TReader& r) { Ident = r.ReadIdent(); },
                         [this](TWriter& w) { w.WriteIdent(Ident); }, !Ident.empty());
    filer.DefineProperty("Flag", [](TReader& r) { r.ReadBoolean(); }, nullptr, false);
    filer.DefineProperty("Any", [](TReader& r) { r.SkipValue(); }, nullptr, false);
    filer.DefineBinaryProperty(
        "Blob",
        [this](TStream& s) {
          Blob.assign(static_cast<size_t>(s.Size()), '\0');
          if (!Blob.empty()) s.ReadBuffer(Blob.data(), static_cast<Integer>(Blob.size()));
        },
        [this](TStream& s) {
          if (!Blob.empty()) s.WriteBuffer(Blob.data(), static_cast<Integer>(Blob.size()));
        },
        !Blob.empty());
    filer.DefineObjectProperties("Lines", Lines);
  }
};

struct Tree {
  std::unique_ptr<TFuzzed, TComponentDeleter> root{new TFuzzed(nullptr)};
  Tree() {
    root->SetName("Root");
    (new TFuzzed(root.get()))->SetName("A");
    (new TFuzzed(root.get()))->SetName("B");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Tree first;
  try {
    ReadComponentFromString(*first.root, input);
  } catch (const Exception&) {
    return 0;
  }
  const std::string written = WriteComponentToString(*first.root);
  Tree second;
  ReadComponentFromString(*second.root, written);
  if (WriteComponentToString(*second.root) != written) std::abort();
  return 0;
}
