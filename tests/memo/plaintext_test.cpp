/*
 * Tests the plain text reader and writer, which turn a byte stream into a paragraph list and back.
 * The reader detects the break kind, replaces NUL bytes, can drop trailing blanks, carries style
 * codes across paragraphs, stores text in chunks and resets the list's bookkeeping. The writer
 * uses one break kind for every paragraph and, with static format, can clean out redundant style
 * codes. The Load and Save helpers wrap ReadParagraphs and WriteParagraphs with no deadline and no
 * progress callback. Two further tests call these functions directly to check the error on an
 * oversized stream and the progress callbacks.
 */
#include <gtest/gtest.h>

#include <random>

#include "memo_fixture.h"
#include "platform/rtl/streams.h"

namespace {

struct Loaded {
  std::vector<std::string> pars;
  TRtLineBreak kind;
  Integer total;
};

// Load clears the list first and returns each paragraph's text, the detected break kind and
// TotalLength. The kind starts at pbCRLF, so input with no break reports CRLF.
Loaded Load(TParagraphsList& list, const std::string& bytes, char nul = 0, bool discard = false) {
  TStringStream in(bytes);
  TRtLineBreak kind = pbCRLF;
  list.Clear();
  ReadParagraphs(list, in, nul, 0, nullptr, kind, discard);
  return {ParTexts(list), kind, list.TotalLength};
}

// With clean set, style codes are rewritten only when the list uses static format. discard drops
// trailing blanks as the text is written.
std::string Save(TParagraphsList& list, TRtLineBreak kind, bool clean = true, bool discard = false) {
  TStringStream out;
  WriteParagraphs(list, out, clean, 0, nullptr, kind, discard);
  return out.DataString();
}

using P = std::vector<std::string>;

TEST(PlainText, ReadsEveryBreakKindAndWritesBack) {
  struct Case {
    std::string in;
    P pars;
    TRtLineBreak kind;
    std::string saved;  // written with the detected kind
  };
  // With no replacement character given, a NUL loads as a space (see the last two cases).
  const std::string nul("ab\0cd", 5);
  const Case cases[] = {
      {"", {""}, pbCRLF, ""},
      {"a\r\n", {"a", ""}, pbCRLF, "a\r\n"},
      {"a\r\nb", {"a", "b"}, pbCRLF, "a\r\nb"},
      {"a\n\rb", {"a", "b"}, pbLFCR, "a\n\rb"},
      {"a\rb", {"a", "b"}, pbCR, "a\rb"},
      {"a\nb", {"a", "b"}, pbLF, "a\nb"},
      {"a\r\r\nb", {"a", "", "b"}, pbCRLF, "a\r\n\r\nb"},
      {"a\n\r\nb", {"a", "", "b"}, pbLF, "a\n\nb"},
      {"a\r\rb", {"a", "", "b"}, pbCR, "a\r\rb"},
      {"a\n\nb", {"a", "", "b"}, pbLF, "a\n\nb"},
      {"\r\n\r\n", {"", "", ""}, pbCRLF, "\r\n\r\n"},
      {"x \t\r\ny  ", {"x \t", "y  "}, pbCRLF, "x \t\r\ny  "},
      {nul, {"ab cd"}, pbCRLF, "ab cd"},
      {std::string("\0", 1), {" "}, pbCRLF, " "},
  };
  for (const Case& c : cases) {
    TParagraphsList list;
    const Loaded got = Load(list, c.in);
    EXPECT_EQ(got.pars, c.pars) << testing::PrintToString(c.in);
    EXPECT_EQ(got.kind, c.kind) << testing::PrintToString(c.in);
    Integer total = 0;
    // Every break counts as two characters whatever its kind, so three paragraphs "a", "", "b"
    // total 1 + 2 + 0 + 2 + 1 = 6.
    for (const auto& p : c.pars) total += static_cast<Integer>(p.size()) + 2;
    EXPECT_EQ(got.total, total - 2);
    // Writing uses the detected kind for every break. Mixed input such as "a\n\r\nb" therefore
    // comes back as "a\n\nb".
    EXPECT_EQ(Save(list, got.kind), c.saved) << testing::PrintToString(c.in);
    ExpectConsistent(list);
  }
}

TEST(PlainText, NullReplacementCharacter) {
  TParagraphsList list;
  EXPECT_EQ(Load(list, std::string("ab\0cd", 5), '.').pars, P{"ab.cd"});
}

TEST(PlainText, DiscardTrailingBlanks) {
  TParagraphsList list;
  // Blanks and tabs go only at a paragraph's end; the leading "  " of y stays.
  EXPECT_EQ(Load(list, "x\t \r\n  y \t", 0, true).pars, (P{"x", "  y"}));
  Load(list, "a  \r\nb\t");
  EXPECT_EQ(Save(list, pbLF, true, true), "a\nb");
}

TEST(PlainText, BookkeepingAfterLoad) {
  TParagraphsList list;
  Load(list, "a\r\nb\r\nc");
  EXPECT_EQ(list.Changed, 0);
  EXPECT_EQ(list.TotalLines, 3);
  EXPECT_EQ(list.LastFormatted, 2);
  EXPECT_EQ(list.LastKnownFormatted, -1);
  EXPECT_EQ(list.FirstToScan, 0);
  EXPECT_EQ(list.LastToScan, 3);
  EXPECT_EQ(list.Par(2).Start, 6);
  EXPECT_EQ(list.Par(2).FirstLine, 2);
}

TEST(PlainText, StaticFormatCarriesStyleIntoNextParagraph) {
  TParagraphsList list;
  list.StaticFormat = true;
  // The one code in paragraph 0 makes paragraph 1 start bold. The second code, in paragraph 1,
  // turns bold off again for paragraph 2.
  Load(list, "a\x02" "b\r\nc\x02\r\nd");
  EXPECT_EQ(list.Par(0).StartStyle(), 0);
  EXPECT_EQ(list.Par(1).StartStyle(), fsBoldBit);
  EXPECT_EQ(list.Par(2).StartStyle(), 0);
  EXPECT_EQ(list.Par(1).GetLine(0).Style, fsBoldBit);
}

TEST(PlainText, CodeCleaningOnlyWithStaticFormat) {
  TParagraphsList list;
  const std::string text = "a\x02\x02" "b\x02\x01\x02" "c";
  Load(list, text);
  EXPECT_EQ(Save(list, pbCRLF), text);
  list.StaticFormat = true;
  // Cleaning removes the \x02 pair that cancels and the \x02 toggle on both sides of \x01, leaving
  // "ab\x01c". Without static format, or with clean false, the bytes pass through unchanged.
  EXPECT_EQ(Save(list, pbCRLF), "ab\x01" "c");
  EXPECT_EQ(Save(list, pbCRLF, false), text);
  EXPECT_EQ(ParTexts(list)[0], text);  // the stored text is untouched
}

TEST(PlainText, LongParagraphGrowsItsChunk) {
  std::string big(200000, 'q');
  big[123456] = 'Z';
  TParagraphsList list;
  const Loaded got = Load(list, big);
  ASSERT_EQ(got.pars.size(), 1u);
  EXPECT_EQ(got.pars[0], big);
  EXPECT_EQ(list.ChunkCount(), 1);
  // A single 200000 character paragraph fits in one grown chunk and needs the paragraph's extended
  // record.
  EXPECT_TRUE(list.Par(0).HasExtra());
  EXPECT_EQ(Save(list, pbCRLF), big);
}

// Loaded paragraphs view the read chunks; an edit gives only the paragraph
// edited a text of its own, and the others still read right.
TEST(PlainText, EditCopiesOnlyTheEditedParagraph) {
  TRtMemoModel memo;
  TStringStream in(std::string("one\r\ntwo\r\nthree"));
  memo.LoadFromStream(in);
  for (Integer i = 0; i < 3; ++i) EXPECT_FALSE(memo.Paragraphs.Par(i).OwnsText()) << i;
  // "two" starts at position 5, so position 6 falls after its 't'.
  memo.ReplaceText(6, 6, "X");  // after "t" of "two"
  EXPECT_FALSE(memo.Paragraphs.Par(0).OwnsText());
  EXPECT_TRUE(memo.Paragraphs.Par(1).OwnsText());
  EXPECT_FALSE(memo.Paragraphs.Par(2).OwnsText());
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"one", "tXwo", "three"}));
  // Deleting positions 3 to 5 removes the first break and joins "one" with "tXwo".
  memo.ReplaceText(3, 5, "");  // join the first two: the result is new text
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"onetXwo", "three"}));
  EXPECT_TRUE(memo.Paragraphs.Par(0).OwnsText());
  EXPECT_FALSE(memo.Paragraphs.Par(1).OwnsText());
}

