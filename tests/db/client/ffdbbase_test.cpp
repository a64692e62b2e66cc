/*
 * Tests how client errors are built and worded. ffCheckResult turns a nonzero engine code into an
 * EffDatabaseError whose message is "FF: " plus the text, followed by the code in hex and decimal.
 * Dataset errors put the component's name first and end in "[no error code]". ffNoteResultText
 * lets a noted text replace the standard text for its code on the next raise only. Caught returns
 * the thrown error and records a failure when nothing is thrown.
 */
#include "db/client/ffdbbase.h"

#include <gtest/gtest.h>

#include "platform/rtl/classes.h"

namespace {

class TffTable : public TComponent {
 public:
  using TComponent::TComponent;
  // Only ClassName is overridden, which is what the unnamed-instance message prints.
  std::string ClassName() const override { return "TffTable"; }
};

template <typename F>
EffDatabaseError Caught(F f) {
  try {
    f();
  } catch (const EffDatabaseError& e) {
    return e;
  }
  ADD_FAILURE() << "no EffDatabaseError";
  // After recording the failure, an error built from text is returned so the caller still has a
  // value to inspect.
  return EffDatabaseError::CreateFromText("none");
}

TEST(ClientErrors, TextsAndCodesOfEachPattern) {
  EXPECT_NO_THROW(ffCheckResult(0));

  EffDatabaseError e = Caught([] { ffCheckResult(10036); });
  EXPECT_EQ(e.ErrorCode(), 10036);
  EXPECT_STREQ(e.what(), "FF: Unknown user name or password. [$2734/10036]");
  EXPECT_EQ(e.GetCodeText(), "Unknown user name or password.");

  // An engine in this process that refused an open noted which folder and
  // why: the error for that code says so, once; another code keeps its text.
  ffNoteResultText(10245, "\"/data\" is in use by another program");
  e = Caught([] { ffCheckResult(10245); });
  EXPECT_STREQ(e.what(), "FF: \"/data\" is in use by another program [$2805/10245]");
  // The note was consumed by the previous raise, so the standard text for 10245 is back.
  e = Caught([] { ffCheckResult(10245); });
  EXPECT_STREQ(e.what(), "FF: File is locked. [$2805/10245]");
  // A note for 15361 leaves other codes alone: 10036 keeps its standard text.
  ffNoteResultText(15361, "The table file /data/t.FF2 is older");
  e = Caught([] { ffCheckResult(10036); });
  EXPECT_STREQ(e.what(), "FF: Unknown user name or password. [$2734/10036]");

  // Log-ins refused for another reason than the password say so.
  e = Caught([] { ffCheckResult(295); });
  EXPECT_STREQ(e.what(), "FF: Server busy: too many log-ins are waiting; try again shortly. [$127/295]");
  // The format code inserts its argument, here 7 seconds, into the text.
  e = Caught([] { throw EffDatabaseError::CreateFromCodeFmt(296, {Integer(7)}); });
  EXPECT_EQ(e.ErrorCode(), 296);
  EXPECT_STREQ(e.what(), "FF: Too many failed log-ins; try again in 7 seconds. [$128/296]");

  TffTable table(nullptr);
  e = Caught([&] { ffRaiseDatasetError(&table, 54557); });
  EXPECT_EQ(e.ErrorCode(), 54557);
  EXPECT_STREQ(e.what(),
               "FF: <unnamed TffTable instance>: The table must be closed before performing this operation "
               "[no error code]");

  table.SetName("Pages");
  e = Caught([&] { ffRaiseDatasetErrorFmt(&table, 54542, {"C"}); });
  EXPECT_STREQ(e.what(), "FF: Pages: Client name [C] already exists [$D50E/54542]");

  // A null component is named "<nil pointer>" in the message.
  e = Caught([] { ffRaiseDatasetError(nullptr, 54539); });
  EXPECT_STREQ(e.what(), "FF: <nil pointer>: There is no default client [no error code]");

  // Each code range reads its own table.
  EXPECT_EQ(ffGetErrorText(1008), "Invalid Parameter");
  EXPECT_EQ(ffGetErrorText(288), "Timed out waiting for reply");
  EXPECT_EQ(ffGetErrorText(11278), "Cannot locate or connect to network server.");
  EXPECT_EQ(ffGetErrorText(54579),
            "The BLOB stream is being opened for read/write access but the table is not being edited");
}

}  // namespace
