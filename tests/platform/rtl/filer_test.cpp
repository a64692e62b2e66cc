/*
 * Tests the binary component streaming format that TWriter produces and TReader consumes through
 * string streams. Each value is written with a type tag and the smallest encoding that fits it.
 * Components declare their data through DefineProperties callbacks, which serve both reading and
 * writing. A whole component tree, written by WriteComponentToString, must read back field for
 * field, call Loaded once per component and reproduce the same bytes. Malformed, truncated and
 * randomly changed streams must end only in the library's exceptions, with no component left in
 * the loading state.
 */
#include "platform/rtl/filer.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::string;

// Builds a byte string from small integers, keeping the low eight bits of each.
Bytes B(std::initializer_list<int> bytes) {
  Bytes s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

template <class F>
Bytes Written(F write) {
  TStringStream out;
  TWriter writer(out);
  write(writer);
  return out.DataString();
}

// A component with one property of most kinds, a sub-object and a record
// of what happened to it.
class TSample : public TComponent {
 public:
  using TComponent::TComponent;
  std::string ClassName() const override { return "TSample"; }

  std::string Caption;
  Integer Count = 0;
  std::u16string Wide;
  long double Ratio = 0;
  std::vector<std::string> Style;
  std::string Blob;
  TStringList Items;
  Integer LoadedCalls = 0;
  bool LoadingDuringRead = false;

  // Each property pairs a reader and a writer callback, and the last argument is true only when
  // the field differs from its empty or zero default.
  void DefineProperties(TFiler& filer) override {
    TComponent::DefineProperties(filer);
    filer.DefineProperty(
        "Caption", [this](TReader& r) { Caption = r.ReadString(); LoadingDuringRead = ComponentState().Contains(csLoading); },
        [this](TWriter& w) { w.WriteString(Caption); }, !Caption.empty());
    filer.DefineProperty("Count", [this](TReader& r) { Count = r.ReadInteger(); },
                         [this](TWriter& w) { w.WriteInteger(Count); }, Count != 0);
    filer.DefineProperty("Wide", [this](TReader& r) { Wide = r.ReadWideString(); },
                         [this](TWriter& w) { w.WriteWideString(Wide); }, !Wide.empty());
    filer.DefineProperty("Ratio", [this](TReader& r) { Ratio = r.ReadFloat(); },
                         [this](TWriter& w) { w.WriteFloat(Ratio); }, Ratio != 0);
    filer.DefineProperty("Style", [this](TReader& r) { Style = r.ReadSet(); },
                         [this](TWriter& w) { w.WriteSet(Style); }, !Style.empty());
    filer.DefineBinaryProperty(
        "Blob",
        [this](TStream& s) {
          // The binary reader is handed a stream holding just this property's data, so its size is
          // the blob's length.
          Blob.assign(static_cast<size_t>(s.Size()), '\0');
          s.ReadBuffer(Blob.data(), static_cast<Integer>(Blob.size()));
        },
        [this](TStream& s) { s.WriteBuffer(Blob.data(), static_cast<Integer>(Blob.size())); }, !Blob.empty());
    filer.DefineObjectProperties("Items", Items);
  }
  // Counts calls so the tests can check Loaded runs exactly once per component, or not at all
  // after a failed read.
  void Loaded() override {
    TComponent::Loaded();
    ++LoadedCalls;
  }
};

// A root with two named children, filled with data.
struct Tree {
  // root is declared before a and b, so it is already built when they are constructed with root as
  // owner.
  std::unique_ptr<TSample, TComponentDeleter> root{new TSample(nullptr)};
  TSample* a = new TSample(root.get());
  TSample* b = new TSample(root.get());
  explicit Tree(bool filled) {
    root->SetName("Form1");
    a->SetName("First");
    b->SetName("Second");
    // An unfilled tree has only the names, which a stream needs in order to find its children when
    // it is read into the tree.
    if (!filled) return;
    root->Caption = "root";
    root->Count = 100000;
    root->Wide = u"wide \u20ac";
    root->Ratio = 2.5L;
    root->Style = {"fsBold", "fsItalic"};
    root->Blob = std::string("\0\x01\xff", 3);
    root->Items.Add("one");
    root->Items.Add(std::string(300, 'x'));
    a->Count = -5;
    b->Caption = "second";
  }
};

TEST(Filer, IntegersAndStringsTakeTheSmallestForm) {
  struct Case {
    Integer value;
    Bytes bytes;
  } cases[] = {
      {0, B({vaInt8, 0})},
      {-128, B({vaInt8, 0x80})},
      {127, B({vaInt8, 0x7f})},
      {128, B({vaInt16, 0x80, 0})},
      {-32768, B({vaInt16, 0, 0x80})},
      {32768, B({vaInt32, 0, 0x80, 0, 0})},
      {-2147483647 - 1, B({vaInt32, 0, 0, 0, 0x80})},
  };
  for (const Case& c : cases) {
    const Bytes bytes = Written([&](TWriter& w) { w.WriteInteger(c.value); });
    EXPECT_EQ(bytes, c.bytes) << c.value;
    TStringStream in(bytes);
    TReader r(in);
    EXPECT_EQ(r.ReadInteger(), c.value);
  }
  EXPECT_EQ(Written([](TWriter& w) { w.WriteString("ab"); }), B({vaString, 2, 'a', 'b'}));
  const Bytes longer = Written([](TWriter& w) { w.WriteString(std::string(256, 'z')); });
  // A length over 255 needs vaLString with a four-byte length, here 256.
  EXPECT_EQ(longer.substr(0, 5), B({vaLString, 0, 1, 0, 0}));
  // The length counts UTF-16 code units, followed by each unit low byte first.
  EXPECT_EQ(Written([](TWriter& w) { w.WriteWideString(u"\u20ac"); }), B({vaWString, 1, 0, 0, 0, 0xac, 0x20}));
  // Each set member is a length-prefixed name, and a zero length ends the set.
  EXPECT_EQ(Written([](TWriter& w) { w.WriteSet({"a", "bc"}); }), B({vaSet, 1, 'a', 2, 'b', 'c', 0}));
  EXPECT_EQ(Written([](TWriter& w) { w.WriteBoolean(true); w.WriteIdent("nil"); w.WriteIdent("alClient"); }),
            B({vaTrue, vaNil, vaIdent, 8, 'a', 'l', 'C', 'l', 'i', 'e', 'n', 't'}));
}

TEST(Filer, ExtendedValuesKeepTheir80BitForm) {
  Byte one[10];
  ExtendedToBytes(1.0L, one);
  // Long doubles are stored in a fixed 10-byte form. The values below cover zero, signs, a tiny
  // value, a huge value, full precision and negative zero, and each must survive the round trip.
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(one), 10), B({0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f}));
  for (long double v : {0.0L, -1.5L, 1e-4940L, 1.1e4932L, 3.141592653589793238L, -0.0L}) {
    Byte b[10];
    ExtendedToBytes(v, b);
    EXPECT_EQ(ExtendedFromBytes(b), v) << static_cast<double>(v);
  }
  Byte inf[10];
  ExtendedToBytes(-HUGE_VALL, inf);
  EXPECT_TRUE(std::isinf(ExtendedFromBytes(inf)));
}

