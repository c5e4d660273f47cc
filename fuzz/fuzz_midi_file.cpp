// Standard MIDI Files on arbitrary bytes: the reader, and for what it accepts the MIDI sources that
// play the file into a patch.
//
// Beyond the sanitizers: every failure must be a MidiFileError; an accepted file's messages must be
// channel voice messages in time order at finite times; every source value must be one of the
// levels its signal can take (finite, 0..10 V for gate, velocity and controller).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/midi_source.h"
#include "midi/midi_file.h"

namespace {

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "fuzz_midi_file: %s\n", what.c_str());
  std::abort();
}

// Clocks are rendered up to this far: a file may place its last message at any time.
constexpr int64_t kMaxRendered = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host::MidiFile file;
  try {
    file = host::parseMidiFile(data, size);
  } catch (const host::MidiFileError&) {
    return 0;
  } catch (const std::exception& e) {
    fault(std::string("not a MidiFileError: ") + e.what());
  }
  double last = 0.0;
  for (const auto& e : file.events) {
    if (!std::isfinite(e.seconds) || e.seconds < last) fault("messages out of time order");
    if (e.message.status < 0x80 || e.message.status >= 0xF0 || e.message.data1 >= 0x80 || e.message.data2 >= 0x80)
      fault("not a channel voice message");
    last = e.seconds;
  }

  // A low rate keeps the rendered span short and still reaches every message of most files.
  auto input = std::make_shared<host::MidiInput>();
  input->addFile(file, 1000.0);
  const host::MidiSignal signals[] = {host::MidiSignal::Pitch, host::MidiSignal::Gate, host::MidiSignal::Velocity,
                                      host::MidiSignal::Controller};
  const int64_t end = input->end() > input->begin() ? input->at(input->end() - 1).clock + 1 : 1;
  const int64_t samples = end < kMaxRendered ? end : kMaxRendered;
  std::vector<float> out(256);
  for (host::MidiSignal s : signals) {
    host::MidiSourceSettings settings;
    settings.signal = s;
    settings.channel = size % 17;
    settings.controller = static_cast<int32_t>(size % 128);
    auto source = host::makeMidiSource(settings, input);
    (void)source->varies();
    for (int64_t c = 0; c < samples; c += 256) {
      const int32_t n = static_cast<int32_t>(samples - c < 256 ? samples - c : 256);
      source->render(out.data(), c, n);
      for (int32_t i = 0; i < n; ++i) {
        const float v = out[static_cast<size_t>(i)];
        if (!std::isfinite(v)) fault("a value that is not finite");
        if (s != host::MidiSignal::Pitch && (v < 0.0f || v > 1.0f)) fault("a level outside 0..10 V");
      }
    }
  }
  return 0;
}
