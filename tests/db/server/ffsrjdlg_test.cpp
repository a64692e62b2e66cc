// The journal recovery dialog: what it shows for each kind of file, and the
// answer its buttons give.
#include "db/server/ffsrjdlg.h"

#include "platform/gui/classlibtest.h"

class JournalDialogTest : public ClassLibTest {};

TEST_F(JournalDialogTest, EachKindShowsItsTextsColourAndButtons) {
  const struct {
    TffJournalKind kind;
    const char* completeness;
    const char* action;
    TColor colour;
    const char* ok;
    bool rollback;
    bool exception;
  } cases[] = {
      {jkComplete, "Complete journal file found!", "Recovery is possible!", 32768, "&Commit", true, false},
      {jkIncomplete, "Incomplete journal file found!", "Recovery is impossible!", 255, "&OK", false, false},
      {jkReplayFailed, "Error processing journal file!", "Cannot recover!", 255, "&OK", false, true},
      {jkUnprocessable, "Error processing file! Skipped the file.", "Cannot recover!", 255, "&OK", false, true},
  };
  for (const auto& c : cases) {
    TJournalForm* f = new TJournalForm(Application);
    f->Setup({c.kind, "Data", "disk full", "1.FF$", "/data"});
    EXPECT_EQ(f->Caption(), "FF Journal Recovery");
    EXPECT_EQ(f->ClientWidth(), 536);
    EXPECT_EQ(f->ClientHeight(), 193);
    EXPECT_EQ(f->LeftPanel->Width(), 427);
    EXPECT_EQ(f->CompletenessLabel->Caption(), c.completeness);
    EXPECT_EQ(f->ActionLabel->Caption(), c.action);
    EXPECT_EQ(f->CompletenessLabel->Font()->Color(), c.colour);
    EXPECT_EQ(f->ActionLabel->Font()->Color(), c.colour);
    EXPECT_EQ(f->CompletenessLabel->Width(), f->Bevel1->Width());
    EXPECT_EQ(f->OKBtn->Caption(), c.ok);
    EXPECT_EQ(f->RollbackBtn->Visible(), c.rollback);
    EXPECT_EQ(f->ExceptionLabel->Visible(), c.exception);
    EXPECT_EQ(f->AliasLabel->Caption(), "Alias: Data");
    delete f;
  }
}

TEST_F(JournalDialogTest, CommitIsTheDefaultAndEscapeRollsBack) {
  const TffJournalCase c{jkComplete, "Data", "", "1.FF$", "/data"};
  Script({[] { Key(VK_RETURN); }});
  EXPECT_TRUE(ffShowJournalDialog(c));
  Script({[] { Key(VK_ESCAPE); }});
  EXPECT_FALSE(ffShowJournalDialog(c));
}
