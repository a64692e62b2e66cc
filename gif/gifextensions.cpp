// Extension blocks and the registries that map a label (and, for application
// blocks, an identifier) to the class that reads it.
#include <cstring>

#include "gif/gifreader.h"
#include "gif/gifstream.h"

using namespace gifio;

namespace {

// Pairs a label with its class; a null factory marks the label whose class is found by identifier.
struct TLabelEntry {
  Byte Label;
  TGIFExtensionFactory Factory;
};
struct TAppEntry {
  std::string Identifier;
  TGIFExtensionFactory Factory;
};

// Each factory makes a T belonging to the given frame, which may be null.
template <class T>
TGIFExtensionFactory FactoryOf() {
  return [](TGIFSubImage* frame) { return std::unique_ptr<TGIFExtension>(new T(frame)); };
}

std::vector<TLabelEntry>& LabelRegistry() {
  // Built on first use. Registrations append, and lookups walk from the back, so the latest entry
  // for a key wins.
  static std::vector<TLabelEntry> r = {
      {0x01, FactoryOf<TGIFTextExtension>()},
      {0xF9, FactoryOf<TGIFGraphicControlExtension>()},
      {0xFE, FactoryOf<TGIFCommentExtension>()},
      // 0xFF resolves further by identifier (below).
      {0xFF, nullptr},
  };
  return r;
}

std::vector<TAppEntry>& AppRegistry() {
  // Both identifiers map to the same loop-count class.
  static std::vector<TAppEntry> r = {
      {"NETSCAPE2.0", FactoryOf<TGIFAppExtNSLoop>()},
      {"ANIMEXTS1.0", FactoryOf<TGIFAppExtNSLoop>()},
  };
  return r;
}

// The application block's class from the bytes after its label; the
// stream position is left where it was.
TGIFExtensionFactory ResolveApplication(TStream& s) {
  // Called with the stream just after the 0xFF label.
  Int64 at = s.Position();
  Integer size = ReadByte(s);
  TGIFExtensionFactory result;
  // A negative size (no byte left) chooses no class, so ReadExtension raises an unknown extension.
  if (size >= 0) {
    char ident[11];
    // Only 10- and 11-byte heads are read; any other size goes to the unknown class unread.
    Integer got = size == 10 || size == 11 ? s.Read(ident, size) : 0;
    // A 10-byte head has no full identifier to look up. If even its 10 bytes come up short, no
    // class is chosen.
    if (size == 10) {
      if (got == 10) result = FactoryOf<TGIFUnknownAppExtension>();
    } else if (size != 11 || got < 11) {
      result = FactoryOf<TGIFUnknownAppExtension>();
    } else {
      // Exactly 11 bytes are compared, so a registered identifier shorter than 11 never matches.
      std::string id(ident, 11);
      auto& reg = AppRegistry();
      for (auto it = reg.rbegin(); it != reg.rend(); ++it)
        if (it->Identifier == id) {
          result = it->Factory;
          break;
        }
      if (!result) result = FactoryOf<TGIFUnknownAppExtension>();
    }
  }
  // The chosen class rereads the whole block itself.
  s.SetPosition(at);
  return result;
}

}  // namespace

void RegisterExtensionClass(Byte label, TGIFExtensionFactory factory) {
  LabelRegistry().push_back({label, std::move(factory)});
}

void RegisterAppExtensionClass(const std::string& identifier, TGIFExtensionFactory factory) {
  // Cut to the 11 bytes that ResolveApplication compares.
  AppRegistry().push_back({identifier.substr(0, 11), std::move(factory)});
}

std::unique_ptr<TGIFExtension> ReadExtension(TStream& s, TGIFSubImage* frame) {
  // Peeks at the introducer and label, then rewinds so ReadBlock reads them again. The introducer
  // is skipped unchecked here because ReadBlock checks it.
  Int64 at = s.Position();
  ReadByte(s);  // "!"
  Integer label = ReadByte(s);
  TGIFExtensionFactory factory;
  if (label >= 0) {
    auto& reg = LabelRegistry();
    for (auto it = reg.rbegin(); it != reg.rend(); ++it)
      if (it->Label == label) {
        factory = it->Factory;
        // The application label is resolved by the identifier that follows it.
        if (!factory) factory = ResolveApplication(s);
        break;
      }
  }
  s.SetPosition(at);
  // Also reached when the label is not registered or no label byte could be read.
  if (!factory) throw GIFException(gifmsg::kUnknownExtension);
  std::unique_ptr<TGIFExtension> ext = factory(frame);
  ext->ReadBlock(s);
  return ext;
}

// ---- base ----