TEST(Filer, ReaderSkipsEveryValueKind) {
  // Every value kind is wrapped in one outer list, including a nested list and a collection item,
  // so a single SkipValue must consume all of it.
  const Bytes values = Written([](TWriter& w) {
    w.WriteListBegin();
    w.WriteInteger(1);
    w.WriteListBegin();
    w.WriteString(std::string(300, 'q'));
    w.WriteListEnd();
    w.WriteInt64(int64_t{1} << 40);
    w.WriteFloat(1.5L);
    w.WriteDouble(2.5);
    w.WriteSet({"x"});
    w.WriteBinary("abc", 3);
    w.WriteWideString(u"w");
    w.WriteIdent("ident");
    w.WriteBoolean(false);
    w.WriteCollectionBegin();
    w.WriteInteger(3);  // the item's order value
    w.WriteListBegin();
    w.WriteStr("Prop");
    w.WriteInteger(7);
    w.WriteListEnd();
    w.WriteListEnd();
    w.WriteListEnd();
    w.WriteInteger(42);
  });
  TStringStream in(values);
  TReader r(in);
  r.SkipValue();
  EXPECT_EQ(r.ReadInteger(), 42);
  // After the skip and the final integer, nothing may be left unread.
  EXPECT_EQ(in.Position(), in.Size());
}

