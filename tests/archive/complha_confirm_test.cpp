// The confirmation box of the archive component, answered through the
// headless display: No skips a file, Cancel stops without an error and keeps
// what was done.
#include <gtest/gtest.h>

#include <filesystem>

#include "archive/complha_component.h"
#include "lha_support.h"
#include "platform/gui/classlibtest.h"
#include "platform/gui/dialogs.h"

class CompLHAConfirmTest : public ClassLibTest {
 protected:
  static TMessageForm* ModalBox() {
    TMessageForm* found = nullptr;
    for (Integer i = 0; i < Screen->FormCount(); ++i)
      if (auto* f = dynamic_cast<TMessageForm*>(Screen->Forms(i)); f && f->Modal()) found = f;
    return found;
  }
};

TEST_F(CompLHAConfirmTest, NoSkipsAndCancelStops) {
  lhatest::TTempDir dir;
  for (const char* n : {"A.TXT", "B.TXT", "C.TXT"})
    lhatest::WriteFileBytes(dir.File(std::string("s/") + n), n);
  TCompLHA lha(nullptr);
  lha.ArchiveName = dir.File("c.lzh");
  lha.FilesToProcess().Add(dir.File("s/*.TXT"));
  lha.Confirm = true;
  std::vector<std::string> questions;
  auto answer = [&questions](TModalResult result) {
    return [&questions, result] {
      if (TMessageForm* f = ModalBox()) {
        questions.push_back(f->Caption());
        f->SetModalResult(result);
      }
    };
  };
  // Yes to A, No to B, Cancel at C.
  Script({answer(mrYes), [] {}, answer(mrNo), [] {}, answer(mrCancel)});
  lha.Compress();
  EXPECT_EQ(questions, (std::vector<std::string>{"Please confirm", "Please confirm", "Please confirm"}));
  lha.Scan();
  ASSERT_EQ(lha.FileList().Count(), 1);
  EXPECT_EQ(lha.FileList()[0], "A.TXT");
}