std::string RandomText(std::mt19937& rng, size_t size) {
  // CRLF is listed three times, so it makes up half the breaks.
  static const char* const kBreaks[] = {"\r\n", "\r\n", "\r\n", "\n", "\r", "\n\r"};
  std::string s;
  s.reserve(size + 64);
  std::uniform_int_distribution<int> len(0, 300), pick(0, 5), ch(32, 255), longPar(0, 200);
  while (s.size() < size) {
    size_t n = static_cast<size_t>(len(rng));
    // About one paragraph in 201 runs to over 70000 bytes.
    if (longPar(rng) == 0) n = 70000 + static_cast<size_t>(len(rng));  // over one chunk
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(ch(rng));
    s += kBreaks[pick(rng)];
  }
  return s;
}

TEST(PlainText, TenMegabytesRoundTripByteForByte) {
  std::mt19937 rng(7);
  std::string text = RandomText(rng, 10u << 20);
  // Normalise to one break kind, so that writing reproduces the input.
  std::string crlf;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // A CR followed by an LF, or an LF followed by a CR, counts as one break. Two equal
      // characters count as two breaks, the same way the reader counts them.
      const bool pair = i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n') && text[i + 1] != text[i];
      if (pair) ++i;
      crlf += "\r\n";
    } else {
      crlf += text[i];
    }
  }
  TParagraphsList list;
  const Loaded got = Load(list, crlf);
  EXPECT_EQ(got.kind, pbCRLF);
  EXPECT_EQ(got.total, static_cast<Integer>(crlf.size()));
  EXPECT_GT(list.ChunkCount(), 100);
  ExpectConsistent(list);
  EXPECT_TRUE(Save(list, pbCRLF) == crlf);

  // Mixed kinds load into the same paragraphs.
  TParagraphsList mixed;
  Load(mixed, text);
  // The mixed-kind text must split into exactly the same paragraphs as its CRLF form.
  EXPECT_TRUE(ParTexts(mixed) == got.pars);
}