TGIFExtension::TGIFExtension(TGIFSubImage* frame)
    : TGIFItem(frame ? frame->Image() : nullptr), frame_(frame) {}

void TGIFExtension::ReadBlock(TStream& s) {
  Byte head[2];
  // Both checks come before the body, so a mismatched class never reads one.
  ReadExact(s, head, 2);
  if (head[0] != '!') throw GIFException(gifmsg::kInvalidIntroducer);
  if (head[1] != BlockLabel()) throw GIFException(gifmsg::kExtensionMismatch);
  ReadBody(s);
}

void TGIFExtension::WriteBlock(TStream& s) {
  WriteByte(s, '!');
  WriteByte(s, BlockLabel());
  WriteBody(s);
}

std::unique_ptr<TGIFExtension> TGIFExtension::Clone(TGIFSubImage* frame) {
  // The copy goes through the stream form and the registries, so the new object's class is the one
  // registered for its label and identifier, not necessarily this one's.
  TStringStream s;
  WriteBlock(s);
  s.SetPosition(0);
  return ReadExtension(s, frame);
}

// ---- graphic control ----

TGIFGraphicControlExtension::TGIFGraphicControlExtension(TGIFSubImage* frame)
    : TGIFExtension(frame) {
  // Only the first graphic control extension made for a frame becomes its gce_, whose flag the
  // frame's Transparent mirrors.
  if (frame_ && !frame_->gce_) frame_->gce_ = this;
}

TGIFGraphicControlExtension::~TGIFGraphicControlExtension() {
  // Only the active extension unlinks itself, clearing the frame's transparency if it had set it.
  if (frame_ && frame_->gce_ == this) {
    if (Transparent()) frame_->transparent_ = false;
    frame_->gce_ = nullptr;
  }
}

void TGIFGraphicControlExtension::SetTransparent(bool value) {
  // Bit 0 of the packed fields is the transparent flag. The frame's cached bitmap depends on it,
  // so the bitmap is dropped.
  PackedFields = static_cast<Byte>(value ? PackedFields | 1 : PackedFields & ~1);
  if (frame_ && frame_->gce_ == this) {
    frame_->transparent_ = value;
    frame_->DropBitmap();
  }
}

void TGIFGraphicControlExtension::SetTransparentColorIndex(Integer index) {
  // Without a frame, or with an empty active table, only the 0..255 range is checked.
  Integer count = frame_ ? frame_->ActiveColorMap().Count() : 0;
  if (index < 0 || index > 255 || (count != 0 && index >= count)) {
    ReportWarning(gifmsg::kInvalidColorIndex);
    index = 0;
  }
  transparentIndex_ = static_cast<Byte>(index);
}

void TGIFGraphicControlExtension::ReadBody(TStream& s) {
  // b[0] is the block size and b[5] the terminator, and neither is checked. On a short read the
  // warning is raised, and bytes not read keep these defaults.
  Byte b[6] = {4, 0, 0, 0, 0, 0};
  Integer got = s.Read(b, 6);
  if (got < 6) ReportWarning(gifmsg::kPrematureEnd);
  PackedFields = b[1];
  // Little-endian, like every word in these blocks.
  Delay_ = static_cast<Word>(b[2] | (b[3] << 8));
  // Stored unchecked: the frame's tables may not have been read yet.
  transparentIndex_ = b[4];
  // Only sets the frame's flag; a clear bit leaves the frame as it was.
  if (Transparent() && frame_ && frame_->gce_ == this) frame_->transparent_ = true;
}

void TGIFGraphicControlExtension::WriteBody(TStream& s) {
  Byte b[6] = {4, PackedFields, static_cast<Byte>(Delay_ & 0xFF), static_cast<Byte>(Delay_ >> 8),
               transparentIndex_, 0};
  WriteBytes(s, b, 6);
}

// ---- plain text and comment ----

void TGIFTextExtension::ReadBody(TStream& s) {
  Byte h[13];
  // h[0] is the block size, which is not checked; the words are little-endian.
  ReadExact(s, h, 13);
  Left = static_cast<Word>(h[1] | (h[2] << 8));
  Top = static_cast<Word>(h[3] | (h[4] << 8));
  Width = static_cast<Word>(h[5] | (h[6] << 8));
  Height = static_cast<Word>(h[7] | (h[8] << 8));
  CellWidth = h[9];
  CellHeight = h[10];
  ForegroundColorIndex = h[11];
  BackgroundColorIndex = h[12];
  ReadStringBlocks(s, Text);
}

