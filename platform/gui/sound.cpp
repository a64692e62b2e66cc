/*
 * Plays RIFF/WAVE images through one process-wide player. ParseWave checks the header and locates
 * the samples. Play then stops any sound still playing, joining its worker thread, and gets a sink
 * from the installed factory (or ALSA). It opens that sink and feeds it whole frames in chunks,
 * either on the calling thread or on a new worker. A mutex orders Play, Stop and SetFactory, while
 * two atomics let the feeding loop notice a stop and let SoundPlaying be read from any thread.
 */
#include "platform/gui/sound.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/rtl/files.h"

namespace {

// Reads four bytes at `at` as little-endian; the bytes 10 00 00 00 give 16. Callers make sure the
// four bytes are present.
Cardinal Le32(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return static_cast<Cardinal>(p[0]) | static_cast<Cardinal>(p[1]) << 8 |
         static_cast<Cardinal>(p[2]) << 16 | static_cast<Cardinal>(p[3]) << 24;
}

Word Le16(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  return static_cast<Word>(p[0] | p[1] << 8);
}

// The whole of a regular file; false for anything else or on a read error.
bool ReadRegularFile(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    // The size from fstat only sizes the buffer. The buffer is then cut to what was really read,
    // and a file that grew meanwhile is read only up to its old size.
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (ok && got < out->size()) {
      const ssize_t n = read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // shrank meanwhile: what was read counts
      got += static_cast<size_t>(n);
    }
    out->resize(got);
  }
  close(fd);
  return ok;
}

constexpr Word kTagPcm = 1;
constexpr Word kTagFloat = 3;
constexpr Word kTagExtensible = 0xFFFE;

// ---- ALSA ----------------------------------------------------------------

// ALSA reports a missing device on stderr; a sound that cannot play is
// silent by design.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

class TAlsaSink : public TSoundSink {
 public:
  ~TAlsaSink() override { Close(); }

  bool Open(const TWaveInfo& w) override {
    static std::once_flag quiet;
    // The quiet handler is installed once per process, before the first ALSA call that could
    // print.
    std::call_once(quiet, [] { snd_lib_error_set_handler(QuietAlsa); });
    snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
    switch (w.type) {
      case TSampleType::U8: format = SND_PCM_FORMAT_U8; break;
      case TSampleType::S16: format = SND_PCM_FORMAT_S16_LE; break;
      case TSampleType::S24: format = SND_PCM_FORMAT_S24_3LE; break;
      case TSampleType::S32: format = SND_PCM_FORMAT_S32_LE; break;
      case TSampleType::Float32: format = SND_PCM_FORMAT_FLOAT_LE; break;
    }
    // pcm_ is cleared so that Close does nothing, and the cached configuration is released here in
    // its place.
    if (snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
      pcm_ = nullptr;
      Release();
      return false;
    }
    // Half a second of buffer; resampling allowed for rates the card lacks.
    if (snd_pcm_set_params(pcm_, format, SND_PCM_ACCESS_RW_INTERLEAVED, w.channels, w.sampleRate, 1,
                           500000) < 0) {
      Close();
      return false;
    }
    // Write advances through the caller's bytes by this much per frame, for example 4 for 16-bit
    // stereo.
    frameBytes_ = w.blockAlign;
    return true;
  }

  bool Write(const Byte* frames, size_t count) override {
    while (pcm_ && count > 0) {
      // snd_pcm_writei may take fewer frames than offered, and the loop carries on with the rest.
      // A negative result is an error code that snd_pcm_recover handles silently; Write fails only
      // when recovery fails.
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, frames, count);
      if (n < 0) {
        if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) return false;
        continue;
      }
      frames += static_cast<size_t>(n) * frameBytes_;
      count -= static_cast<size_t>(n);
    }
    return pcm_ != nullptr;
  }

  void Drain() override {
    if (pcm_) snd_pcm_drain(pcm_);
  }

  void Close() override {
    if (pcm_) {
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
      Release();
    }
  }

 private:
  // The configuration tree ALSA reads on the first open stays cached
  // globally; with one device open at a time it can go with the device.
  static void Release() { snd_config_update_free_global(); }

  snd_pcm_t* pcm_ = nullptr;
  size_t frameBytes_ = 1;
};

// ---- The player ------------------------------------------------------------

class TPlayer {
 public:
  ~TPlayer() { Stop(); }

  TSoundSinkFactory SetFactory(TSoundSinkFactory f) {
    std::lock_guard<std::mutex> l(control_);
    return std::exchange(factory_, std::move(f));
  }

  bool Play(std::string image, bool async) {
    TWaveInfo info;
    // Parsing comes before the lock, so a bad image neither waits for the current sound nor stops
    // it.
    if (!ParseWave(image, &info)) return false;
    std::lock_guard<std::mutex> l(control_);
    // The previous sound is stopped and its thread joined before the new sink opens. This keeps
    // one device open at a time, which Release depends on.
    StopLocked();
    std::unique_ptr<TSoundSink> sink = factory_ ? factory_() : std::make_unique<TAlsaSink>();
    if (!sink || !sink->Open(info)) return false;
    stop_ = false;
    playing_ = true;
    // For a synchronous play the lock stays held while Run feeds the whole sound, so a Stop or
    // Play from another thread waits until it has played.
    if (!async) return Run(std::move(sink), image, info);
    // The thread owns the sink and its own copy of the image. Run reads that image by reference
    // from the lambda, which lives as long as the thread.
    worker_ = std::thread([this, sink = std::move(sink), image = std::move(image), info]() mutable {
      Run(std::move(sink), image, info);
    });
    return true;
  }