// A stream that claims more bytes than a memo position can address.
class HugeStream : public TStream {
 public:
  Integer Read(void*, Integer) override { return 0; }
  Integer Write(const void*, Integer) override { return 0; }
  Int64 Seek(Int64 offset, TSeekOrigin origin) override {
    // The end of the stream is 2^32 + 10 bytes in, so the size the reader measures is too large
    // for a memo position. Reads then return nothing.
    if (origin == soEnd) pos_ = (Int64{1} << 32) + 10 + offset;
    else if (origin == soBeginning) pos_ = offset;
    else pos_ += offset;
    return pos_;
  }

 private:
  Int64 pos_ = 0;
};

TEST(PlainText, StreamTooLargeRaisesInsteadOfLoadingGarbage) {
  TParagraphsList list;
  HugeStream in;
  TRtLineBreak kind;
  try {
    ReadParagraphs(list, in, 0, 0, nullptr, kind, false);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Text too long");
  }
  // The exception leaves the list with its bookkeeping reset, not half loaded.
  EXPECT_EQ(list.Changed, 0);  // bookkeeping reset on every exit
  EXPECT_EQ(list.LastKnownFormatted, -1);
}

TEST(PlainText, ProgressEvents) {
  std::string text;
  for (int i = 0; i < 64; ++i) text += "line\r\n";
  TParagraphsList list;
  TStringStream in(text);
  TRtLineBreak kind;
  int calls = 0;
  // A deadline of -1 is already past, so progress is reported every 16th paragraph: 64 lines give
  // 4 calls.
  ReadParagraphs(list, in, 0, -1, [&](TParagraphsList& sender) {
    EXPECT_EQ(&sender, &list);
    ++calls;
  }, kind, false);
  EXPECT_EQ(calls, 4);  // every 16th paragraph once the (past) deadline is due
  calls = 0;
  TStringStream out;
  // This deadline is never reached while writing, so only the closing call happens.
  WriteParagraphs(list, out, true, 1000000, [&](TParagraphsList&) { ++calls; }, pbCRLF, false);
  EXPECT_EQ(calls, 1);  // only the closing call
}

TEST(PlainText, LoneLineFeedInsertedFromOutsideSurvivesSaveAndLoad) {
  TRtMemoModel memo;
  // After normalising, the lone LF is a full break. Saving writes it as CRLF, and reloading gives
  // the same three paragraphs.
  memo.SetText(NormalizeLineBreaks("one\ntwo\r\nthree"));
  const std::string saved = Save(memo.Paragraphs, pbCRLF);
  EXPECT_EQ(saved, "one\r\ntwo\r\nthree");
  TParagraphsList again;
  EXPECT_EQ(Load(again, saved).pars, ParTexts(memo.Paragraphs));
}

}  // namespace
