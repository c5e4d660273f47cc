// Shared by the wave player tests: fixtures made at test time (with the tests' WAVE writer,
// wave_writer.h) and a driver that plays the built module through the host.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/instance.h"
#include "host/library.h"
#include "test_support.h"
#include "wave_writer.h"

namespace wavetest {

// Where fixtures go: a folder under the test's working directory (a Windows path under wine).
inline std::string fixturePath(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::current_path() / "wave_fixtures";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

inline std::string writeFixture(const std::string& name, const Bytes& bytes) {
  const std::string path = fixturePath(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Frame values of the fixtures: a ramp that is nonzero everywhere, so every frame is recognisable.
inline int32_t rampValue(int32_t frame) { return frame % 30000 + 1; }
inline std::vector<int32_t> monoRamp(int32_t frames) {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < frames; ++i) v.push_back(rampValue(i));
  return v;
}

// What a file sample plays as, in exact arithmetic: the integer over 32766 (16-bit) or 8388606
// (24-bit), so that full scale lands just beyond +-1.0.
inline double level16(int32_t v) { return v / 32766.0; }
inline double level24(int32_t v) { return v / 8388606.0; }

// A float output against its exact value: within single-precision rounding, 5 parts in 10^7 of
// `magnitude` (by default the value's own size; 0 must come out as 0). Neighbouring frames of the
// fixtures differ by far more, so a wrong frame, weight or gain fails.
inline ::testing::AssertionResult playsAs(float actual, double expected, double magnitude = -1.0) {
  const double tolerance = 5e-7 * (magnitude < 0.0 ? std::fabs(expected) : magnitude);
  if (std::fabs(static_cast<double>(actual) - expected) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << " is not within " << tolerance << " of " << expected;
}
// The same for an output interpolated between frame values a and b with weight f.
inline ::testing::AssertionResult playsBetween(float actual, double a, double b, double f) {
  return playsAs(actual, a + (b - a) * f, std::fmax(std::fabs(a), std::fabs(b)));
}

inline std::shared_ptr<host::ModuleLibrary> library() { return testsupport::deliverable("waveplayer"); }

enum Pin : int32_t {
  kGate,
  kRewind,
  kFile,
  kFilePosIn,
  kStartAdj,
  kEndAdj,
  kPitch,
  kDirection,
  kRepeat,
  kUseFileLoop,
  kRewindMode,
  kGateMode,
  kOutL,
  kOutR,
  kFilePosOut,
  kPlayLength
};

struct Output {
  std::vector<float> left, right, filePos, playLength;
  size_t size() const { return left.size(); }
};

// One module instance with its inputs held constant between calls.
class Player {
 public:
  explicit Player(float sampleRate = 44100.0f, int32_t blockSize = 64) {
    host::InstanceOptions o;
    o.sampleRate = sampleRate;
    o.blockSize = blockSize;
    instance = std::make_unique<host::ModuleInstance>(library(), o);
    instance->setLogging(true);
    instance->open();
  }
  host::ModuleInstance& host() { return *instance; }

  // Names a file as the host does: the text, then a status change on the pin.
  void load(const std::string& path) {
    instance->setText(kFile, path);
    instance->sendStatus(kFile, PinStatus::OneShot);
  }
  void set(Pin pin, float streamValue) { instance->fill(pin, streamValue); }
  void choose(Pin pin, int value) {
    instance->setValue(pin, value);
    instance->sendStatus(pin, PinStatus::OneShot);
  }
  // Plays `samples` samples in calls of at most one block, or of one sample each.
  Output run(int32_t samples, bool oneSampleCalls = false) {
    Output out;
    const int32_t block = instance->blockSize();
    while (samples > 0) {
      const int32_t n = samples < block ? samples : block;
      if (oneSampleCalls) {
        for (int32_t k = 0; k < n; ++k) instance->process(k, 1);
      } else {
        instance->process(0, n);
      }
      for (int32_t i = 0; i < n; ++i) {
        out.left.push_back(instance->buffer(kOutL)[i]);
        out.right.push_back(instance->buffer(kOutR)[i]);
        out.filePos.push_back(instance->buffer(kFilePosOut)[i]);
        out.playLength.push_back(instance->buffer(kPlayLength)[i]);
      }
      samples -= n;
    }
    return out;
  }
  // One sample with Rewind high, then Rewind low again.
  Output rewindPulse() {
    set(kRewind, 1.0f);
    Output o = run(1);
    set(kRewind, 0.0f);
    return o;
  }

 private:
  std::unique_ptr<host::ModuleInstance> instance;
};

}  // namespace wavetest
