// The wave player's playback, free of the host: the per-sample state machine that turns the control
// streams into a moving fractional read position in the file and writes the four outputs. It reads
// through its StreamWindow. The module keeps the pins, the status reports, the choice of process
// function, the run-down and the lifecycle, and calls this.
//
// Positions are in frames of the file, as doubles; volt inputs are floats with 1.0 = 10 volts.
// All float-to-integer conversions truncate toward zero.
#pragma once

#include <cstdint>

#include "stream_window.h"

// Pitch to rate: entry i = 2^((i / 256 - 1) * 10 - 5), Pitch -10 V .. +10 V in steps of 10/256 V
// (entry 384, 5 V, is 1.0). Generated constants (tables/make_pitch_rate_table.cpp), one guard entry.
struct PitchRateTable {
  static constexpr int32_t kSteps = 512;
  float rate[kSteps + 1];
  PitchRateTable();
};

class PlaybackEngine {
 public:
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

  PlaybackEngine() = default;
  PlaybackEngine(const PlaybackEngine&) = delete;
  PlaybackEngine& operator=(const PlaybackEngine&) = delete;

  // Takes the host's rate and block size and the rate table, and allocates the window if it has
  // none yet. Without a table the rate stays as it is.
  void prepare(double hostSampleRate, int32_t blockSize, const PitchRateTable* table);

  // Destroys the reader, closing its file.
  void closeFile() { window.close(); }
  // Resets the playback for a new file and opens `name`. A file that does not open leaves the frame
  // count at 0, so that every sample is silent.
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

 private:
  struct Run;  // the hot state of one call, in locals
  struct Loop {
    double start;
    double end;
  };
  struct SteadyRun {
    int32_t samples;
    bool unfaded;
  };

  // One sample through the whole state machine: play range, Rewind, Gate, the play decision, the
  // wrap, the rate and the read through the window.
  template <bool Repeat>
  void playGeneral(Run& run, const Streams& io, const Modes& modes, int32_t i);
  // Samples [i, end) that steadySamples found steady: the read from inside the window, the fade
  // (Fade), the outputs and the advance. Returns end.
  template <bool Fade>
  int32_t playSteady(Run& run, const Streams& io, Loop loop, int32_t i, int32_t end) const;
  // How many samples from i on are steady, and whether they are also clear of every fade.
  template <bool Repeat>
  SteadyRun steadySamples(const Run& run, const Streams& io, const Modes& modes, int32_t i, int32_t stop) const;

  Loop loopOf(const Run& run, const Modes& modes) const;
  // The read at the position; counts the idle samples.
  void sampleAt(double position, float& left, float& right);
  void updateRate(float pitchValue, bool reverse);

  StreamWindow window;
  const PitchRateTable* rateTable = nullptr;

  // The file.
  double lastFrame = 0.0;  // frame count - 1 for two frames or more, else 0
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
