// The wave player on arbitrary file bytes. The input is the file itself: the module is built into
// this program with the in-memory file layer, a tiny host drives it, and every input plays through
// the same schedule, forward and backward, at several rates, with jumps, repeats and the file's own
// loop, and once more with a read and a seek of the file layer failing. So the chunk walk and format
// checks of openFile, the window refills in both directions and both converters all see whatever a
// user's file (or a failing disk) can bring.
//
// Beyond the sanitizers, each output sample is checked: the sound stays within full scale (a file
// sample is at most 1.00006 in size and the fades only lower it), and File Pos and Play Length are
// finite. After Close no file handle is left open.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file_layer_memory.h"
#include "modulekit/host_interface.h"

namespace {

constexpr int32_t kBlock = 256;
constexpr int32_t kPins = 16;
const char kFileName[] = "fuzz.wav";

enum Pin : int32_t {
  Gate,
  Rewind,
  WaveFile,
  FilePosIn,
  StartAdj,
  EndAdj,
  PitchIn,
  Direction,
  Repeat,
  UseFileLoop,
  RewindMode,
  GateMode,
  OutL,
  OutR,
  FilePosOut,
  PlayLength
};

[[noreturn]] void fault(const char* what, int32_t sample, float value) {
  std::fprintf(stderr, "fuzz_wave_file: %s at output sample %d: %.9g\n", what, sample, static_cast<double>(value));
  std::abort();
}

// The host side of one module instance: one buffer per stream pin, the choice members, and the
// answers to the requests the wave player makes.
struct Host {
  PluginRecord* record = nullptr;
  std::vector<float> buffers[kPins];
  int16_t* choices[kPins] = {};
  int64_t clock = 0;  // host clock of buffer position 0
  int32_t now = 0;    // clock of the current moment
  int32_t played = 0;

  static Host* current;  // the instance the callback answers for
  static intptr_t MK_CALL callback(PluginRecord*, int32_t opcode, int32_t, int32_t value, void* pointer, float);

  void dispatch(DispatcherOpcode op, int32_t index = 0, int32_t value = 0, void* pointer = nullptr, float opt = 0.0f) {
    record->dispatcher(record, static_cast<int32_t>(op), index, value, pointer, opt);
  }
  void status(int32_t pin, int32_t value) {
    EventRecord e{};
    e.sampleClock = now = static_cast<int32_t>(clock);
    e.kind = static_cast<int32_t>(EventKind::StatusChange);
    e.value = value;
    e.pinIndex = pin;
    record->event(record->object, &e);
  }
  void choose(int32_t pin, int16_t value) {
    *choices[pin] = value;
    status(pin, PinStatus::OneShot);
  }
  void fill(int32_t pin, float v) { std::fill(buffers[pin].begin(), buffers[pin].end(), v); }

  // One call of the current process function over [from, from + count).
  void process(int32_t from, int32_t count) {
    now = static_cast<int32_t>(clock + from);
    record->process(record->object, from, count);
    for (int32_t i = from; i < from + count; ++i) {
      const float l = buffers[OutL][i], r = buffers[OutR][i];
      if (!(std::fabs(l) <= 1.0001f)) fault("Output L beyond full scale", played + i, l);
      if (!(std::fabs(r) <= 1.0001f)) fault("Output R beyond full scale", played + i, r);
      if (!std::isfinite(buffers[FilePosOut][i])) fault("File Pos not finite", played + i, buffers[FilePosOut][i]);
      if (!std::isfinite(buffers[PlayLength][i])) fault("Play Length not finite", played + i, buffers[PlayLength][i]);
    }
  }
  // `samples` samples in blocks; each block is cut into calls of varied lengths (steady runs and
  // single samples both), the cuts following `seed`.
  void play(int32_t samples, uint32_t& seed) {
    while (samples > 0) {
      const int32_t n = samples < kBlock ? samples : kBlock;
      for (int32_t at = 0; at < n;) {
        seed = seed * 1664525u + 1013904223u;
        const int32_t pick = static_cast<int32_t>(seed >> 28);  // 0..15
        int32_t len = pick < 4 ? 1 : pick < 8 ? 17 : kBlock;
        if (len > n - at) len = n - at;
        process(at, len);
        at += len;
      }
      clock += n;
      played += n;
      samples -= n;
    }
  }
};

Host* Host::current = nullptr;

intptr_t MK_CALL Host::callback(PluginRecord*, int32_t opcode, int32_t, int32_t value, void* pointer, float) {
  Host& h = *current;
  switch (static_cast<HostOpcode>(opcode)) {
    case HostOpcode::GetSampleClock: return h.now;
    case HostOpcode::GetBlockStartClock: return static_cast<int32_t>(h.clock);
    case HostOpcode::GetPinCount: return kPins;
    case HostOpcode::GetPinFilePath:
      if (pointer != nullptr && value > 0) {
        const size_t n = std::strlen(kFileName) + 1 <= static_cast<size_t>(value) ? std::strlen(kFileName) + 1 : 0;
        if (n > 0) std::memcpy(pointer, kFileName, n);
      }
      return 1;
    default: return 0;
  }
}

}  // namespace

