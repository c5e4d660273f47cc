// The engine's MIDI source: every change lands on its exact sample, whatever the blocks, for a
// file's messages and for live ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/midi_source.h"
#include "midi_test_messages.h"

using host::MidiSignal;
using namespace miditest;

namespace {

// Renders `source` from clock 0 in blocks of `block` samples.
std::vector<float> renderAll(host::Source& source, int64_t samples, int32_t block) {
  std::vector<float> out(static_cast<size_t>(samples));
  for (int64_t c = 0; c < samples; c += block)
    source.render(out.data() + c, c, static_cast<int32_t>(std::min<int64_t>(block, samples - c)));
  return out;
}

// Expects `values` to be `levels[k]` (volts) from `from[k]` up to from[k + 1].
void expectSteps(const std::vector<float>& values, const std::vector<int64_t>& from,
                 const std::vector<double>& levels) {
  for (size_t k = 0; k < from.size(); ++k) {
    const int64_t end = k + 1 < from.size() ? from[k + 1] : static_cast<int64_t>(values.size());
    for (int64_t c = from[k]; c < end; ++c)
      ASSERT_EQ(values[static_cast<size_t>(c)], host::voltsToStream(levels[k])) << "sample " << c << ", level " << k;
  }
}

TEST(MidiSource, EveryChangeLandsOnItsSampleWhateverTheBlocks) {
  auto input = std::make_shared<host::MidiInput>();
  input->add(0, cc(1, 74, 127));
  input->add(5, on(1, 60, 100));
  input->add(5, on(1, 62, 50));
  input->add(17, off(1, 62));
  input->add(100, off(1, 60));
  input->add(6, cc(1, 74, 0));  // out of order: sorted in
  const double n60 = 4.25, n62 = 5.0 - 7.0 / 12.0;
  for (int32_t block : {1, 7, 17, 64, 256}) {
    SCOPED_TRACE("block " + std::to_string(block));
    auto pitch = host::makeMidiSource(signal(MidiSignal::Pitch), input);
    auto gate = host::makeMidiSource(signal(MidiSignal::Gate), input);
    auto velocity = host::makeMidiSource(signal(MidiSignal::Velocity), input);
    auto cut = host::makeMidiSource(signal(MidiSignal::Controller, 0, 74), input);
    expectSteps(renderAll(*pitch, 130, block), {0, 5, 17}, {5.0, n62, n60});
    expectSteps(renderAll(*gate, 130, block), {0, 5, 100}, {0.0, 10.0, 0.0});
    expectSteps(renderAll(*velocity, 130, block), {0, 5}, {0.0, 500.0 / 127.0});
    expectSteps(renderAll(*cut, 130, block), {0, 6}, {10.0, 0.0});
  }
}

TEST(MidiSource, FileMessagesAtTheirSampleThroughTheTempoMap) {
  auto input = std::make_shared<host::MidiInput>();
  input->addFile(parse(format0Song()), 44100.0);
  auto pitch = host::makeMidiSource(signal(MidiSignal::Pitch), input);
  auto gate = host::makeMidiSource(signal(MidiSignal::Gate), input);
  auto cutOnChannel2 = host::makeMidiSource(signal(MidiSignal::Controller, 2, 74), input);
  auto cutOnChannel1 = host::makeMidiSource(signal(MidiSignal::Controller, 1, 74), input);
  // Note 60 at 0 s, 62 at 0.5 s (sample 22050), 60 released at 1.0 s (44100), 62 released at 1.25 s
  // (55125, after the tempo doubled at 1.0 s); controller 74 on channel 2 at 1.25 s.
  const double n60 = 4.25, n62 = 5.0 - 7.0 / 12.0;
  expectSteps(renderAll(*pitch, 60000, 256), {0, 22050}, {n60, n62});
  expectSteps(renderAll(*gate, 60000, 1000), {0, 55125}, {10.0, 0.0});
  expectSteps(renderAll(*cutOnChannel2, 60000, 333), {0, 55125}, {0.0, 640.0 / 127.0});
  EXPECT_TRUE(pitch->varies());
  EXPECT_TRUE(cutOnChannel2->varies());
  // Nothing in the file moves controller 74 on channel 1: a constant, reported Stopped.
  EXPECT_FALSE(cutOnChannel1->varies());
  EXPECT_TRUE(
      host::makeMidiSource(signal(MidiSignal::Controller, 1, 74), std::make_shared<host::MidiInput>(true))->varies());
}

TEST(MidiSource, LiveMessagesAddedAsTheyComeAndForgottenOnceRendered) {
  auto input = std::make_shared<host::MidiInput>(true);
  auto gate = host::makeMidiSource(signal(MidiSignal::Gate), input);
  std::vector<float> out(64);
  input->add(10, on(1, 60, 1));
  gate->render(out.data(), 0, 32);
  input->setEarliest(32);
  input->discardBefore(32);
  EXPECT_EQ(input->begin(), 1u);
  input->add(20, off(1, 60));  // late: takes effect at the first sample not yet rendered
  EXPECT_EQ(input->at(1).clock, 32);
  gate->render(out.data() + 32, 32, 32);
  expectSteps(out, {0, 10, 32}, {0.0, 10.0, 0.0});
}

}  // namespace
