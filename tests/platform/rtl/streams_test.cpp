/*
 * Tests the stream classes. TMemoryStream and TStringStream share typed tests for reading,
 * writing, seeking, sizing and copying, and each also has checks of its own. TFileStream and
 * THandleStream run over real files in a temporary folder, covering open and share modes,
 * reopening under other letter case, and the exception types and messages for each failure.
 */
#include "platform/rtl/streams.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/rtl/rtl_temp_dir.h"

namespace {

// The behaviour every in-memory stream shares, run on both kinds.
template <class S>
class MemoryStreams : public ::testing::Test {};
using MemoryKinds = ::testing::Types<TMemoryStream, TStringStream>;
// Each TYPED_TEST below runs once for every type in MemoryKinds.
TYPED_TEST_SUITE(MemoryStreams, MemoryKinds);

TYPED_TEST(MemoryStreams, ReadWriteSeekAndSize) {
  TypeParam s;
  s.WriteBuffer("hello world", 11);
  EXPECT_EQ(s.Size(), 11);
  EXPECT_EQ(s.Position(), 11);
  // Seek returns the new position: 11 - 5 = 6.
  EXPECT_EQ(s.Seek(-5, soEnd), 6);
  char buf[16] = {};
  EXPECT_EQ(s.Read(buf, 16), 5);  // short at the end
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(s.Read(buf, 16), 0);

  // Writing past the end fills the gap with zeros.
  s.SetPosition(13);
  s.WriteBuffer("!", 1);
  EXPECT_EQ(s.Size(), 14);
  s.SetPosition(11);
  s.ReadBuffer(buf, 3);
  EXPECT_EQ(std::string(buf, 3), std::string("\0\0!", 3));

  s.SetPosition(12);
  // Size 5 is below position 12, so the position moves to 5.
  s.SetSize(5);  // the position follows a shrinking end
  EXPECT_EQ(s.Position(), 5);
  s.SetPosition(2);
  s.SetSize(8);  // and stays when the end grows
  EXPECT_EQ(s.Position(), 2);

  // Seeking before the start raises. ReadBuffer for 9 bytes of a 5-byte stream raises EReadError.
  EXPECT_THROW(s.Seek(-1, soBeginning), EStreamError);
  s.SetPosition(0);
  EXPECT_THROW(s.ReadBuffer(buf, 9), EReadError);
}

TYPED_TEST(MemoryStreams, CopyFromWholeAndPart) {
  TStringStream source("0123456789");
  TypeParam dest;
  source.SetPosition(7);
  // Count 0 copies the whole source from position 0, ignoring its current position 7. A nonzero
  // count copies from the current position.
  EXPECT_EQ(dest.CopyFrom(source, 0), 10);  // 0 copies all from the start
  EXPECT_EQ(dest.Size(), 10);
  source.SetPosition(2);
  EXPECT_EQ(dest.CopyFrom(source, 3), 3);
  dest.SetPosition(10);
  char buf[3];
  dest.ReadBuffer(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "234");
  source.SetPosition(8);
  try {
    // Only 2 bytes remain after position 8, so copying 5 fails with this exact text.
    dest.CopyFrom(source, 5);
    FAIL();
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
}

TEST(StringStream, ReadAndWriteStrings) {
  TStringStream s("abcdef");
  EXPECT_EQ(s.ReadString(4), "abcd");
  // ReadString returns at most the count asked for and gives a short or empty result at the end.
  EXPECT_EQ(s.ReadString(10), "ef");
  EXPECT_EQ(s.ReadString(1), "");
  s.SetPosition(2);
  // WriteString overwrites from position 2 and extends the end: "ab" plus "XYZW!" gives seven
  // characters.
  s.WriteString("XYZW!");
  EXPECT_EQ(s.DataString(), "abXYZW!");
}

TEST(MemoryStream, MemoryAndClear) {
  TMemoryStream s;
  // An empty stream has no buffer, so Memory is null before the first write.
  EXPECT_EQ(s.Memory(), nullptr);
  s.WriteBuffer("abc", 3);
  ASSERT_NE(s.Memory(), nullptr);
  EXPECT_EQ(std::memcmp(s.Memory(), "abc", 3), 0);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

class FileStreamTest : public ::testing::Test {
 protected:
  TTempDir dir;
};

TEST_F(FileStreamTest, CreateWriteReopenAndRead) {
  {
    TFileStream f(dir / "Data.bin", fmCreate);
    f.WriteBuffer("0123456789", 10);
    f.SetSize(6);
    // Shrinking to 6 moves the position from 10 to the new end.
    EXPECT_EQ(f.Position(), 6);
    f.Flush();
  }
  TFileStream f(dir / "DATA.BIN", fmOpenRead | fmShareDenyWrite);
  // FileName keeps the spelling passed in, not the one stored on disk.
  EXPECT_EQ(f.FileName(), dir / "DATA.BIN");
  EXPECT_EQ(f.Size(), 6);
  char buf[10];
  EXPECT_EQ(f.Read(buf, 10), 6);
  EXPECT_EQ(std::string(buf, 6), "012345");
  EXPECT_EQ(f.Seek(-2, soCurrent), 4);
  // File streams raise EInOutError both for a seek to -1 and for a write to a read-only file.
  EXPECT_THROW(f.Seek(-5, soCurrent), EInOutError);
  EXPECT_THROW(f.WriteBuffer("x", 1), EInOutError);  // opened for reading only
}

TEST_F(FileStreamTest, OpenAndCreateErrorsNameTheFileAndTheCause) {
  try {
    TFileStream f(dir / "none.bin", fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    // The error code is the errno, and its system text ends the message.
    EXPECT_EQ(e.ErrorCode, ENOENT);
    EXPECT_EQ(e.Message(), "Cannot open file \"" + (dir / "none.bin") + "\". No such file or directory");
  }
  try {
    TFileStream f(dir / "no/such/dir.bin", fmCreate);
    FAIL();
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + (dir / "no/such/dir.bin") + "\". No such file or directory");
  }
  TFileStream holder(dir / "held.bin", fmCreate);  // fmCreate alone is exclusive
  try {
    TFileStream f(dir / "held.bin", fmOpenRead | fmShareDenyNone);
    FAIL();
  } catch (const EFOpenError& e) {
    // A file held exclusively gives EBUSY with the text "Sharing violation".
    EXPECT_EQ(e.ErrorCode, EBUSY);
    EXPECT_EQ(e.Message(), "Cannot open file \"" + (dir / "held.bin") + "\". Sharing violation");
  }
}

TEST_F(FileStreamTest, ShareFlagsMapToShareModes) {
  WriteText(dir / "f", "x");
  TFileStream reader(dir / "f", fmOpenRead | fmShareDenyWrite);
  // While a deny-write reader holds the file, a second such reader opens. Read-write access,
  // compat mode and fmCreate are all refused, and the refused create leaves the content "x".
  EXPECT_NO_THROW(TFileStream(dir / "f", fmOpenRead | fmShareDenyWrite));
  EXPECT_THROW(TFileStream(dir / "f", fmOpenReadWrite | fmShareDenyNone), EFOpenError);
  EXPECT_THROW(TFileStream(dir / "f", fmOpenRead | fmShareCompat), EFOpenError);  // compat = exclusive
  EXPECT_THROW(TFileStream(dir / "f", fmCreate | fmShareDenyNone), EFCreateError);
  EXPECT_EQ(ReadText(dir / "f"), "x");
}

TEST_F(FileStreamTest, MemoryStreamFileRoundTripAndHandleStream) {
  TMemoryStream m;
  m.WriteBuffer("payload", 7);
  m.SaveToFile(dir / "m.bin");
  TMemoryStream back;
  // LoadFromFile finds the saved file under other letter case.
  back.LoadFromFile(dir / "M.BIN");
  ASSERT_EQ(back.Size(), 7);
  EXPECT_EQ(std::memcmp(back.Memory(), "payload", 7), 0);

  TFileHandle h(dir / "m.bin", TFileAccess::ReadWrite, TFileShare::DenyNone);
  {
    THandleStream s(h);
    s.Seek(0, soEnd);
    // The stream borrows h and appends at the end of the existing data.
    s.WriteBuffer("!", 1);
  }
  EXPECT_TRUE(h.IsOpen());  // a borrowing stream leaves the handle open
  EXPECT_EQ(ReadText(dir / "m.bin"), "payload!");
}

}  // namespace
