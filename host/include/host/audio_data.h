// Decoded sound as the host holds it: what a sound file reads into and a recording source plays.
#pragma once

#include <cstdint>
#include <vector>

namespace host {

// Decoded sound: interleaved float frames, 1.0 = full scale.
struct AudioData {
  double sampleRate = 0.0;
  int32_t channels = 0;
  int64_t frames = 0;
  std::vector<float> samples;  // frames * channels
};

}  // namespace host
