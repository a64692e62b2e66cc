// The memo's text, keywords and start/stop keys in form files.
#include <functional>
#include <string>
#include <vector>

#include "memo_control.h"
#include "memo_fixture.h"
#include "platform/rtl/filer.h"

namespace {

using P = std::vector<std::string>;

// Names the memo "Memo1" so that streams built by Stream name the component being read.
class MemoFormFile : public MemoTest {
 protected:
  void SetUp() override {
    MemoTest::SetUp();
    memo_->SetName("Memo1");
  }
  // A form file holding the memo alone, with the properties `props` writes.
  std::string Stream(const std::function<void(TWriter&)>& props) {
    TStringStream out;
    TWriter w(out);
    // After the signature come the class and component names and the properties. The two list ends
    // close the property list, then the empty list of child components.
    w.WriteSignature();
    w.WriteStr(memo_->ClassName());
    w.WriteStr("Memo1");
    props(w);
    w.WriteListEnd();
    w.WriteListEnd();
    return out.DataString();
  }
  // A second memo, on a form of its own, named like the first.
  TRtMemo* Fresh() {
    TForm* f = ShownForm(420, 320);
    auto* m = Make<TRtMemo>(f, RECT{10, 10, 310, 210});
    // Shares memo_'s name, so a stream written from memo_ reads into it and can be compared byte
    // for byte.
    m->SetName("Memo1");
    return m;
  }
};

TEST_F(MemoFormFile, StringsItemsSplitOrWideMakeOneParagraphEach) {
  const std::string s = Stream([](TWriter& w) {
    w.WriteStr("Lines.Strings");
    w.WriteListBegin();
    // A trailing "\x05" joins an item to the next one, and the marker is dropped. The wide item
    // becomes one byte per character, with the euro sign as 0x80 as in Windows-1252.
    w.WriteString("first half\x05");
    w.WriteString(" second half");
    w.WriteWideString(u"wide \u20ac");
    w.WriteString(std::string(200, 'a') + "\x05");
    w.WriteString(std::string(200, 'b') + "\x05");
    w.WriteString("c");
    w.WriteListEnd();
  });
  // The loaded strings replace this text rather than adding to it.
  memo_->Lines()->SetText("old text");
  ReadComponentFromString(*memo_, s);
  EXPECT_EQ(ParTexts(memo_->Paragraphs()),
            (P{"first half second half", "wide \x80", std::string(200, 'a') + std::string(200, 'b') + "c"}));
  // Loading must end with csLoading cleared.
  EXPECT_FALSE(memo_->ComponentState().Contains(csLoading));
}

TEST_F(MemoFormFile, TextKeywordsAndKeysRoundTrip) {
  const std::string longPar(600, 'x');
  memo_->Lines()->SetText("one\r\n" + longPar + "\r\n\r\nlast");
  // The numbers test the edges: a negative cursor, and a value of 70000 that needs more than 16
  // bits.
  memo_->Keywords().AddKeyword("begin", koWholeWords, 1, 5, -2, 0xFF, 536870911);
  memo_->Keywords().Keyword(0).Extra3 = 9;
  memo_->Keywords().AddKeyword("End", koCaseSensitive, 0, 70000, 0, 536870911, 123);
  memo_->StartStopKeys().Add("(*", "*)", false, koCaseSensitive, 2, 7, 3, 1, 2);
  memo_->StartStopKeys().Add("rem", "", true, koWholeWords, 0, 8, 0, 536870911, 536870911);
  const std::string s = WriteComponentToString(*memo_);

  TRtMemo* copy = Fresh();
  ReadComponentFromString(*copy, s);
  EXPECT_EQ(ParTexts(copy->Paragraphs()), ParTexts(memo_->Paragraphs()));
  ASSERT_EQ(copy->Keywords().Count(), 2);
  const TKeyword& k = copy->Keywords().Keyword(0);
  EXPECT_EQ(k.Text, "begin");
  EXPECT_EQ(k.Options, koWholeWords);
  EXPECT_EQ(k.Style, 1);
  EXPECT_EQ(k.Value, 5);
  EXPECT_EQ(k.Cursor, -2);
  EXPECT_EQ(k.Color1, 0xFF);
  EXPECT_EQ(k.Extra3, 9);
  EXPECT_EQ(copy->Keywords().Keyword(1).Value, 70000);
  EXPECT_EQ(copy->Keywords().Keyword(1).Compare, "End");  // case-sensitive: kept as given
  ASSERT_EQ(copy->StartStopKeys().Count(), 2);
  EXPECT_EQ(copy->StartStopKeys().Key(0).Start, "(*");
  EXPECT_EQ(copy->StartStopKeys().Key(0).Stop, "*)");
  EXPECT_EQ(copy->StartStopKeys().Key(0).Color2, 2);
  EXPECT_TRUE(copy->StartStopKeys().Key(1).EndsAtParagraph);
  // For a case-insensitive key the comparison form is rebuilt in upper case when read.
  EXPECT_EQ(copy->StartStopKeys().Key(1).StartCompare, "REM");
  // Writing the copy gives the very bytes read, so nothing the writer stores is lost.
  EXPECT_EQ(WriteComponentToString(*copy), s);

  // An empty memo writes none of the three.
  TRtMemo* empty = Fresh();
  EXPECT_EQ(WriteComponentToString(*empty), Stream([](TWriter&) {}));
}

TEST_F(MemoFormFile, ParagraphEndingWithTheContinuationCharacterKeepsIt) {
  memo_->Lines()->SetText(std::string("ends with \x05") + "\r\nnext");
  // The paragraph's own text ends with the continuation character. After the round trip it must
  // still end with it, and it must not be joined with "next".
  ASSERT_EQ(ParTexts(memo_->Paragraphs()).front(), "ends with \x05");
  TRtMemo* copy = Fresh();
  ReadComponentFromString(*copy, WriteComponentToString(*memo_));
  EXPECT_EQ(ParTexts(copy->Paragraphs()), ParTexts(memo_->Paragraphs()));
}

TEST_F(MemoFormFile, OlderKeywordAndKeyLayoutsAreRead) {
  const std::string s = Stream([](TWriter& w) {
    w.WriteStr("Keywords.Strings");
    w.WriteListBegin();
    w.WriteString("if");
    for (Integer v : {Integer{koCaseSensitive}, 1, 5, 0, 10, 20}) w.WriteInteger(v);  // no extras
    w.WriteListEnd();
    w.WriteStr("StartStopKeys.Keys");
    w.WriteListBegin();
    w.WriteString("{");
    w.WriteString("}");
    // With seven integers, the last one is the EndsAtParagraph flag.
    for (Integer v : {0, 0, 4, 0, 1, 2, 1}) w.WriteInteger(v);  // the flag alone
    w.WriteString("<");
    w.WriteString(">");
    for (Integer v : {0, 0, 6, 0, 1, 2, 11, 12, 0}) w.WriteInteger(v);  // two extras, the flag
    w.WriteListEnd();
  });
  ReadComponentFromString(*memo_, s);
  ASSERT_EQ(memo_->Keywords().Count(), 1);
  EXPECT_EQ(memo_->Keywords().Keyword(0).Text, "if");
  // The sixth integer is Color2; the missing extras read as 0.
  EXPECT_EQ(memo_->Keywords().Keyword(0).Color2, 20);
  EXPECT_EQ(memo_->Keywords().Keyword(0).Extra1, 0);
  ASSERT_EQ(memo_->StartStopKeys().Count(), 2);
  EXPECT_TRUE(memo_->StartStopKeys().Key(0).EndsAtParagraph);
  EXPECT_EQ(memo_->StartStopKeys().Key(0).Value, 4);
  EXPECT_FALSE(memo_->StartStopKeys().Key(1).EndsAtParagraph);
  EXPECT_EQ(memo_->StartStopKeys().Key(1).Extra1, 11);
  EXPECT_EQ(memo_->StartStopKeys().Key(1).Extra2, 12);
}

// Each stream must raise EReadError and leave the memo's one keyword and one key as they were.
TEST_F(MemoFormFile, BadPropertiesAreRefusedAndLeaveTheListsAlone) {
  memo_->Keywords().AddKeyword("keep", 0, 0, 1, 0, 536870911, 536870911);
  memo_->StartStopKeys().Add("[", "]", false, 0, 0, 1, 0, 536870911, 536870911);
  const std::vector<std::function<void(TWriter&)>> bad = {
      // a keyword cut short
      [](TWriter& w) {
        w.WriteStr("Keywords.Strings");
        w.WriteListBegin();
        w.WriteString("x");
        w.WriteInteger(0x80);
        w.WriteListEnd();
      },
      // an options value that is not a byte
      [](TWriter& w) {
        w.WriteStr("Keywords.Strings");
        w.WriteListBegin();
        w.WriteString("x");
        for (Integer v : {300, 0, 0, 0, 0, 0}) w.WriteInteger(v);
        w.WriteListEnd();
      },
      // an older key with two integers after the colours
      [](TWriter& w) {
        w.WriteStr("StartStopKeys.Keys");
        w.WriteListBegin();
        w.WriteString("a");
        w.WriteString("b");
        // Eight integers fit neither older key layout, which take seven or nine, so the read
        // fails.
        for (Integer v : {0, 0, 0, 0, 0, 0, 1, 2}) w.WriteInteger(v);
        w.WriteListEnd();
      },
  };
  for (const auto& props : bad) {
    EXPECT_THROW(ReadComponentFromString(*memo_, Stream(props)), EReadError);
    EXPECT_EQ(memo_->Keywords().Count(), 1);
    EXPECT_EQ(memo_->StartStopKeys().Count(), 1);
    // csLoading is cleared even when the read fails.
    EXPECT_FALSE(memo_->ComponentState().Contains(csLoading));
  }
}

}  // namespace
