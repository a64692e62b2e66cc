/*
 * Tests WAVE parsing and playback. Helper functions build RIFF/WAVE images byte by byte from a
 * TWaveSpec, so each case can break exactly one field. ParseWave is checked against a table of
 * valid and malformed images, and against every truncation of one image. Playback tests install a
 * sink factory whose TFakeSink records into a shared TSinkLog under its mutex. The sink can hold
 * its first write on a condition variable, so a test can stop or replace a sound in the middle of
 * playing; TearDown releases any held write before StopSound, then removes the factory and the
 * temporary files.
 */
#include "platform/gui/sound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Appends v as two little-endian bytes, low byte first, as RIFF requires; Put32 is two Put16
// calls, low half first.
void Put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// Parameters of a test image; the defaults give a valid 16-bit stereo image at 8000 Hz with 64
// data bytes. tag is the format code written into the fmt chunk.
struct TWaveSpec {
  unsigned tag = 1;
  unsigned channels = 2;
  uint32_t rate = 8000;
  unsigned bits = 16;
  int blockAlign = -1;  // -1: the right one
  size_t samples = 64;  // bytes of sample data
  int dataSizeField = -1;  // -1: the real size
};

std::string FmtChunk(const TWaveSpec& w) {
  std::string c = "fmt ";
  Put32(c, 16);
  Put16(c, w.tag);
  Put16(c, w.channels);
  Put32(c, w.rate);
  // Block align defaults to channels*bits/8, e.g. 2*16/8 = 4 bytes per frame; the byte rate below
  // is rate*align, 8000*4 = 32000.
  const unsigned align = w.blockAlign >= 0 ? static_cast<unsigned>(w.blockAlign) : w.channels * w.bits / 8;
  Put32(c, w.rate * align);
  Put16(c, align);
  Put16(c, w.bits);
  return c;
}

std::string DataChunk(const TWaveSpec& w) {
  std::string c = "data";
  Put32(c, w.dataSizeField >= 0 ? static_cast<uint32_t>(w.dataSizeField) : static_cast<uint32_t>(w.samples));
  // Sample bytes follow the pattern i*7 truncated to char, so the playback tests can compare the
  // exact bytes that reach the sink.
  for (size_t i = 0; i < w.samples; ++i) c += static_cast<char>(i * 7);
  return c;
}

std::string Riff(const std::string& chunks) {
  std::string s = "RIFF";
  // The RIFF size counts the WAVE tag plus the chunks, hence 4 + size.
  Put32(s, static_cast<uint32_t>(4 + chunks.size()));
  return s + "WAVE" + chunks;
}

// A default image has 12 header bytes, a 24-byte fmt chunk and an 8-byte data header, so the
// samples start at offset 44.
std::string Wave(const TWaveSpec& w = {}) { return Riff(FmtChunk(w) + DataChunk(w)); }

// Builds an fmt chunk with the extensible tag 0xFFFE: mono 16-bit at 8000 Hz, then cbSize, valid
// bits, a channel mask and a sub-format starting with subTag, then 14 filler bytes. fmtSize and
// cbSize can be shrunk to make the chunk too short for its extension.
std::string ExtensibleWave(unsigned subTag, uint32_t fmtSize = 40, unsigned cbSize = 22) {
  std::string c = "fmt ";
  Put32(c, fmtSize);
  Put16(c, 0xFFFE);
  Put16(c, 1);
  Put32(c, 8000);
  Put32(c, 16000);
  Put16(c, 2);
  Put16(c, 16);
  Put16(c, cbSize);
  Put16(c, 16);
  Put32(c, 4);
  Put16(c, subTag);
  c += std::string(14, '\x10');
  // The 8 covers the chunk id and size field, so resize pads or cuts the body to exactly fmtSize
  // bytes.
  c.resize(8 + fmtSize, '\0');
  return Riff(c + DataChunk(TWaveSpec{}));
}

