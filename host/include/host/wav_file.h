// Sound files through libsndfile (64-bit Linux builds only): reading a recording whole for a patch
// source, and writing recorded outputs as 32-bit float WAV.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/patch.h"
#include "host/sources.h"

namespace host {

// Any format libsndfile reads, as float frames (integer PCM scaled to -1..1). Throws HostError
// naming the file.
std::shared_ptr<AudioData> readSoundFile(const std::string& path);

// A WAV file, one frame per sample, written as frames come: 32-bit float, or integer PCM with
// samples beyond -1..1 clipped.
class WavWriter {
 public:
  // The header's rate is the sample rate rounded to a whole number of hertz.
  WavWriter(const std::string& path, double sampleRate, int32_t channels, OutputFormat format = OutputFormat::Float32);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  void write(const float* interleaved, int32_t frames);
  // Finishes the header; throws HostError if the data could not all be written.
  void close();

 private:
  std::string path_;
  void* file_ = nullptr;
  int32_t channels_;
};

}  // namespace host
