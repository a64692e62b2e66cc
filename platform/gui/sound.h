// Playing WAV sounds. One sound plays at a time: a new one stops the one
// before. A missing file, a file that is not a wave we can play, or no
// usable audio device plays nothing and says nothing; the answer tells.
//
// Short beeps are MessageBeep in backend.h.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/types.h"

enum class TSampleType { U8, S16, S24, S32, Float32 };

// What a RIFF/WAVE image holds: PCM (or IEEE float) samples, interleaved.
struct TWaveInfo {
  Word channels = 0;
  Cardinal sampleRate = 0;
  Word bitsPerSample = 0;
  Word blockAlign = 0;    // bytes per frame
  TSampleType type = TSampleType::S16;
  size_t dataOffset = 0;  // of the samples within the image
  size_t dataSize = 0;    // whole frames only; a data chunk cut short is taken as far as it goes
};

// Reads the header of a wave image. False when it is not one we can play:
// no "RIFF"/"WAVE" signature, no or a short "fmt " chunk, a chunk running past
// the end before the samples, a format other than PCM or float (also inside
// the extensible format), 0 or more than 8 channels, a rate outside
// 1..384000, a sample size other than 8, 16, 24 or 32 bits, a block size that
// does not match, or no samples.
bool ParseWave(std::string_view image, TWaveInfo* info);

// Where the samples go: the audio device, or a stand-in in tests. Used from
// the playing thread only.
class TSoundSink {
 public:
  virtual ~TSoundSink() = default;
  // Prepares for the format; false when the device cannot be had.
  virtual bool Open(const TWaveInfo& format) = 0;
  // Plays whole frames, blocking while the device is full; false when the
  // device failed.
  virtual bool Write(const Byte* frames, size_t frameCount) = 0;
  // Lets what was written finish playing (not called after a stop).
  virtual void Drain() = 0;
  virtual void Close() = 0;
};

// Makes the sink for each sound. The default one plays through ALSA's
// "default" device. Installing an empty function restores it; answers the
// previous factory.
using TSoundSinkFactory = std::function<std::unique_ptr<TSoundSink>()>;
TSoundSinkFactory SetSoundSinkFactory(TSoundSinkFactory factory);

// Plays a wave file (Windows-1252 name; a '\' is a separator and the case of
// the name is resolved). `async`: answers once the device is open and plays
// on in the background; otherwise answers when the sound has played. True when
// the sound plays (or played).
bool PlaySound(const std::string& fileName, bool async = true);
// The same for a wave image in memory (copied).
bool PlayWaveData(std::string_view image, bool async = true);
// Stops the sound that is playing, if any, and waits until it has stopped.
void StopSound();
// True while a sound plays (false from the moment a stop is asked).
bool SoundPlaying();