TEST(Filer, ComponentTreeRoundTrips) {
  Tree source(true);
  const Bytes stream = WriteComponentToString(*source.root);
  // The stream starts with the TPF0 signature that the malformed cases alter.
  ASSERT_EQ(stream.substr(0, 4), "TPF0");

  Tree target(false);
  ReadComponentFromString(*target.root, stream);
  EXPECT_EQ(target.root->Caption, "root");
  EXPECT_EQ(target.root->Count, 100000);
  EXPECT_EQ(target.root->Wide, u"wide \u20ac");
  EXPECT_EQ(target.root->Ratio, 2.5L);
  EXPECT_EQ(target.root->Style, (std::vector<std::string>{"fsBold", "fsItalic"}));
  EXPECT_EQ(target.root->Blob, std::string("\0\x01\xff", 3));
  EXPECT_EQ(target.root->Items.Text(), "one\r\n" + std::string(300, 'x') + "\r\n");
  EXPECT_EQ(target.a->Count, -5);
  EXPECT_EQ(target.b->Caption, "second");
  // Loading is visible while properties are read and over afterwards.
  EXPECT_TRUE(target.b->LoadingDuringRead);
  for (TSample* c : {target.root.get(), target.a, target.b}) {
    EXPECT_EQ(c->LoadedCalls, 1);
    EXPECT_TRUE(c->ComponentState().Empty());
  }
  // Writing what was read gives the same bytes.
  EXPECT_EQ(WriteComponentToString(*target.root), stream);
}