void TGIFTextExtension::WriteBody(TStream& s) {
  // Header size: four words and four bytes.
  WriteByte(s, 12);
  WriteWord(s, Left);
  WriteWord(s, Top);
  WriteWord(s, Width);
  WriteWord(s, Height);
  Byte b[4] = {CellWidth, CellHeight, ForegroundColorIndex, BackgroundColorIndex};
  WriteBytes(s, b, 4);
  WriteStringBlocks(s, Text);
}

void TGIFCommentExtension::ReadBody(TStream& s) { ReadStringBlocks(s, Text); }
void TGIFCommentExtension::WriteBody(TStream& s) { WriteStringBlocks(s, Text); }

// ---- application ----

void TGIFApplicationExtension::SetIdentifier(const std::string& elevenBytes) {
  // Zero-padded and cut to 11 bytes.
  std::memset(ident_, 0, sizeof ident_);
  std::memcpy(ident_, elevenBytes.data(), std::min<size_t>(11, elevenBytes.size()));
}

void TGIFApplicationExtension::ReadBody(TStream& s) {
  // Any size below 11 other than 10 raises, including none at end of data.
  Integer size = ReadByte(s);
  if (size == 10) {
    std::memset(ident_, 0, sizeof ident_);
  } else if (size < 11) {
    throw GIFException(gifmsg::kAppBlockSize);
  }
  ReadExact(s, ident_, 11);
  // A 10-byte block steps back over the byte borrowed from its data; a
  // longer one skips its surplus.
  s.Seek(size - 11, soCurrent);
  ReadAppData(s);
}

void TGIFApplicationExtension::WriteBody(TStream& s) {
  // Always written with the standard 11-byte head, whatever size was read.
  WriteByte(s, 11);
  WriteBytes(s, ident_, 11);
  WriteAppData(s);
}

void TGIFUnknownAppExtension::ReadAppData(TStream& s) {
  // Reads sub-blocks until the 0 terminator or end of data.
  Blocks.clear();
  for (;;) {
    Integer size = ReadByte(s);
    if (size <= 0) return;
    std::string block(static_cast<size_t>(size), '\0');
    ReadExact(s, block.data(), size);
    Blocks.push_back(std::move(block));
  }
}

void TGIFUnknownAppExtension::WriteAppData(TStream& s) {
  for (const std::string& b : Blocks) {
    // An empty block would read back as the terminator, so it is left out; longer blocks are cut
    // to 255 bytes.
    if (b.empty()) continue;
    WriteByte(s, static_cast<Byte>(std::min<size_t>(b.size(), 255)));
    WriteBytes(s, b.data(), static_cast<Integer>(std::min<size_t>(b.size(), 255)));
  }
  WriteByte(s, 0);
}

TGIFAppExtNSLoop::TGIFAppExtNSLoop(TGIFSubImage* frame) : TGIFApplicationExtension(frame) {
  SetIdentifier("NETSCAPE2.0");
}

void TGIFAppExtNSLoop::ReadAppData(TStream& s) {
  for (;;) {
    Integer size = ReadByte(s);
    if (size <= 0) return;
    std::string block(static_cast<size_t>(size), '\0');
    ReadExact(s, block.data(), size);
    // size is at least 1 here, so block[0] exists. Its low 3 bits name the sub-block: 1 carries a
    // 16-bit loop count, 2 a 32-bit buffer size, both little-endian. Other ids are read and
    // ignored.
    Byte id = static_cast<Byte>(block[0]) & 7;
    auto byteAt = [&](int i) { return static_cast<uint32_t>(static_cast<Byte>(block[i])); };
    if (id == 1) {
      if (size < 3) throw GIFException(gifmsg::kInvalidData);
      Loops = static_cast<Word>(byteAt(1) | (byteAt(2) << 8));
    } else if (id == 2) {
      if (size < 5) throw GIFException(gifmsg::kInvalidData);
      BufferSize = byteAt(1) | (byteAt(2) << 8) | (byteAt(3) << 16) | (byteAt(4) << 24);
    }
  }
}

void TGIFAppExtNSLoop::WriteAppData(TStream& s) {
  // The loop sub-block (size 3, id 1) is always written. The buffer sub-block (size 5, id 2)
  // follows only when set, then the terminator.
  Byte loop[4] = {3, 1, static_cast<Byte>(Loops & 0xFF), static_cast<Byte>(Loops >> 8)};
  WriteBytes(s, loop, 4);
  if (BufferSize != 0) {
    Byte b[6] = {5, 2, static_cast<Byte>(BufferSize), static_cast<Byte>(BufferSize >> 8),
                 static_cast<Byte>(BufferSize >> 16), static_cast<Byte>(BufferSize >> 24)};
    WriteBytes(s, b, 6);
  }
  WriteByte(s, 0);
}
