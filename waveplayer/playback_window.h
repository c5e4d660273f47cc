// The wave player's playback, free of the host: the file's reader, the 1024-frame streaming window
// in front of it, and the per-sample state machine that turns the control streams into a moving
// fractional read position and writes the four outputs. The module keeps the pins, the status
// reports, the choice of process function, the run-down and the lifecycle, and calls this.
//
// Positions are in frames of the file, as doubles; volt inputs are floats with 1.0 = 10 volts.
// All float-to-integer conversions truncate toward zero.
#pragma once

#include <cstdint>
#include <memory>

#include "wave_file_reader.h"

// Pitch to rate: entry i = 2^((i / 256 - 1) * 10 - 5), Pitch -10 V .. +10 V in steps of 10/256 V
// (entry 384, 5 V, is 1.0). Generated constants (tables/make_pitch_rate_table.cpp), one guard entry.
struct PitchRateTable {
  static constexpr int32_t kSteps = 512;
  float rate[kSteps + 1];
  PitchRateTable();
};

class PlaybackWindow {
 public:
  static constexpr int32_t kFrames = 1024;

  // The stream buffers of one process call, each read or written at [from, from + count).
  struct Streams {
    const float* gate;
    const float* rewind;
    const float* filePos;
    const float* startAdj;
    const float* endAdj;
    const float* pitch;
    float* left;
    float* right;
    float* filePosOut;
    float* playLength;
  };
  // The choice settings as they stand for the call.
  struct Modes {
    bool reverse;          // Direction Rev
    bool rewindToFilePos;  // Rewind Mode File Pos
    bool trigger;          // Gate Mode Trigger
    bool fileLoop;         // Use File Loop On
  };

  PlaybackWindow() = default;
  PlaybackWindow(const PlaybackWindow&) = delete;
  PlaybackWindow& operator=(const PlaybackWindow&) = delete;

  // Takes the host's rate and block size and the rate table, and allocates the window (zeroed) if it
  // has none yet. Without a window every sample is silent; without a table the rate stays as it is.
  void prepare(double hostSampleRate, int32_t blockSize, const PitchRateTable* table);

  // Destroys the reader, closing its file.
  void closeFile();
  // Resets the playback for a new file and opens `name` with a new reader. A file that does not
  // open leaves the frame count at 0, so that every sample is silent.
  void openFile(const char* name);

  // Direction changed: the increment takes the sign of the direction and the position is pulled
  // into the play range.
  void setDirection(bool reverse);

  // Plays [from, from + count): Repeat false plays the range once, true repeats it. Returns true
  // when more than block size silent samples in a row were reached during the call.
  template <bool Repeat>
  bool play(const Streams& io, const Modes& modes, int32_t from, int32_t count);

  // Output samples in a row without file audio.
  int32_t idleSamples() const { return idleCounter; }
  void clearIdle() { idleCounter = 0; }

  // The interpolated stereo sample at `position` (frames), refilling the window from the file when
  // the position leaves it, in the direction of the current increment.
  void sampleAt(double position, float& left, float& right);

 private:
  struct Run;  // the hot state of one call, in locals
  // The forms of one sample: the general state machine, and the steady sample.
  enum class Path { General, Steady };
  struct SteadyRun {
    int32_t samples;
    bool unfaded;
  };

  template <bool Repeat, Path P>
  void playSample(Run& run, const Streams& io, const Modes& modes, int32_t i);
  // Steady samples clear of every fade over [i, end); returns end.
  int32_t playUnfaded(Run& run, const Streams& io, int32_t i, int32_t end);
  template <bool Repeat>
  SteadyRun steadySamples(const Run& run, const Streams& io, const Modes& modes, int32_t i, int32_t stop) const;

  bool inWindow(double p) const { return !windowEmpty && p >= windowFirst && p < windowLast; }
  // The read from inside the window (inWindow(p) holds).
  void readInWindow(double p, float& left, float& right) const;
  // sampleAt outside the window: the file's edges and the refills.
  void readOutsideWindow(double p, float& left, float& right);
  // Reads a whole window from frame `first` (shortening the file on a short read); false when
  // nothing could be read, which leaves the window empty.
  bool refillWindow(int32_t first);
  // The file turned out to hold fewer frames: it now ends before frame `end`.
  void shortenFile(int32_t end);
  void updateRate(float pitchValue, bool reverse);

  std::unique_ptr<WaveFileReader> reader;
  const PitchRateTable* rateTable = nullptr;

  // Window: slot k holds frame windowFirst + k, for k = 0 .. windowLast - windowFirst, its left and
  // right samples side by side (window[2k], window[2k + 1]), so that one load takes both channels of
  // two neighbouring frames.
  std::unique_ptr<float[]> window;
  int32_t windowFirst = 0;
  int32_t windowLast = 0;
  bool windowEmpty = true;

  // The file.
  int32_t frameCount = 0;
  double lastFrame = 0.0;     // frame count - 1 for two frames or more, else 0
  double filePosScale = 0.0;  // 1 / (frame count - 1) for two frames or more, else 0
  int32_t fileSampleRate = 0;
  double rateRatio = 1.0;  // file sample rate / host sample rate
  double fileLoopStart = 0.0;
  double fileLoopEnd = 0.0;

  // The host.
  double hostSampleRate = 44100.0;
  int32_t blockSize = 0;

  // Playback.
  double playStart = 0.0;
  double playEnd = 1.0;
  double position = 0.0;
  double increment = 1.0;
  double playLengthValue = 0.0;
  double playLengthFactor = 0.0;  // 100 / (rate * host sample rate)
  float previousRewind = 0.0f;
  float previousGate = 0.0f;
  float previousFilePos = 0.0f;
  float previousPitch = 0.5f;  // the 5 V default, which the initial increment of 1.0 matches
  bool rateStale = false;      // set by a load: the next played sample computes the rate afresh
  bool playing = false;
  int32_t idleCounter = 0;
};