// Every way a form file from outside can be wrong ends in EReadError with
// the components out of the loading state, and never reads past the data.
TEST(Filer, MalformedStreamsRaiseReadErrors) {
  Tree source(true);
  const Bytes good = WriteComponentToString(*source.root);
  // A hand-built prefix: the signature, then the class name and the component name, each with a
  // length byte. The cases below append one property name and a bad value to it.
  const Bytes head = Bytes("TPF0") + B({7}) + "TSample" + B({5}) + "Form1";
  struct Case {
    const char* what;
    Bytes stream;
    const char* message;  // a part of the error text
  } cases[] = {
      {"empty", "", "Invalid stream format"},
      {"bad signature", "TPF1" + good.substr(4), "Invalid stream format"},
      {"other class", Bytes("TPF0") + B({4}) + "TFoo" + B({0, 0, 0}), "not a TSample"},
      {"unknown property", head + B({4}) + "Nope" + B({vaInt8, 1, 0, 0}), "Property Nope does not exist"},
      {"wrong value type", head + B({5}) + "Count" + B({vaString, 0, 0, 0}), "Form1.Count: Invalid property value"},
      {"huge string", head + B({7}) + "Caption" + B({vaLString, 0xff, 0xff, 0xff, 0x7f, 'a', 0, 0}),
       "Stream read error"},
      {"negative string", head + B({7}) + "Caption" + B({vaLString, 0xff, 0xff, 0xff, 0xff, 0, 0}),
       "Stream read error"},
      {"huge wide string", head + B({4}) + "Wide" + B({vaWString, 0, 0, 0, 0x40, 0, 0}), "Stream read error"},
      {"huge binary", head + B({4}) + "Blob" + B({vaBinary, 0, 0, 0, 1, 0, 0}), "Stream read error"},
      {"unknown child", head + B({0}) + B({7}) + "TSample" + B({5}) + "Third" + B({0, 0, 0}), "Third not found"},
      {"child twice",
       head + B({0}) + B({7}) + "TSample" + B({5}) + "First" + B({0, 0}) + B({7}) + "TSample" + B({5}) + "First" +
           B({0, 0, 0}),
       "read twice"},
      {"unknown value type", head + B({13}) + "Items.Strings" + B({0x40}), "Invalid property value"},
      {"bad list item", head + B({13}) + "Items.Strings" + B({vaList, vaInt8, 1, 0, 0, 0}), "Invalid property value"},
  };
  for (const Case& c : cases) {
    Tree target(false);
    try {
      ReadComponentFromString(*target.root, c.stream);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
    // Even after a failed read, no component may stay loading or have had Loaded called.
    for (TSample* s : {target.root.get(), target.a, target.b}) {
      EXPECT_TRUE(s->ComponentState().Empty()) << c.what;
      EXPECT_EQ(s->LoadedCalls, 0) << c.what;
    }
  }

  // Deep nesting is refused before it exhausts the stack.
  Tree target(false);
  // The value of Caption is 100000 nested list openings.
  const Bytes deep = head + B({7}) + "Caption" + Bytes(100000, static_cast<char>(vaList));
  TStringStream in(deep);
  TReader reader(in);
  reader.ReadSignature();
  EXPECT_THROW(
      {
        in.SetPosition(static_cast<Int64>(head.size() + 8));
        reader.SkipValue();
      },
      EReadError);

  // Cut anywhere, the good stream fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    Tree cut(false);
    EXPECT_THROW(ReadComponentFromString(*cut.root, good.substr(0, n)), EReadError) << n;
  }
}

TEST(Filer, ChangedBytesNeverEscapeAsAnythingButLibraryErrors) {
  Tree source(true);
  const Bytes good = WriteComponentToString(*source.root);
  // A fixed seed keeps the 3000 rounds of one to four random byte changes the same on every run.
  std::mt19937 rng(34);
  for (int round = 0; round < 3000; ++round) {
    Bytes s = good;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes; ++i) s[rng() % s.size()] = static_cast<char>(rng());
    Tree target(false);
    // Only exceptions derived from Exception are caught, so anything else escapes and fails the
    // test.
    try {
      ReadComponentFromString(*target.root, s);
    } catch (const Exception&) {
      // A refusal is fine; a crash, a sanitizer report or a foreign
      // exception is the finding.
    }
  }
}

TEST(Filer, LoadedRunsForEveryComponentAndTheFirstFailureIsRaised) {
  struct TFailing : TSample {
    using TSample::TSample;
    void Loaded() override {
      TSample::Loaded();
      // Each failing component throws after its Loaded has been counted.
      throw EReadError("bad " + Name());
    }
  };
  std::unique_ptr<TSample, TComponentDeleter> root(new TSample(nullptr));
  auto* x = new TFailing(root.get());
  auto* y = new TFailing(root.get());
  x->SetName("X");
  y->SetName("Y");
  const Bytes stream = WriteComponentToString(*root);
  try {
    ReadComponentFromString(*root, stream);
    ADD_FAILURE() << "no error";
  } catch (const EReadError& e) {
    // X's failure is the one raised, yet Y still had Loaded called and was taken out of csLoading.
    EXPECT_STREQ(e.what(), "bad X");
  }
  EXPECT_EQ(x->LoadedCalls, 1);
  EXPECT_EQ(y->LoadedCalls, 1);
  EXPECT_FALSE(y->ComponentState().Contains(csLoading));
}

}  // namespace
