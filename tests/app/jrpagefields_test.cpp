/*
 * Checks that a page record and its text survive WritePageFields and then ReadPageFields with the
 * same key. The stored Page field has the text's length but none of its words. When Size is read
 * back, only its low byte counts as the size index, and reading with another key does not give the
 * text back.
 */
#include "app/jrpagefields.h"

#include <gtest/gtest.h>

#include "framework/stdate.h"

namespace {

TEST(PageFields, PageRoundTripsAndIsNeverStoredInTheClear) {
  jr::TPageRecord page;
  page.Id = 17;
  page.DayNumber = StDate::DayNumberFromDMY(9, 7, 2003, 1900);
  // Seconds since midnight for 13:05:07: 46800 + 300 + 7 = 47107.
  page.Time = 13 * 3600 + 5 * 60 + 7;
  page.FontIndex = 4;
  page.SizeIndex = 3;
  page.Bold = true;
  page.Underline = true;
  page.EditorColorIndex = 18;
  page.TextColorIndex = 9;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "Dear journal, line " + std::to_string(i) + "\r\n\r\n";
  const jr::TPageFields f = jr::WritePageFields(page, text, "TIMBU");
  EXPECT_EQ(f.Page.size(), text.size());
  EXPECT_EQ(f.Page.find("Dear journal"), std::string::npos);
  EXPECT_EQ(f.Page.find("journal"), std::string::npos);

  jr::TPageFields stored = f;
  stored.InternalID = 17;
  std::string back;
  const jr::TPageRecord read = jr::ReadPageFields(stored, "TIMBU", back);
  EXPECT_EQ(back, text);
  EXPECT_EQ(read.Id, 17);
  EXPECT_EQ(read.DayNumber, page.DayNumber);
  EXPECT_EQ(read.Time, page.Time);
  EXPECT_EQ(read.FontIndex, 4);
  EXPECT_EQ(read.SizeIndex, 3);
  EXPECT_TRUE(read.Bold);
  EXPECT_FALSE(read.Italic);
  EXPECT_TRUE(read.Underline);
  EXPECT_EQ(read.EditorColorIndex, 18);
  EXPECT_EQ(read.TextColorIndex, 9);

  // Only the low byte of a stored size is a size index; another key does
  // not give the text back.
  stored.Size = 0x105;
  // 0x105 keeps its low byte 0x05, so the size index read is 5.
  EXPECT_EQ(jr::ReadPageFields(stored, "TIMBU", back).SizeIndex, 5);
  jr::ReadPageFields(stored, "OTHER", back);
  EXPECT_NE(back, text);
}

}  // namespace