TEST(WaveHeader, AcceptsPlayableFormsAndRefusesMalformedOnes) {
  std::string odd = "LIST";  // an odd-sized chunk before the samples has a pad byte
  Put32(odd, 3);
  odd += "abc";
  // The pad byte after the odd 3-byte body; the parser has to skip it to find the data chunk.
  odd += '\0';
  std::string chunkPastEnd = "junk";
  // This chunk declares 1000 bytes that are not there, so the parser must refuse the image instead
  // of reading past its end.
  Put32(chunkPastEnd, 1000);
  std::string shortFmt = "fmt ";
  // 14 bytes is shorter than the 16-byte PCM fmt body.
  Put32(shortFmt, 14);
  shortFmt += std::string(14, '\x01');

  struct TCase {
    const char* name;
    std::string image;
    bool ok;
    size_t dataSize;
  };
  TWaveSpec s;
  // Each case gives a name, an image, the expected result and the expected dataSize. Data size
  // fields larger than the image are accepted and cut to the 64 bytes present. A trailing partial
  // frame is dropped, so 66 bytes of 4-byte frames give 64. An image needs at least one whole
  // frame, a supported sample format, 1 to 8 channels, and a block align matching channels*bits/8.
  std::vector<TCase> cases = {
      {"16-bit stereo", Wave(), true, 64},
      {"8-bit mono", Wave({1, 1, 11025, 8, -1, 10}), true, 10},
      {"24-bit", Wave({1, 1, 44100, 24, -1, 9}), true, 9},
      {"32-bit float", Wave({3, 1, 44100, 32, -1, 8}), true, 8},
      {"extensible PCM", ExtensibleWave(1), true, 64},
      {"extra chunk with pad byte", Riff(FmtChunk(s) + odd + DataChunk(s)), true, 64},
      {"samples before format", Riff(DataChunk(s) + FmtChunk(s)), true, 64},
      {"data cut short", Wave({1, 2, 8000, 16, -1, 64, 1000}), true, 64},
      {"data size all ones", Wave({1, 2, 8000, 16, -1, 64, 0x7FFFFFFF}), true, 64},
      {"partial last frame dropped", Wave({1, 2, 8000, 16, -1, 66}), true, 64},
      {"empty", "", false, 0},
      {"header only", std::string("RIFF\0\0\0\0WAVE", 12), false, 0},
      {"not RIFF", "RIFX" + Wave().substr(4), false, 0},
      {"not WAVE", Wave().substr(0, 8) + "AVI " + Wave().substr(12), false, 0},
      {"no format", Riff(DataChunk(s)), false, 0},
      {"no samples chunk", Riff(FmtChunk(s)), false, 0},
      {"no samples", Wave({1, 2, 8000, 16, -1, 0}), false, 0},
      {"less than one frame", Wave({1, 2, 8000, 16, -1, 3}), false, 0},
      {"short format chunk", Riff(shortFmt + DataChunk(s)), false, 0},
      {"format chunk past the end", Wave().substr(0, 30), false, 0},
      {"chunk past the end before samples", Riff(FmtChunk(s) + chunkPastEnd + DataChunk(s)), false, 0},
      {"compressed format", Wave({2, 2, 8000, 16}), false, 0},
      {"16-bit float", Wave({3, 1, 8000, 16}), false, 0},
      {"no channels", Wave({1, 0, 8000, 16, 4}), false, 0},
      {"nine channels", Wave({1, 9, 8000, 8, -1, 18}), false, 0},
      {"rate 0", Wave({1, 2, 0, 16}), false, 0},
      {"rate too high", Wave({1, 2, 400000, 16}), false, 0},
      {"12-bit samples", Wave({1, 1, 8000, 12, 2}), false, 0},
      {"block size wrong", Wave({1, 2, 8000, 16, 2}), false, 0},
      {"block size 0", Wave({1, 2, 8000, 16, 0}), false, 0},
      {"extensible compressed", ExtensibleWave(2), false, 0},
      {"extensible too short", ExtensibleWave(1, 18, 0), false, 0},
  };
  for (const TCase& c : cases) {
    TWaveInfo info;
    EXPECT_EQ(ParseWave(c.image, &info), c.ok) << c.name;
    // ParseWave is called again so that the field checks run only on a real success, even after
    // the first EXPECT has failed.
    if (c.ok && ParseWave(c.image, &info)) {
      EXPECT_EQ(info.dataSize, c.dataSize) << c.name;
      // The reported samples must lie inside the image, whatever the header claims.
      EXPECT_LE(info.dataOffset + info.dataSize, c.image.size()) << c.name;
    }
  }
}

TEST(WaveHeader, ReadsTheFormatFields) {
  TWaveInfo info;
  ASSERT_TRUE(ParseWave(Wave({1, 2, 22050, 16, -1, 40}), &info));
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.sampleRate, 22050u);
  EXPECT_EQ(info.bitsPerSample, 16);
  EXPECT_EQ(info.blockAlign, 4);
  EXPECT_EQ(info.type, TSampleType::S16);
  EXPECT_EQ(info.dataOffset, 44u);
  ASSERT_TRUE(ParseWave(Wave({1, 1, 8000, 8, -1, 4}), &info));
  EXPECT_EQ(info.type, TSampleType::U8);
}