// One module instance per input: everything it keeps is made and freed within the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  memoryfile::setFile(kFileName, data, size);

  Host h;
  Host::current = &h;
  h.record = makeModule(0, 1, &Host::callback, 0);
  if (h.record == nullptr) std::abort();
  const char* fileText = kFileName;
  for (int32_t pin = 0; pin < kPins; ++pin) {
    PinProperties p{};
    h.dispatch(DispatcherOpcode::GetPinProperties, pin, 0, &p);
    if (p.variable == nullptr) std::abort();
    switch (static_cast<PinDatatype>(p.datatype)) {
      case PinDatatype::Stream:
        h.buffers[pin].assign(kBlock, 0.0f);
        *static_cast<float**>(p.variable) = h.buffers[pin].data();
        break;
      case PinDatatype::Choice: h.choices[pin] = static_cast<int16_t*>(p.variable); break;
      case PinDatatype::Text: *static_cast<const char**>(p.variable) = fileText; break;
      default: std::abort();
    }
  }
  h.dispatch(DispatcherOpcode::SetSampleRate, 0, 0, nullptr, 44100.0f);
  h.dispatch(DispatcherOpcode::SetBlockSize, 0, kBlock);
  h.dispatch(DispatcherOpcode::Open);

  uint32_t seed = static_cast<uint32_t>(size) * 2654435761u;
  // A file of `size` bytes holds fewer than size / 2 frames; past them every phase would only count
  // silence, so phases are cut to what the file can hold. The first one stays long enough for the
  // idle run-down (a block and 1000 samples), and it passes frame 1023, where the window carries its
  // last frame over.
  const int32_t held = static_cast<int32_t>(size / 2 < 4096 ? size / 2 : 4096) + 64;
  auto span = [held](int32_t samples) { return samples < held ? samples : held; };
  h.fill(Gate, 0.5f);
  h.fill(EndAdj, 1.0f);
  h.fill(PitchIn, 0.5f);  // 5 V: the file's own rate

  // From the start at the file's rate, then a jump close to the end.
  h.choose(Repeat, 0);
  h.status(WaveFile, PinStatus::OneShot);
  h.status(Gate, PinStatus::Running);
  h.play(1300, seed);
  h.fill(FilePosIn, 0.999f);
  h.play(span(256), seed);

  // Backward from the end of the range, over the start.
  h.choose(Direction, 1);
  h.fill(Rewind, 0.5f);
  h.play(1, seed);
  h.fill(Rewind, 0.0f);
  h.play(span(1100), seed);

  // Repeating over the file's loop at 4x, then backward at a quarter of the speed.
  h.choose(Direction, 0);
  h.choose(Repeat, 1);
  h.choose(UseFileLoop, 1);
  h.fill(PitchIn, 0.7f);
  h.play(span(512), seed);
  h.choose(Direction, 1);
  h.fill(PitchIn, 0.3f);
  h.play(span(256), seed);

  // Jumps everywhere at about 22x: File Pos moves every 16 samples, Rewind (to File Pos, as is each
  // repeat) pulses every 64.
  h.choose(Direction, 0);
  h.choose(UseFileLoop, 0);
  h.choose(RewindMode, 1);
  h.fill(PitchIn, 0.95f);
  for (int32_t b = 0; b < 2; ++b) {
    for (int32_t i = 0; i < kBlock; i += 16) {
      seed = seed * 1664525u + 1013904223u;
      const float to = static_cast<float>(seed >> 8) / 16777216.0f * 1.02f - 0.01f;
      std::fill(h.buffers[FilePosIn].begin() + i, h.buffers[FilePosIn].begin() + i + 16, to);
      h.buffers[Rewind][i] = (i % 64 == 32) ? 0.5f : 0.0f;
    }
    h.play(kBlock, seed);
  }
  h.fill(Rewind, 0.0f);

  // A narrow range at a fractional rate.
  h.choose(RewindMode, 0);
  h.fill(FilePosIn, 0.0f);
  h.fill(StartAdj, 0.3f);
  h.fill(EndAdj, 0.6f);
  h.fill(PitchIn, 0.4321f);
  h.play(span(256), seed);

  // The same file loaded again, now with one read and one seek of the file layer failing (a disk
  // error: which call fails follows the input's size), triggered and played both ways.
  memoryfile::failRead(1 + static_cast<int>(size % 7));
  memoryfile::failSeek(1 + static_cast<int>(size / 7 % 11));
  h.choose(GateMode, 1);
  h.status(WaveFile, PinStatus::OneShot);
  h.fill(StartAdj, 0.0f);
  h.fill(EndAdj, 1.0f);
  h.fill(PitchIn, 0.6f);
  h.fill(Gate, 0.0f);
  h.play(1, seed);
  h.fill(Gate, 0.5f);
  h.play(span(255), seed);
  h.choose(Direction, 1);
  h.play(span(255), seed);

  h.dispatch(DispatcherOpcode::Close);
  if (memoryfile::openHandles() != 0) {
    std::fprintf(stderr, "fuzz_wave_file: %d file handle(s) left open after Close\n", memoryfile::openHandles());
    std::abort();
  }
  Host::current = nullptr;
  return 0;
}
