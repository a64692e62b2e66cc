/*
 * Tests the clipboard object returned by Clipboard() against a headless display backend: text line
 * endings, registered formats, several formats stored in one session, and which thread holds the
 * clipboard open. Each test starts and ends with an empty clipboard, and the fixture keeps the ids
 * of two formats registered by name. Text stored through the object and text stored past it with
 * SetClipboardText are both read back through AsText, so both paths must follow the same
 * line-ending rules.
 */
#include "platform/gui/clipbrd.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/headless/headless.h"
#include "platform/ws/backend.h"

namespace {

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = InstallHeadlessBackend();
    ASSERT_NE(backend_, nullptr);
    Clipboard().Clear();
    // RegisteredFormatsByName shows that the same name in lower case gives back this same id.
    block_ = RegisterClipboardFormat("IDE Block Type");
    gif_ = RegisterClipboardFormat("GIF Image");
  }
  void TearDown() override {
    Clipboard().Clear();
    EXPECT_TRUE(UninstallDisplayBackend());
  }

  THeadlessBackend* backend_ = nullptr;
  UINT block_ = 0;
  UINT gif_ = 0;
};

// Each string is stored both ways and read back after each store; only a lone LF becomes CRLF, so
// "a\nb\n" reads "a\r\nb\r\n", while an existing CRLF or a lone CR stays as it is.
TEST_F(ClipboardTest, TextRoundTripsAndLoneLineFeedsBecomeCrLf) {
  struct TCase {
    const char* stored;  // as another program or we put it
    const char* read;
  } cases[] = {
      {"plain", "plain"},
      {"a\r\nb", "a\r\nb"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"\n", "\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"a\r\n\nb", "a\r\n\r\nb"},
      {"a\rb", "a\rb"},  // a lone CR is left alone
      {"caf\xE9 \x80", "caf\xE9 \x80"},
  };
  for (const TCase& c : cases) {
    Clipboard().SetAsText(c.stored);
    EXPECT_EQ(Clipboard().AsText(), c.read) << c.stored;
    ASSERT_TRUE(SetClipboardText(c.stored));  // from outside, past the object
    EXPECT_EQ(Clipboard().AsText(), c.read) << c.stored;
  }
}

TEST_F(ClipboardTest, EmptyClipboardHasNoText) {
  EXPECT_FALSE(Clipboard().HasFormat(CF_TEXT));
  EXPECT_EQ(Clipboard().AsText(), "");
  Clipboard().SetAsText("x");
  EXPECT_TRUE(Clipboard().HasFormat(CF_TEXT));
  Clipboard().Clear();
  EXPECT_FALSE(Clipboard().HasFormat(CF_TEXT));
  // Storing an empty string offers no text format at all.
  Clipboard().SetAsText("");
  EXPECT_FALSE(Clipboard().HasFormat(CF_TEXT));
}

TEST_F(ClipboardTest, RegisteredFormatsByName) {
  EXPECT_NE(block_, 0u);
  EXPECT_NE(block_, gif_);
  EXPECT_EQ(RegisterClipboardFormat("ide block type"), block_);
  // An empty name gives id 0, and storing under format 0 fails.
  EXPECT_EQ(RegisterClipboardFormat(""), 0u);
  EXPECT_FALSE(Clipboard().SetAsHandle(0, "x"));
}

TEST_F(ClipboardTest, OneOpenSessionOffersTextAndAMarkerTogether) {
  // The order a copy of a column block uses, and the reverse.
  for (bool textFirst : {true, false}) {
    // Between Open and Close each store adds a format rather than replacing the others, in either
    // order.
    Clipboard().Open();
    if (textFirst) Clipboard().SetAsText("col\r\nblk");
    ASSERT_TRUE(Clipboard().SetAsHandle(block_, std::string(1, '\x02')));
    if (!textFirst) Clipboard().SetAsText("col\r\nblk");
    Clipboard().Close();
    EXPECT_TRUE(Clipboard().HasFormat(CF_TEXT)) << textFirst;
    EXPECT_TRUE(Clipboard().HasFormat(block_)) << textFirst;
    EXPECT_EQ(Clipboard().GetAsHandle(block_), std::string(1, '\x02'));
    EXPECT_EQ(Clipboard().AsText(), "col\r\nblk");
  }
}

TEST_F(ClipboardTest, EachStoreOutsideASessionReplacesEverything) {
  // The explicit length 8 keeps the embedded NUL byte in the string.
  Clipboard().SetAsHandle(gif_, std::string("GIF89a\0\x01", 8));
  EXPECT_EQ(Clipboard().GetAsHandle(gif_), std::string("GIF89a\0\x01", 8));
  Clipboard().SetAsText("text");
  EXPECT_FALSE(Clipboard().HasFormat(gif_));
  EXPECT_EQ(Clipboard().GetAsHandle(gif_), "");
  // Outside a session each store clears the clipboard first, so storing the marker drops the text.
  Clipboard().SetAsHandle(block_, "\x02");
  EXPECT_FALSE(Clipboard().HasFormat(CF_TEXT));
  EXPECT_TRUE(Clipboard().HasFormat(block_));
  Clipboard().Clear();
  EXPECT_FALSE(Clipboard().HasFormat(block_));
}

TEST_F(ClipboardTest, AMarkerDoesNotOutliveTextAnotherProgramCopied) {
  Clipboard().Open();
  Clipboard().SetAsText("block");
  Clipboard().SetAsHandle(block_, "\x02");
  Clipboard().Close();
  ASSERT_TRUE(Clipboard().HasFormat(block_));
  // Text arriving from outside also drops the marker stored with the earlier text.
  ASSERT_TRUE(SetClipboardText("foreign\n"));  // what the display hands over
  EXPECT_FALSE(Clipboard().HasFormat(block_));
  EXPECT_EQ(Clipboard().GetAsHandle(block_), "");
  EXPECT_EQ(Clipboard().AsText(), "foreign\r\n");
}

TEST_F(ClipboardTest, OpenIsCountedAndBelongsToOneThread) {
  // Opens are counted: two opens need two closes before another thread can open the clipboard.
  Clipboard().Open();
  Clipboard().Open();
  Clipboard().Close();
  bool refused = false;
  std::thread other([&] {
    try {
      Clipboard().SetAsText("from another thread");
    } catch (const EClipboardException& e) {
      // A refused open shows up as EClipboardException carrying this message.
      refused = std::string(e.what()) == "Cannot open clipboard";
    }
  });
  other.join();
  EXPECT_TRUE(refused);
  Clipboard().Close();
  // The extra Close leaves the clipboard free, and the later thread's store then succeeds.
  Clipboard().Close();  // one too many does nothing
  std::thread later([] { Clipboard().SetAsText("now free"); });
  later.join();
  EXPECT_EQ(Clipboard().AsText(), "now free");
}

}  // namespace