// Every truncation of a valid image is either refused or stays in bounds.
TEST(WaveHeader, EveryTruncationStaysInBounds) {
  // fmt, an even 2-byte LIST chunk and a data chunk, so the cut points fall inside every field and
  // every chunk in turn.
  const std::string w = Riff(FmtChunk({}) + "LIST" + std::string("\x02\0\0\0xy", 6) + DataChunk({}));
  for (size_t n = 0; n <= w.size(); ++n) {
    TWaveInfo info;
    if (ParseWave(std::string_view(w).substr(0, n), &info)) {
      EXPECT_LE(info.dataOffset + info.dataSize, n);
      // An accepted prefix must still hold some samples.
      EXPECT_GT(info.dataSize, 0u);
    }
  }
}

// ---- Playing through a stand-in device ---------------------------------------

struct TSinkLog {
  std::mutex m;
  std::condition_variable cv;
  int opened = 0;
  int closed = 0;
  int drained = 0;
  // Frames written, summed over every Write.
  size_t frames = 0;
  // The raw bytes of those frames, count*blockAlign bytes per write.
  std::string bytes;
  bool failOpen = false;
  // While set, the first write waits until `release`.
  bool holdFirstWrite = false;
  // Set inside the held write, so a test knows that playback has reached it.
  bool inWrite = false;
  // Set by ReleaseWrite; the held write waits on cv until it is true.
  bool release = false;
};

class TFakeSink : public TSoundSink {
 public:
  explicit TFakeSink(TSinkLog& log) : log_(log) {}
  bool Open(const TWaveInfo& w) override {
    std::lock_guard<std::mutex> l(log_.m);
    if (log_.failOpen) return false;
    ++log_.opened;
    // Keeps the frame size so Write can turn a frame count into a byte count.
    align_ = w.blockAlign;
    return true;
  }
  bool Write(const Byte* frames, size_t count) override {
    std::unique_lock<std::mutex> l(log_.m);
    // first_ belongs to each sink, so a later sound's sink also holds its first write, but it
    // passes at once when release is already set.
    if (log_.holdFirstWrite && !first_) {
      first_ = true;
      log_.inWrite = true;
      log_.cv.notify_all();
      log_.cv.wait(l, [&] { return log_.release; });
    }
    log_.frames += count;
    log_.bytes.append(reinterpret_cast<const char*>(frames), count * align_);
    return true;
  }
  void Drain() override {
    std::lock_guard<std::mutex> l(log_.m);
    ++log_.drained;
  }
  void Close() override {
    std::lock_guard<std::mutex> l(log_.m);
    ++log_.closed;
    // Notifies so that WaitClosed can see the count rise.
    log_.cv.notify_all();
  }

 private:
  TSinkLog& log_;
  size_t align_ = 1;
  bool first_ = false;
};

class SoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each played sound gets a new sink recording into the same log_.
    SetSoundSinkFactory([this] { return std::make_unique<TFakeSink>(log_); });
  }
  void TearDown() override {
    // A held write is released first, so the player is not left blocked inside Write while
    // StopSound runs.
    ReleaseWrite();
    StopSound();
    SetSoundSinkFactory(nullptr);
    for (const std::string& f : files_) std::remove(f.c_str());
  }
  std::string File(const std::string& name, const std::string& content) {
    std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }
  // Starts a long sound whose first write waits for ReleaseWrite, and waits
  // until that write has begun.
  void StartHeldSound() {
    TWaveSpec spec;
    // 20000 bytes of 4-byte frames is 5000 frames, far more than one write, so the sound is still
    // playing while its first write is held.
    spec.samples = 4 * 5000;
    log_.holdFirstWrite = true;
    // Background play returns while the player thread goes on to the write.
    ASSERT_TRUE(PlayWaveData(Wave(spec), true));
    std::unique_lock<std::mutex> l(log_.m);
    log_.cv.wait(l, [&] { return log_.inWrite; });
  }
  void ReleaseWrite() {
    std::lock_guard<std::mutex> l(log_.m);
    log_.release = true;
    log_.cv.notify_all();
  }
  void WaitClosed(int count) {
    std::unique_lock<std::mutex> l(log_.m);
    log_.cv.wait(l, [&] { return log_.closed >= count; });
  }

  TSinkLog log_;
  std::vector<std::string> files_;
};

