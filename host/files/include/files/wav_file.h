// Sound files through libsndfile (64-bit Linux builds only): reading a recording whole for a patch
// source, and writing recorded outputs as WAV (32-bit float or integer PCM).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/audio_data.h"

namespace host {

// Any format libsndfile reads, as float frames (integer PCM scaled to -1..1). Throws HostError
// naming the file.
std::shared_ptr<AudioData> readSoundFile(const std::string& path);

// How a WAV file stores its samples: 32-bit float, or 16- or 24-bit integer PCM.
enum class WavFormat { Float32, Pcm16, Pcm24 };

// The most channels a WAV file of libsndfile's holds.
constexpr int32_t kMaxWavChannels = 1024;

// Bytes of one sample in a file of this format.
int32_t bytesPerSample(WavFormat format);

// Whether `frames` frames of `channels` samples are too large for a plain RIFF WAVE file, whose sizes
// are 32-bit: such a file is written as RF64 (the 64-bit form of WAVE) instead.
bool needsRf64(int64_t frames, int32_t channels, WavFormat format);

// A WAV file, one frame per sample, written as frames come: 32-bit float, or integer PCM with
// samples beyond -1..1 clipped. The file is plain RIFF WAVE unless `expectedFrames` frames would not
// fit (see needsRf64); writing more frames than a plain file holds is refused, never wrapped. A float
// file carries a PEAK chunk whose time stamp is 0, so that the same samples always give the same bytes.
class WavWriter {
 public:
  // The header's rate is the sample rate rounded to a whole number of hertz. Throws HostError naming
  // the file and the reason. A symbolic link at `path` is not followed.
  WavWriter(const std::string& path, double sampleRate, int32_t channels, WavFormat format = WavFormat::Float32,
            int64_t expectedFrames = 0);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool rf64() const { return rf64_; }
  void write(const float* interleaved, int32_t frames);
  // Finishes the header; throws HostError if the data could not all be written.
  void close();

 private:
  struct CloseFile {
    void operator()(void* file) const;  // sf_close
  };
  std::string path_;
  std::unique_ptr<void, CloseFile> file_;  // closed before fd_
  int fd_ = -1;
  int32_t channels_;
  WavFormat format_;
  bool rf64_ = false;
  int64_t frames_ = 0;
};

}  // namespace host
