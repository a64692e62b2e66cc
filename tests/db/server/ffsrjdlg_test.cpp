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
    // At least as high as it was made; higher where a text takes more
    // lines than one (EveryTextFitsInsideTheDialog).
    EXPECT_GE(f->ClientHeight(), 193) << c.completeness;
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

// Every text of the dialog shows whole, in as many lines as it takes: the
// longest heading (journals past a damaged one) and a long message as well.
TEST_F(JournalDialogTest, EveryTextFitsInsideTheDialog) {
  const std::string longText =
      "7 commit(s) could not be recovered. Kept as: 8.FF$.unrecovered 9.FF$.unrecovered 10.FF$.unrecovered "
      "11.FF$.unrecovered 12.FF$.unrecovered";
  for (TffJournalKind kind : {jkComplete, jkIncomplete, jkReplayFailed, jkUnprocessable, jkUnrecovered}) {
    SCOPED_TRACE(ffJournalCompletenessText(kind));
    TJournalForm* f = new TJournalForm(Application);
    f->Setup({kind, "Data", longText, "8.FF$", "/data"});
    Integer below = 0;
    for (TLabel* l : {f->CompletenessLabel, f->ActionLabel, f->ExceptionLabel, f->FilenameLabel, f->PathLabel,
                      f->AliasLabel}) {
      if (!l->Visible()) continue;
      // What the text needs: the label sized to it (at its width, when it
      // wraps), as it measures what it paints, then put back.
      const RECT placed = l->BoundsRect();
      l->SetAutoSize(false);
      l->SetAutoSize(true);
      const Integer needW = l->Width(), needH = l->Height();
      l->SetAutoSize(false);
      l->SetBoundsRect(placed);
      EXPECT_LE(needW, l->Width()) << l->Caption();
      EXPECT_LE(needH, l->Height()) << l->Caption();
      EXPECT_GE(l->Top(), below) << l->Caption() << " runs into the text above it";
      below = l->Top() + l->Height();
      EXPECT_GE(l->Left(), f->Bevel1->Left());
      EXPECT_LE(l->Left() + l->Width(), f->Bevel1->Left() + f->Bevel1->Width());
    }
    EXPECT_LE(below, f->Bevel1->Top() + f->Bevel1->Height());
    EXPECT_LE(f->Bevel1->Top() + f->Bevel1->Height(), f->ClientHeight());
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