TEST_F(SoundTest, PlaysEveryFrameOfAFileThenDrains) {
  TWaveSpec spec;
  spec.samples = 4 * 3000;  // more than one write's worth
  const std::string image = Wave(spec);
  ASSERT_TRUE(PlaySound(File("whole.wav", image), false));
  EXPECT_EQ(log_.frames, 3000u);
  // Every byte after the 44-byte header must reach the sink unchanged and in order.
  EXPECT_EQ(log_.bytes, image.substr(44));
  EXPECT_EQ(log_.drained, 1);
  EXPECT_EQ(log_.closed, 1);
  // A synchronous call has drained and closed the sink before it returns.
  EXPECT_FALSE(SoundPlaying());
}

TEST_F(SoundTest, PlaysInTheBackground) {
  ASSERT_TRUE(PlaySound(File("bg.wav", Wave()), true));
  WaitClosed(1);
  // 64 bytes of 4-byte frames make 16 frames.
  EXPECT_EQ(log_.frames, 16u);
  EXPECT_EQ(log_.drained, 1);
}

TEST_F(SoundTest, FindsTheFileWithBackslashesAndOtherCase) {
  File("CaseSound.wav", Wave());
  // The name differs in case and uses backslashes, yet PlaySound must still find CaseSound.wav.
  std::string name = ::testing::TempDir() + "casesound.WAV";
  for (char& c : name)
    if (c == '/') c = '\\';
  EXPECT_TRUE(PlaySound(name, false));
  EXPECT_EQ(log_.frames, 16u);
}

TEST_F(SoundTest, NothingPlaysForMissingOrBadFilesOrNoDevice) {
  EXPECT_FALSE(PlaySound(::testing::TempDir() + "no-such.wav", true));
  EXPECT_FALSE(PlaySound("", true));
  EXPECT_FALSE(PlaySound(::testing::TempDir(), true));  // a folder
  // A RIFF header with no chunks fails parsing before any sink is opened.
  EXPECT_FALSE(PlaySound(File("bad.wav", "RIFF....WAVEjunk"), true));
  EXPECT_EQ(log_.opened, 0);
  log_.failOpen = true;
  EXPECT_FALSE(PlaySound(File("good.wav", Wave()), true));
  // With failOpen set, opening the sink fails, and both entry points return false.
  EXPECT_FALSE(PlayWaveData(Wave(), false));
  EXPECT_EQ(log_.frames, 0u);
  EXPECT_FALSE(SoundPlaying());
}

TEST_F(SoundTest, ANewSoundStopsThePlayingOne) {
  ASSERT_NO_FATAL_FAILURE(StartHeldSound());
  EXPECT_TRUE(SoundPlaying());
  // The replacement is started from another thread, so this thread can release the held write
  // while the replacement waits for the first sound to stop.
  std::thread second([] { EXPECT_TRUE(PlayWaveData(Wave(), true)); });
  while (SoundPlaying()) std::this_thread::yield();  // the stop has been asked
  ReleaseWrite();
  second.join();
  WaitClosed(2);
  EXPECT_EQ(log_.opened, 2);
  // The first sound ended after the write in progress, without draining;
  // the second played whole.
  EXPECT_EQ(log_.frames, 1024u + 16u);
  EXPECT_EQ(log_.drained, 1);
}

TEST_F(SoundTest, StopSoundEndsPlayback) {
  ASSERT_NO_FATAL_FAILURE(StartHeldSound());
  // StopSound runs on its own thread because it has to wait for the held write to return.
  std::thread stopper([] { StopSound(); });
  while (SoundPlaying()) std::this_thread::yield();
  ReleaseWrite();
  stopper.join();
  EXPECT_EQ(log_.closed, 1);
  EXPECT_EQ(log_.frames, 1024u);
  EXPECT_EQ(log_.drained, 0);
}

// The real device: whatever the machine has, a call never fails loudly.
TEST(SoundDevice, PlaysOrStaysSilent) {
  TWaveSpec spec;
  spec.samples = 400;
  // The results are ignored: on a machine without a device these calls may return false. Only the
  // final stopped state is checked.
  PlayWaveData(Wave(spec), false);
  PlayWaveData(Wave(spec), true);
  StopSound();
  EXPECT_FALSE(SoundPlaying());
}

}  // namespace