  void Stop() {
    std::lock_guard<std::mutex> l(control_);
    StopLocked();
  }

  bool Playing() const { return playing_; }

 private:
  void StopLocked() {
    // stop_ is set before the join so that Run's loop ends at its next chunk. The join then waits
    // until the sink is closed.
    stop_ = true;
    playing_ = false;
    if (worker_.joinable()) worker_.join();
  }

  // Writes in small pieces so that a stop is heard within a few milliseconds.
  bool Run(std::unique_ptr<TSoundSink> sink, const std::string& image, const TWaveInfo& info) {
    // At 44100 frames per second one write of 1024 frames covers about 23 ms of sound; after it,
    // stop_ is checked again.
    constexpr size_t kFramesPerWrite = 1024;
    const Byte* p = reinterpret_cast<const Byte*>(image.data()) + info.dataOffset;
    // ParseWave leaves dataSize a whole number of frames, so this division has no remainder.
    size_t left = info.dataSize / info.blockAlign;
    bool ok = true;
    while (left > 0 && !stop_) {
      const size_t n = std::min(left, kFramesPerWrite);
      if (!sink->Write(p, n)) {
        ok = false;
        break;
      }
      p += n * info.blockAlign;
      left -= n;
    }
    // Drain runs only after a complete, uninterrupted play. After a stop or a failed write the
    // sink is closed at once.
    if (ok && !stop_) sink->Drain();
    sink->Close();
    playing_ = false;
    return ok;
  }

  std::mutex control_;
  TSoundSinkFactory factory_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> playing_{false};
};

TPlayer& Player() {
  static TPlayer p;
  return p;
}

}  // namespace

bool ParseWave(std::string_view image, TWaveInfo* info) {
  if (image.size() < 12 || image.substr(0, 4) != "RIFF" || image.substr(8, 4) != "WAVE") return false;
  // The RIFF size is often wrong in files written by streaming tools; the
  // chunks themselves are checked against the real length instead.
  bool haveFormat = false, haveData = false;
  Word tag = 0;
  TWaveInfo w;
  size_t pos = 12;
  // Walks the chunks, each made of a 4-byte id, a little-endian 32-bit size and a body padded to
  // even length. pos never passes the image size, so the subtraction cannot wrap.
  while (image.size() - pos >= 8) {
    const std::string_view id = image.substr(pos, 4);
    const size_t size = Le32(image, pos + 4);
    const size_t body = pos + 8;
    const size_t avail = image.size() - body;
    if (id == "fmt ") {
      if (size < 16 || size > avail) return false;
      // Layout of the format body: tag at 0, channels at 2, rate at 4, block size at 12, bits per
      // sample at 14.
      tag = Le16(image, body);
      w.channels = Le16(image, body + 2);
      w.sampleRate = Le32(image, body + 4);
      w.blockAlign = Le16(image, body + 12);
      w.bitsPerSample = Le16(image, body + 14);
      if (tag == kTagExtensible) {
        // cbSize, valid bits, channel mask, then the real format's GUID,
        // whose first two bytes are the plain format tag.
        if (size < 40 || Le16(image, body + 16) < 22) return false;
        // The subformat GUID starts at body offset 24: 16 bytes of base fields, then cbSize 2,
        // valid bits 2 and channel mask 4.
        tag = Le16(image, body + 24);
      }
      haveFormat = true;
    } else if (id == "data") {
      w.dataOffset = body;
      // A data chunk that claims more than the image holds is cut to what is there. A size of
      // 10000 with 6000 bytes left keeps 6000.
      w.dataSize = std::min(size, avail);
      haveData = true;
      if (size >= avail) break;  // cut short, or the last chunk
    }
    if (size > avail) break;
    // An odd-sized chunk is followed by one pad byte. A 7-byte chunk at 12 puts the next one at 12
    // + 8 + 7 + 1 = 28.
    pos = body + size + (size & 1);
    if (pos > image.size()) break;
  }
  if (!haveFormat || !haveData) return false;
  if (w.channels == 0 || w.channels > 8) return false;
  if (w.sampleRate == 0 || w.sampleRate > 384000) return false;
  if (tag == kTagPcm) {
    switch (w.bitsPerSample) {
      case 8: w.type = TSampleType::U8; break;
      case 16: w.type = TSampleType::S16; break;
      case 24: w.type = TSampleType::S24; break;
      case 32: w.type = TSampleType::S32; break;
      default: return false;
    }
  } else if (tag == kTagFloat && w.bitsPerSample == 32) {
    w.type = TSampleType::Float32;
  } else {
    return false;
  }
  // Two channels of 16 bits need a 4-byte block; 24-bit samples count as 3 bytes each.
  if (w.blockAlign != w.channels * (w.bitsPerSample / 8)) return false;
  // Drops a trailing partial frame: 1003 bytes with a 4-byte block become 1000.
  w.dataSize -= w.dataSize % w.blockAlign;
  if (w.dataSize == 0) return false;
  if (info) *info = w;
  return true;
}

TSoundSinkFactory SetSoundSinkFactory(TSoundSinkFactory factory) {
  return Player().SetFactory(std::move(factory));
}

bool PlaySound(const std::string& fileName, bool async) {
  if (fileName.empty()) return false;
  std::string image;
  // The name's separators and letter case are resolved before the file is read, and the image is
  // then moved into the player.
  if (!ReadRegularFile(ResolvePathCase(NormalizePathDelims(fileName)), &image)) return false;
  return Player().Play(std::move(image), async);
}

bool PlayWaveData(std::string_view image, bool async) {
  return Player().Play(std::string(image), async);
}

void StopSound() { Player().Stop(); }

bool SoundPlaying() { return Player().Playing(); }
