#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "memo_control.h"
#include "memo_fixture.h"
#include "platform/headless/headless.h"

namespace {

// Share of pixels (in thousandths) whose channels differ by more than 48
// between two PNG files of the same size; -1 when they cannot be compared.
Integer DifferingPermille(const std::string& a, const std::string& b) {
  cairo_surface_t* x = cairo_image_surface_create_from_png(a.c_str());
  cairo_surface_t* y = cairo_image_surface_create_from_png(b.c_str());
  Integer out = -1;
  if (cairo_surface_status(x) == CAIRO_STATUS_SUCCESS && cairo_surface_status(y) == CAIRO_STATUS_SUCCESS &&
      cairo_image_surface_get_width(x) == cairo_image_surface_get_width(y) &&
      cairo_image_surface_get_height(x) == cairo_image_surface_get_height(y)) {
    const int w = cairo_image_surface_get_width(x), h = cairo_image_surface_get_height(x);
    const int sx = cairo_image_surface_get_stride(x), sy = cairo_image_surface_get_stride(y);
    const unsigned char* px = cairo_image_surface_get_data(x);
    const unsigned char* py = cairo_image_surface_get_data(y);
    Integer differing = 0;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        for (int k = 0; k < 3; ++k)
          if (std::abs(px[r * sx + c * 4 + k] - py[r * sy + c * 4 + k]) > 48) {
            ++differing;
            break;
          }
    out = static_cast<Integer>(differing * 1000 / std::max(w * h, 1));
  }
  cairo_surface_destroy(x);
  cairo_surface_destroy(y);
  return out;
}

// A small formatted text (bold, italic, highlight, colours from keywords),
// a selection and the caret, compared with the saved picture.
// QUORVEL_GOLDEN_OUT=<folder> writes the picture made instead.
TEST_F(MemoTest, PaintsLikeTheSavedPicture) {
  const std::filesystem::path data = QUORVEL_MEMO_TEST_DATA;
  memo_->SetStaticFormat(true);
  memo_->Font()->SetSize(10);
  memo_->Keywords().AddKeyword("blue", 0, 0, 1, 0, 0xFF0000, clNoColor);
  memo_->Model().ApplyKeyWords = true;
  Load("Plain \x02" "bold\x02 and \x01" "italic\x01 text.\r\n"
       "A \x03" "highlight\x03 and a blue word.\r\n"
       "Selected words here, then the caret.");
  memo_->ReapplyKeywords();
  memo_->SetSelStart(memo_->Paragraphs().Par(2).Start);
  memo_->SetSelLength(14);
  Pump();
  const std::string name = "memo_paint.png";
  const std::filesystem::path made = std::filesystem::temp_directory_path() / name;
  ASSERT_TRUE(SaveWindowPng(form_->Handle(), made.string()));
  if (const char* out = std::getenv("QUORVEL_GOLDEN_OUT")) {
    std::filesystem::copy_file(made, std::filesystem::path(out) / name,
                               std::filesystem::copy_options::overwrite_existing);
    return;
  }
  const Integer permille = DifferingPermille(made.string(), (data / name).string());
  ASSERT_GE(permille, 0) << "no saved picture to compare with";
  EXPECT_LE(permille, 5) << "see " << made;
}

// A long random run of keys and clicks leaves the store consistent, as
// Ctrl+E checks it.
TEST_F(MemoTest, RandomEditingKeepsTheStoreConsistent) {
  memo_->SetStaticFormat(true);
  memo_->SetOptions(memo_->Options() | Opt(pmoAutoIndent));
  Load("The quick brown fox\r\n\tjumps over\r\nthe lazy dog.");
  std::mt19937 rng(20);
  const Word moves[] = {VK_LEFT, VK_RIGHT, VK_UP, VK_DOWN, VK_HOME, VK_END, VK_BACK, VK_DELETE, VK_PRIOR, VK_NEXT};
  for (int step = 0; step < 1500; ++step) {
    const int kind = static_cast<int>(rng() % 10);
    if (kind < 4) {
      Type(std::string(1, "abc xyz\t"[rng() % 8]));
    } else if (kind < 7) {
      Press(moves[rng() % 10], (rng() % 3 == 0) ? ssShift : 0);
    } else if (kind == 7) {
      Press(VK_RETURN, 0, '\r');
    } else if (kind == 8) {
      const char hot[] = {'B', 'I', 'Z', 'P'};
      Press(static_cast<Word>(hot[rng() % 4]), ssCtrl);
    } else {
      ClickMemo(POINT{static_cast<Integer>(rng() % 280), static_cast<Integer>(rng() % 180)});
      clock_.Advance(1000);
    }
    if (step % 100 == 99) {
      ASSERT_NO_THROW(Press('E', ssCtrl, 5)) << "step " << step;
    }
  }
  EXPECT_NO_THROW(memo_->CheckConsistency());
  ExpectConsistent(memo_->Paragraphs());
}

}  // namespace

namespace {

// The end-of-text mark crosses the control under the last line unless its
// pen has no colour; a negative right-line position is in pixels from the
// left margin.
TEST_F(MemoTest, EndMarkAndRightLine) {
  Load("one\r\ntwo");
  memo_->SetBorderStyle(bsNone);
  const Integer w = memo_->ClientWidth(), h = memo_->ClientHeight();
  const Integer markY = 2 * memo_->LineHeight() + memo_->EndOfTextMark()->Width() / 2;
  const auto paint = [&](TBitmap& b) {
    b.SetSize(w, h);
    memo_->PaintTo(b.Canvas(), 0, 0);
  };
  TBitmap a;
  paint(a);
  EXPECT_EQ(a.Canvas()->Pixel(w / 2, markY), clRed);
  memo_->EndOfTextMark()->SetColor(static_cast<TColor>(-1));
  memo_->SetRightLinePos(-40);
  memo_->RightLinePen()->SetStyle(psSolid);
  TBitmap b;
  paint(b);
  EXPECT_EQ(b.Canvas()->Pixel(w / 2, markY), b.Canvas()->Pixel(w / 2, h - 2));  // background
  EXPECT_EQ(b.Canvas()->Pixel(memo_->LeftMargin() + 40, h - 5), TColor{8421504});
  EXPECT_NE(b.Canvas()->Pixel(memo_->LeftMargin() + 45, h - 5), TColor{8421504});
}

}  // namespace

namespace {

// Right alignment puts the line against the right margin; justified lines
// of a wrapped paragraph end exactly at it (the last pixels of the
// remainder are given out too).
TEST_F(MemoTest, AlignedAndJustifiedLinesMeetTheRightMargin) {
  const Integer right = memo_->ClientWidth() - memo_->RightMargin();
  memo_->SetAlignment(taRightJustify);
  Load("abc");
  memo_->SetSelStart(3);
  EXPECT_EQ(memo_->CaretPoint().x, right);

  memo_->SetAlignment(taLeftJustify);
  memo_->SetJustified(true);
  Load("one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen");
  ASSERT_GT(memo_->LineCount(), 1);
  const TParagraph& p = memo_->Paragraphs().Par(0);
  for (Integer li = 0; li + 1 < p.LineCount(); ++li) {
    const TLineRecord r = p.GetLine(li);
    Integer end = r.End;
    while (end > r.Start && p.Chars()[end - 1] == ' ') --end;
    TRtNavigator n(&memo_->Model());
    n.SetPosition(end - 1);
    EXPECT_EQ(n.ColumnToX() + n.CharWidth(), right) << "line " << li;
  }
}

}  // namespace
