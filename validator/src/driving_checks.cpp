// The driving checks: the module run through host::ModuleInstance with every call watched (driver.h),
// in block sizes, splits, sample rates, edge values, status storms, sleep, buffer moves and many
// instances.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "checks.h"

namespace validator {

namespace {

// ---------------------------------------------------------------- driving

// Random status changes on the inputs for one block: none most of the time.
std::vector<Rig::Event> randomEvents(Check& c, Rig& rig, double rate, int32_t most) {
  std::vector<Rig::Event> events;
  const auto pins = c.eventPins();
  if (pins.empty() || !c.rng().chance(rate)) return events;
  const int64_t n = c.rng().range(1, most);
  for (int64_t i = 0; i < n; ++i)
    events.push_back({pins[static_cast<size_t>(c.rng().range(0, static_cast<int64_t>(pins.size()) - 1))],
                      static_cast<int32_t>(c.rng().range(0, 2)),
                      static_cast<int32_t>(c.rng().range(0, rig.blockSize() - 1))});
  return events;
}

// A fresh rig with in-range settings and random in-range inputs, opened, its inputs reported Running.
std::unique_ptr<Rig> startRig(Check& c, const RigOptions& o, const std::string& context, bool randomChoices = true) {
  auto rig = std::make_unique<Rig>(c, o);
  if (!rig->ok()) return nullptr;
  rig->setContext(context);
  if (randomChoices) c.randomChoices(*rig);
  c.start(*rig);
  for (int32_t pin : c.streamInputs()) rig->setInputRandom(pin);
  if (!rig->open()) return nullptr;
  for (int32_t pin : c.streamInputs()) rig->status(pin, PinStatus::Running);
  for (int32_t pin : c.textPins()) rig->status(pin, PinStatus::OneShot);
  return rig->ok() ? std::move(rig) : nullptr;
}

// Drives blocks with occasional status changes, and one run-down to Stopped in the middle.
void drive(Check& c, Rig& rig, int32_t blocks, int32_t maxPieces, double eventRate) {
  for (int32_t b = 0; b < blocks && rig.ok(); ++b) {
    auto events = randomEvents(c, rig, eventRate, 3);
    if (b == blocks / 2)
      for (int32_t pin : c.streamInputs()) events.push_back({pin, PinStatus::Stopped, 0});
    if (b == blocks / 2 + 2)
      for (int32_t pin : c.streamInputs()) events.push_back({pin, PinStatus::Running, rig.blockSize() / 2});
    if (c.rng().chance(0.05)) rig.changeTransport();
    rig.runBlock(events, maxPieces, c.rng().chance(0.2));
  }
}

}  // namespace

std::string checkBlockSizes(Check& c, const std::string&) {
  const int32_t sizes[] = {1, 17, 2027, static_cast<int32_t>(c.rng().range(2, 4096)), 4096};
  std::string list;
  for (int32_t size : sizes) {
    RigOptions o;
    o.blockSize = size;
    o.extraPins = c.autoDuplicates() ? 2 : 0;
    auto rig = startRig(c, o, "block size " + std::to_string(size));
    if (!rig) continue;
    drive(c, *rig, std::clamp(65536 / size, 16, 2000), 1, 0.05);
    list += (list.empty() ? "" : ", ") + std::to_string(size);
  }
  return "block sizes " + list + " driven with whole-block calls";
}

std::string checkBlockSplits(Check& c, const std::string&) {
  int32_t blocks = 0;
  for (int32_t round = 0; round < 3; ++round) {
    RigOptions o;
    o.blockSize = round == 0 ? 1024 : static_cast<int32_t>(c.rng().range(64, 4096));
    o.extraPins = c.autoDuplicates() ? 1 : 0;
    o.startClock = round == 2 ? 0x7FFFFFFFll - o.blockSize * 4 : static_cast<int64_t>(c.rng().range(0, 1 << 20));
    auto rig = startRig(c, o, "block size " + std::to_string(o.blockSize) + ", split blocks");
    if (!rig) continue;
    drive(c, *rig, 60, 12, 0.3);
    blocks += 60;
  }
  return std::to_string(blocks) + " blocks split at up to 12 random points, with events at split points and a clock "
                                  "crossing 2^31";
}

std::string checkSampleRates(Check& c, const std::string&) {
  const float rates[] = {8000, 11025, 44100, 48000, 96000, 192000, 384000};
  for (float rate : rates) {
    RigOptions o;
    o.sampleRate = rate;
    o.blockSize = static_cast<int32_t>(c.rng().range(128, 1024));
    auto rig = startRig(c, o, numberText(rate) + " Hz");
    if (!rig) continue;
    drive(c, *rig, std::clamp(static_cast<int32_t>(rate * 0.5f) / o.blockSize, 8, 400), 2, 0.05);
  }
  return "sample rates 8000, 11025, 44100, 48000, 96000, 192000 and 384000 Hz";
}

namespace {

// One configuration of the edge check: `apply` sets the value, before Open or while running.
void edgeRun(Check& c, const std::string& context, bool beforeOpen, const std::function<void(Rig&)>& apply,
             int32_t pin, int32_t eventPin, int32_t eventStatus) {
  RigOptions o;
  o.blockSize = static_cast<int32_t>(c.rng().range(32, 512));
  Rig rig(c, o);
  if (!rig.ok()) return;
  rig.setContext(context);
  rig.setFocusPin(pin);
  c.start(rig);
  for (int32_t pin : c.streamInputs()) rig.setInputRandom(pin);
  if (beforeOpen) apply(rig);
  if (!rig.open()) return;
  for (int32_t pin : c.streamInputs()) rig.status(pin, PinStatus::Running);
  if (!beforeOpen) {
    if (!rig.runBlocks(2, 2)) return;
    apply(rig);
  }
  if (eventPin >= 0) rig.status(eventPin, eventStatus, rig.blockSize() / 3);
  if (!rig.runBlocks(2, 2)) return;
  for (int32_t pin : c.streamInputs()) rig.status(pin, PinStatus::Stopped, 1);
  if (!rig.runBlocks(2, 2)) return;
  for (int32_t pin : c.streamInputs()) rig.status(pin, PinStatus::OneShot);
  rig.runBlock({}, 1, true);
}

}  // namespace

std::string checkEdgeValues(Check& c, const std::string&) {
  const double values[] = {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL, 1e30, -1e30, 1e-40, 0.0};
  const auto& lib = *c.library();
  int32_t runs = 0;
  for (int32_t pin : c.streamInputs()) {
    for (double v : values) {
      const std::string ctx = "\"" + c.pinName(pin) + "\" = " + numberText(static_cast<float>(v));
      edgeRun(c, ctx, false, [&](Rig& rig) { rig.setInputConstant(pin, static_cast<float>(v)); }, pin, pin,
              static_cast<int32_t>(c.rng().range(0, 2)));
      ++runs;
    }
  }
  for (int32_t pin : c.settings()) {
    const host::PinInfo* info = lib.hostPin(pin);
    std::vector<double> list(std::begin(values), std::end(values));
    if (info->datatype == PinDatatype::Choice) {
      list.clear();
      int32_t lo = 0, hi = 0;
      for (const auto& item : info->choices) {
        list.push_back(item.value);
        lo = std::min(lo, item.value);
        hi = std::max(hi, item.value);
      }
      for (double v : {lo - 1.0, hi + 1.0, -1.0, 32767.0, -32768.0, 100.0})
        if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    }
    const int32_t eventPin = info->direction == PinDirection::In ? pin : -1;
    for (double v : list) {
      for (bool beforeOpen : {true, false}) {
        const std::string ctx = "\"" + c.pinName(pin) + "\" = " + numberText(v) + (beforeOpen ? " from Open" : " while running");
        edgeRun(
            c, ctx, beforeOpen, [&](Rig& rig) { rig.setSetting(pin, v); }, pin, eventPin, PinStatus::OneShot);
        ++runs;
      }
    }
  }
  for (int32_t pin : c.textPins()) {
    const std::vector<std::string> texts = {"", "missing-file-kelvane.wav", c.waveFile(), std::string(1000, 'x') + ".wav",
                                            ".", c.waveFile() + std::string(400, '/')};
    for (const auto& t : texts) {
      const std::string ctx = "\"" + c.pinName(pin) + "\" = \"" + (t.size() > 40 ? t.substr(0, 40) + "..." : t) + "\"";
      edgeRun(
          c, ctx, false, [&](Rig& rig) { rig.setText(pin, t); }, pin, pin, PinStatus::OneShot);
      ++runs;
    }
  }
  return std::to_string(runs) + " runs: every stream input at nan, +-inf, +-1e30, 1e-40 and 0, every setting at those "
                                "values from Open and while running, every choice value and values outside the lists, "
                                "texts empty, missing, too long";
}

std::string checkStatusStorms(Check& c, const std::string&) {
  int32_t events = 0;
  for (int32_t round = 0; round < 3; ++round) {
    RigOptions o;
    o.blockSize = static_cast<int32_t>(c.rng().range(16, 1024));
    // More host pins than declared: duplicates of an AutoDuplicate pin, or pins the kit leaves
    // unbound, whose events it must ignore.
    o.extraPins = c.autoDuplicates() || round == 2 ? static_cast<int32_t>(c.rng().range(1, 3)) : 0;
    o.startClock = static_cast<int64_t>(c.rng().range(0, 0xFFFFFFFFll));
    auto rig = startRig(c, o, "status storm, block size " + std::to_string(o.blockSize) +
                                  (o.extraPins > 0 ? ", " + std::to_string(o.extraPins) + " extra pins" : ""));
    if (!rig) continue;
    auto pins = c.eventPins();
    for (int32_t k = 0; k < o.extraPins; ++k) pins.push_back(c.library()->hostPinCount() + k);
    if (pins.empty()) break;
    for (int32_t b = 0; b < 80 && rig->ok(); ++b) {
      std::vector<Rig::Event> ev = randomEvents(c, *rig, 1.0, 12);
      if (o.extraPins > 0 && c.rng().chance(0.5))
        ev.push_back({pins.back(), static_cast<int32_t>(c.rng().range(0, 2)),
                      static_cast<int32_t>(c.rng().range(0, o.blockSize - 1))});
      if (b % 5 == 0) {  // a burst: many changes at one sample
        const int32_t at = static_cast<int32_t>(c.rng().range(0, o.blockSize - 1));
        for (int32_t k = 0; k < 16; ++k)
          ev.push_back({pins[static_cast<size_t>(c.rng().range(0, static_cast<int64_t>(pins.size()) - 1))], k % 3, at});
      }
      events += static_cast<int32_t>(ev.size());
      if (c.rng().chance(0.1)) rig->changeTransport();
      rig->runBlock(ev, 3, c.rng().chance(0.3));
    }
  }
  return std::to_string(events) + " status changes in 240 blocks, bursts at one sample included";
}

std::string checkSleepWake(Check& c, const std::string&) {
  RigOptions o;
  o.blockSize = static_cast<int32_t>(c.rng().range(64, 512));
  auto rig = startRig(c, o, "sleep and wake");
  if (!rig) return {};
  int32_t rundowns = 0, slept = 0;
  for (int32_t cycle = 0; cycle < 5 && rig->ok(); ++cycle) {
    rig->setContext("sleep and wake, cycle " + std::to_string(cycle));
    rig->runBlocks(3, 2);
    std::vector<Rig::Event> stop;
    for (int32_t pin : c.streamInputs())
      stop.push_back({pin, cycle % 2 == 0 ? PinStatus::Stopped : PinStatus::OneShot, 0});
    rig->runBlock(stop, 2);
    ++rundowns;
    const int32_t before = rig->sleepRequests();
    for (int32_t b = 0; b < 30 && !rig->asleep() && rig->ok(); ++b) rig->runBlock({}, 2);
    if (rig->sleepRequests() > before || rig->asleep()) ++slept;
    rig->runBlocks(3, 1);                       // asleep: the host makes no calls
    for (int32_t b = 0; b < 2; ++b) rig->runBlock({}, 2, true);  // calls arrive anyway
    std::vector<Rig::Event> wake;
    const int32_t at = static_cast<int32_t>(c.rng().range(0, o.blockSize - 1));
    for (int32_t pin : c.streamInputs())
      wake.push_back({pin, cycle == 3 ? PinStatus::OneShot : PinStatus::Running, at});
    rig->runBlock(wake, 2);
  }
  return "asked to sleep in " + std::to_string(slept) + " of " + std::to_string(rundowns) +
         " run-downs; calls while asleep and wake-ups by Running and OneShot";
}

std::string checkBufferMoves(Check& c, const std::string&) {
  int32_t moves = 0;
  for (int32_t round = 0; round < 2; ++round) {
    RigOptions o;
    o.blockSize = static_cast<int32_t>(c.rng().range(32, 1024));
    auto rig = startRig(c, o, "moved buffers, block size " + std::to_string(o.blockSize));
    if (!rig) continue;
    for (int32_t b = 0; b < 40 && rig->ok(); ++b) {
      if (b > 0 && c.rng().chance(0.4)) {
        rig->moveBuffers();
        ++moves;
      }
      rig->runBlock(randomEvents(c, *rig, 0.2, 2), 3);
    }
  }
  return std::to_string(moves) + " moves of every stream buffer between blocks; old buffers untouched, new ones used";
}

std::string checkInstances(Check& c, const std::string&) {
  std::vector<std::unique_ptr<Rig>> rigs;
  int32_t opened = 0;
  const auto openOne = [&]() {
    RigOptions o;
    o.blockSize = static_cast<int32_t>(c.rng().range(16, 600));
    auto rig = startRig(c, o, "instance " + std::to_string(opened));
    ++opened;
    if (rig) rigs.push_back(std::move(rig));
  };
  const auto runAll = [&]() {
    for (auto& r : rigs) r->runBlock(randomEvents(c, *r, 0.2, 2), 2);
  };
  for (int32_t i = 0; i < 12; ++i) {
    openOne();
    runAll();
  }
  // Close in a random order, opening a few more on the way.
  while (!rigs.empty()) {
    rigs.erase(rigs.begin() + static_cast<std::ptrdiff_t>(c.rng().range(0, static_cast<int64_t>(rigs.size()) - 1)));
    if (opened < 18 && c.rng().chance(0.5)) openOne();
    runAll();
  }
  // Last closed, then first again: shared tables must be rebuilt.
  openOne();
  runAll();
  runAll();
  rigs.clear();
  openOne();
  openOne();
  rigs.erase(rigs.begin());
  runAll();
  rigs.clear();
  return std::to_string(opened) + " instances opened and closed in random order, interleaved with processing";
}

}  // namespace validator
