// What the user manual tells a musician about the sequencer, checked through the host boundary as
// Kelvane drives the module: an unpatched Cycle input (its declared default) stops the sequence on
// step 16, and Running reads 0 V until the first clock edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/instance.h"
#include "test_support.h"

namespace {

enum Pin { Transpose = 0, Clock = 1, Reset = 2, Cycle = 3, RunningOut = 38, Progress = 39 };

}  // namespace

TEST(SequencerManual, UnpatchedCycleStopsOnStep16AndRunningStartsAtZero) {
  const auto lib = testsupport::deliverable("stepsequencer");
  // The stream an unpatched input carries: its default text in volts, times 0.1.
  const float cycleDefault = std::stof(lib->pins().at(Cycle).defaultValue) * 0.1f;
  ASSERT_LE(cycleDefault, 0.5f) << "the manual says an unpatched Cycle stops the sequence";

  host::ModuleInstance m(lib, host::InstanceOptions{44100.0f, 64});
  m.open();
  m.fill(Transpose, 0.0f);
  m.fill(Reset, 0.0f);
  m.fill(Cycle, cycleDefault);
  std::vector<float> running, progress;
  // 64 silent samples, then 20 pulses of 4 samples high and 28 low: one per 32 samples.
  for (int block = 0; block < 1 + 10; ++block) {
    float* clock = m.buffer(Clock);
    for (int i = 0; i < 64; ++i) clock[i] = block > 0 && i % 32 < 4 ? 0.5f : 0.0f;
    m.process(0, 64);
    for (int i = 0; i < 64; ++i) {
      running.push_back(m.buffer(RunningOut)[i]);
      progress.push_back(m.buffer(Progress)[i]);
    }
  }
  for (int i = 0; i < 64; ++i) ASSERT_EQ(running[i], 0.0f) << "Running before the first clock edge, sample " << i;
  for (int e = 0; e < 20; ++e) {
    const size_t edge = 64 + 32 * e;
    const int stepAfter = static_cast<int>(progress[edge + 1] * 16.0f);
    EXPECT_EQ(stepAfter, e < 15 ? e + 2 : 16) << "edge " << e + 1;
    EXPECT_EQ(running[edge + 10], e < 15 ? 1.0f : 0.0f) << "Running (1.0 = 10 V) after edge " << e + 1;
  }
}
