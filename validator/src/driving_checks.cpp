// The driving checks: the module run through host::ModuleInstance with every call watched (driver.h),
// in block sizes, splits, sample rates, edge values, status storms, sleep, buffer moves, many
// instances, one instance after another, and instances on several threads at once.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "checks.h"

#include <atomic>
#include <thread>

namespace validator {

namespace {

// ---------------------------------------------------------------- driving

// Random status changes on the inputs for one block: none most of the time.
std::vector<Rig::Event> randomEvents(Check& c, Rig& rig, double rate, int32_t most) {
  // Draws come from the rig's own source, so a rig with ownRng gets the same events on each run.
  // Events are left in the order drawn: offsets are unsorted and may repeat, and one pin can
  // change twice in a block.
  std::vector<Rig::Event> events;
  const auto pins = c.eventPins();
  Rng& rng = rig.rng();
  // The empty test comes first, so a module without event pins uses up no random number here.
  // unit() stays below 1, so a rate of 1.0 lets at least one event through for each block.
  if (pins.empty() || !rng.chance(rate)) return events;
  const int64_t n = rng.range(1, most);
  for (int64_t i = 0; i < n; ++i)
    events.push_back({pins[static_cast<size_t>(rng.range(0, static_cast<int64_t>(pins.size()) - 1))],
                      static_cast<int32_t>(rng.range(0, 2)), static_cast<int32_t>(rng.range(0, rig.blockSize() - 1))});
  return events;
}

// A fresh rig with in-range settings and random in-range inputs, opened, its inputs reported Running.
std::unique_ptr<Rig> startRig(Check& c, const RigOptions& o, const std::string& context, bool randomChoices = true) {
  // The order matters: settings, files and input signals are in place before open, and the
  // statuses follow it, so the module first hears Running at the start of its first block. A null
  // result means the instance could not be made, opened or kept alive, and callers skip that
  // configuration.
  auto rig = std::make_unique<Rig>(c, o);
  if (!rig->ok()) return nullptr;
  rig->setContext(context);
  if (randomChoices) c.randomChoices(*rig);
  c.start(*rig);
  for (int32_t pin : c.streamInputs()) rig->setInputRandom(pin);
  if (!rig->open()) return nullptr;
  for (int32_t pin : c.streamInputs()) rig->status(pin, PinStatus::Running);
  for (int32_t pin : c.textPins()) rig->status(pin, PinStatus::OneShot);
  // The conditional yields a temporary, so the move has to be written out: a unique_ptr cannot be
  // copied into it. The last ok() catches a rig that died while taking its statuses.
  return rig->ok() ? std::move(rig) : nullptr;
}

// Drives blocks with occasional status changes, and one run-down to Stopped in the middle.
void drive(Check& c, Rig& rig, int32_t blocks, int32_t maxPieces, double eventRate) {
  // Most choices here use the check's shared random source, so this suits rigs driven on the
  // check's own thread. Instances with a thread of their own go through Driven instead.
  for (int32_t b = 0; b < blocks && rig.ok(); ++b) {
    auto events = randomEvents(c, rig, eventRate, 3);
    // With 16 blocks, Stopped goes out at the start of block 8 and Running halfway through block
    // 10, which gives the module about two and a half blocks to run down. Random events can still
    // wake an input in between. Callers pass at least 16 blocks unless the sample-rate check asks
    // for as few as 8, where Running falls in block 6.
    if (b == blocks / 2)
      for (int32_t pin : c.streamInputs()) events.push_back({pin, PinStatus::Stopped, 0});
    if (b == blocks / 2 + 2)
      for (int32_t pin : c.streamInputs()) events.push_back({pin, PinStatus::Running, rig.blockSize() / 2});
    if (c.rng().chance(0.05)) rig.changeTransport();
    // In about one block in five the module is called even if it has gone to sleep.
    rig.runBlock(events, maxPieces, c.rng().chance(0.2));
  }
}

}  // namespace

// Runs one rig per block size with a single piece per block, so a process call is cut short only
// by events. A size whose rig cannot be started is passed over and does not appear in the summary.
std::string checkBlockSizes(Check& c, const std::string&) {
  const int32_t sizes[] = {1, 17, 2027, static_cast<int32_t>(c.rng().range(2, 4096)), 4096};
  std::string list;
  for (int32_t size : sizes) {
    RigOptions o;
    o.blockSize = size;
    o.extraPins = c.autoDuplicates() ? 2 : 0;
    auto rig = startRig(c, o, "block size " + std::to_string(size));
    if (!rig) continue;
    // Aims at 65536 samples per size within limits: size 1 is held to 2000 blocks, size 2027 gets
    // 32 and size 4096 gets 16.
    drive(c, *rig, std::clamp(65536 / size, 16, 2000), 1, 0.05);
    list += (list.empty() ? "" : ", ") + std::to_string(size);
  }
  return "block sizes " + list + " driven with whole-block calls";
}

// Three rounds on fresh rigs, the first at a fixed size of 1024 and the others at a drawn size.
// The high event rate matters because events cut a block as well as the random split points.
std::string checkBlockSplits(Check& c, const std::string&) {
  int32_t blocks = 0;
  for (int32_t round = 0; round < 3; ++round) {
    RigOptions o;
    o.blockSize = round == 0 ? 1024 : static_cast<int32_t>(c.rng().range(64, 4096));
    o.extraPins = c.autoDuplicates() ? 1 : 0;
    // In the last round the clock starts four blocks short of 2^31 - 1. Four whole blocks bring it
    // to 2^31 - 1, so the fifth block passes 2^31 at its second sample, well before the run-down
    // at block 30.
    o.startClock = round == 2 ? 0x7FFFFFFFll - o.blockSize * 4 : static_cast<int64_t>(c.rng().range(0, 1 << 20));
    auto rig = startRig(c, o, "block size " + std::to_string(o.blockSize) + ", split blocks");
    if (!rig) continue;
    drive(c, *rig, 60, 12, 0.3);
    blocks += 60;
  }
  return std::to_string(blocks) +
         " blocks split at up to 12 random points, with events at split points and a clock "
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
    // About half a second of signal, within limits: 44100 Hz with blocks of 512 gives 22050 / 512
    // = 43 blocks, 8000 Hz with blocks of 1024 gives 3 and is raised to 8, and 384000 Hz with
    // blocks of 128 gives 1500 and is cut to 400.
    drive(c, *rig, std::clamp(static_cast<int32_t>(rate * 0.5f) / o.blockSize, 8, 400), 2, 0.05);
  }
  return "sample rates 8000, 11025, 44100, 48000, 96000, 192000 and 384000 Hz";
}

namespace {

// One configuration of the edge check: `apply` sets the value, before Open or while running.
void edgeRun(Check& c, const std::string& context, bool beforeOpen, const std::function<void(Rig&)>& apply, int32_t pin,
             int32_t eventPin, int32_t eventStatus) {
  // Each value gets a rig of its own, so a NaN or infinity left in one instance's state cannot
  // colour the findings for the next value. The rig is a local, so every early return also ends
  // the instance.
  RigOptions o;
  o.blockSize = static_cast<int32_t>(c.rng().range(32, 512));
  Rig rig(c, o);
  if (!rig.ok()) return;
  rig.setContext(context);
  // Findings without a pin of their own are then reported against the pin under test.
  rig.setFocusPin(pin);
  c.start(rig);
  for (int32_t pin : c.streamInputs()) rig.setInputRandom(pin);
  // Comes after start and setInputRandom on purpose: both set ordinary values, and the edge value
  // has to be the last one written.
  if (beforeOpen) apply(rig);
  if (!rig.open()) return;
  for (int32_t pin : c.streamInputs()) rig.status(pin, PinStatus::Running);
  // Two ordinary blocks go first, so the edge value meets a module that has already built up
  // running state.
  if (!beforeOpen) {
    if (!rig.runBlocks(2, 2)) return;
    apply(rig);
  }
  // A negative eventPin means the value changes without a status event. The offset lies inside the
  // block, for example sample 10 of 32, so the event falls between two process calls.
  if (eventPin >= 0) rig.status(eventPin, eventStatus, rig.blockSize() / 3);
  if (!rig.runBlocks(2, 2)) return;
  // The inputs stop one sample into the block while the edge value is still set, which takes the
  // module through its run-down with that value. The OneShot afterwards and the call made even
  // when asleep cover the way back.
  for (int32_t pin : c.streamInputs()) rig.status(pin, PinStatus::Stopped, 1);
  if (!rig.runBlocks(2, 2)) return;
  for (int32_t pin : c.streamInputs()) rig.status(pin, PinStatus::OneShot);
  rig.runBlock({}, 1, true);
}

}  // namespace

// Goes through stream inputs, settings and text pins in turn, with one edgeRun per value. Nothing
// is judged here: findings come from the rig's after-call checks.
std::string checkEdgeValues(Check& c, const std::string&) {
  // As a float, 1e-40 is subnormal, since the smallest normal float is about 1.2e-38. The value
  // 1e30 is still finite as a float, but its square overflows to infinity.
  const double values[] = {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL, 1e30, -1e30, 1e-40, 0.0};
  const auto& lib = *c.library();
  int32_t runs = 0;
  for (int32_t pin : c.streamInputs()) {
    for (double v : values) {
      const std::string ctx = "\"" + c.pinName(pin) + "\" = " + numberText(static_cast<float>(v));
      // setInputConstant replaces the random signal edgeRun has set up, and the input's status is
      // drawn from 0 to 2, so the edge value can arrive with any of the three.
      edgeRun(
          c, ctx, false, [&](Rig& rig) { rig.setInputConstant(pin, static_cast<float>(v)); }, pin, pin,
          static_cast<int32_t>(c.rng().range(0, 2)));
      ++runs;
    }
  }
  for (int32_t pin : c.settings()) {
    const host::PinInfo* info = lib.hostPin(pin);
    std::vector<double> list(std::begin(values), std::end(values));
    // A choice pin drops the float edge values and takes its own list plus values outside it.
    if (info->datatype == PinDatatype::Choice) {
      list.clear();
      int32_t lo = 0, hi = 0;
      for (const auto& item : info->choices) {
        list.push_back(item.value);
        lo = std::min(lo, item.value);
        hi = std::max(hi, item.value);
      }
      // Both bounds start from 0, so they always enclose it. Choices 0, 1 and 2 add -1, 3, 32767,
      // -32768 and 100; the second -1 is already in the list and is left out, as is any probe that
      // is a real choice.
      for (double v : {lo - 1.0, hi + 1.0, -1.0, 32767.0, -32768.0, 100.0})
        if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    }
    // Only an input pin can receive a status change; other settings just have their value set.
    const int32_t eventPin = info->direction == PinDirection::In ? pin : -1;
    for (double v : list) {
      // Reading a value during Open and taking it over while running are separate paths in a
      // module, so both are driven: a setting with the seven values gets 14 runs.
      for (bool beforeOpen : {true, false}) {
        const std::string ctx =
            "\"" + c.pinName(pin) + "\" = " + numberText(v) + (beforeOpen ? " from Open" : " while running");
        edgeRun(
            c, ctx, beforeOpen, [&](Rig& rig) { rig.setSetting(pin, v); }, pin, eventPin, PinStatus::OneShot);
        ++runs;
      }
    }
  }
  for (int32_t pin : c.textPins()) {
    // Besides the empty and missing names, the list has a file that exists, a name of 1004
    // characters, a directory in place of a file, and the real path followed by 400 slashes.
    const std::vector<std::string> texts = {"",           "missing-file-kelvane.wav",
                                            c.waveFile(), std::string(1000, 'x') + ".wav",
                                            ".",          c.waveFile() + std::string(400, '/')};
    for (const auto& t : texts) {
      // Long texts are cut to 40 characters in the context only; the pin receives the full text.
      const std::string ctx = "\"" + c.pinName(pin) + "\" = \"" + (t.size() > 40 ? t.substr(0, 40) + "..." : t) + "\"";
      edgeRun(
          c, ctx, false, [&](Rig& rig) { rig.setText(pin, t); }, pin, pin, PinStatus::OneShot);
      ++runs;
    }
  }
  return std::to_string(runs) +
         " runs: every stream input at nan, +-inf, +-1e30, 1e-40 and 0, every setting at those "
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
    // The start clock covers the whole unsigned 32-bit range, so about half the draws begin beyond
    // what a signed 32-bit integer holds.
    o.startClock = static_cast<int64_t>(c.rng().range(0, 0xFFFFFFFFll));
    auto rig = startRig(c, o,
                        "status storm, block size " + std::to_string(o.blockSize) +
                            (o.extraPins > 0 ? ", " + std::to_string(o.extraPins) + " extra pins" : ""));
    if (!rig) continue;
    auto pins = c.eventPins();
    // Extra pins are numbered straight after the declared ones: with 5 host pins and 2 extras they
    // are 5 and 6.
    for (int32_t k = 0; k < o.extraPins; ++k) pins.push_back(c.library()->hostPinCount() + k);
    if (pins.empty()) break;
    for (int32_t b = 0; b < 80 && rig->ok(); ++b) {
      std::vector<Rig::Event> ev = randomEvents(c, *rig, 1.0, 12);
      // randomEvents picks from the declared pins only, so the extra ones are reached through this
      // event and the bursts below.
      if (o.extraPins > 0 && c.rng().chance(0.5))
        ev.push_back({pins.back(), static_cast<int32_t>(c.rng().range(0, 2)),
                      static_cast<int32_t>(c.rng().range(0, o.blockSize - 1))});
      if (b % 5 == 0) {  // a burst: many changes at one sample
        const int32_t at = static_cast<int32_t>(c.rng().range(0, o.blockSize - 1));
        // Statuses cycle 0, 1, 2 while the pins are drawn, so one pin can get several, even
        // contradicting, changes at the same sample.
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

// Five cycles on one instance: run, let the inputs run down, wait for sleep, call anyway, wake. A
// module that never asks to sleep is not failed for it; the summary only counts how often it did.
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
    // Cycles 0, 2 and 4 stop the inputs with Stopped, 1 and 3 with OneShot.
    for (int32_t pin : c.streamInputs())
      stop.push_back({pin, cycle % 2 == 0 ? PinStatus::Stopped : PinStatus::OneShot, 0});
    rig->runBlock(stop, 2);
    ++rundowns;
    const int32_t before = rig->sleepRequests();
    for (int32_t b = 0; b < 30 && !rig->asleep() && rig->ok(); ++b) rig->runBlock({}, 2);
    // The count in `before` is taken after the stopping block, so a module that fell asleep within
    // that block adds no later request. Testing asleep() as well catches it.
    if (rig->sleepRequests() > before || rig->asleep()) ++slept;
    rig->runBlocks(3, 1);                                        // asleep: the host makes no calls
    for (int32_t b = 0; b < 2; ++b) rig->runBlock({}, 2, true);  // calls arrive anyway
    std::vector<Rig::Event> wake;
    const int32_t at = static_cast<int32_t>(c.rng().range(0, o.blockSize - 1));
    // Inputs wake together at one drawn sample, so the module has to resume in mid-block. Cycle 3
    // wakes it with OneShot, the others with Running.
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
      // The first block runs on the buffers given at the start, so the module has used those
      // addresses before they change. Moves happen only between blocks, never between the pieces
      // of one.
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
    // Counted even when the rig fails to start, so instance names stay unique and the limit of 18
    // below is always reached.
    ++opened;
    if (rig) rigs.push_back(std::move(rig));
  };
  const auto runAll = [&]() {
    // One block per living rig in turn, so data shared between instances is touched by another
    // instance before each one's next block.
    for (auto& r : rigs) r->runBlock(randomEvents(c, *r, 0.2, 2), 2);
  };
  for (int32_t i = 0; i < 12; ++i) {
    openOne();
    runAll();
  }
  // Close in a random order, opening a few more on the way.
  while (!rigs.empty()) {
    // Erasing the rig closes its instance, and the survivors are driven right after, which shows
    // whether the closing took something they still use. The loop ends because new rigs stop at 18
    // while one is closed on each pass.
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

namespace {

// One instance of the threads and shared-state checks: what it does is fixed by its seed, so that it
// runs the same in a thread beside the others, alone, after another instance and in a fresh process.
// Steps: create and open, one block each, close.
struct Script {
  // Position in the drawn list; a fresh run is asked for by the same number.
  int32_t index = 0;
  RigOptions options;
  // Blocks between opening and closing, so the instance takes this many steps plus two.
  int32_t blocks = 0;
};

// The scripts of a check's instances, drawn from its seed before anything else, so that a fresh run
// (the same check and seed in a child of its own) draws the same.
std::vector<Script> drawScripts(Check& c, int32_t count, bool keepOutputs) {
  // The order and number of draws are part of the contract with the fresh run: a draw added,
  // removed or moved gives the two processes different scripts, and their hashes no longer
  // compare.
  std::vector<Script> scripts;
  for (int32_t i = 0; i < count; ++i) {
    Script s;
    s.index = i;
    const int32_t sizes[] = {256, 1024, 2048, 4096};
    s.options.blockSize = sizes[c.rng().range(0, 3)];
    // The check's random source is plain shared state. Drawing from it in several threads would be
    // a data race and would make each instance's run depend on the others.
    s.options.ownRng = true;
    s.options.rngSeed = c.rng().next();
    s.options.hashOutputs = true;
    s.options.keepOutputs = keepOutputs;
    s.blocks = static_cast<int32_t>(c.rng().range(32, 64));
    scripts.push_back(s);
  }
  return scripts;
}

// Turns a script into single steps, so a caller can run it in one go or interleave it with others.
// If the rig fails to start, the remaining steps do nothing and the hashes stay empty.
class Driven {
 public:
  Driven(Check& c, const Script& s, const std::string& context) : c_(c), s_(s), context_(context) {}
  // Step 0 opens, steps 1 to blocks drive, step blocks + 1 closes. With 32 blocks the close is
  // step 33, and the script is finished once step_ is 34.
  bool finished() const { return step_ > s_.blocks + 1; }
  void step() {
    if (finished()) return;
    if (step_ == 0) {
      rig_ = startRig(c_, s_.options, context_);
    } else if (step_ <= s_.blocks) {
      if (rig_) rig_->runBlock(randomEvents(c_, *rig_, 0.2, 2), 2);
    } else if (rig_) {
      // The rig returns references to its own members, so both results are copied out before reset
      // destroys it.
      hashes_ = rig_->blockHashes();
      kept_ = rig_->keptOutputs();
      rig_.reset();  // Close
    }
    ++step_;
  }
  void run() {
    while (!finished()) step();
  }
  const std::vector<uint64_t>& hashes() const { return hashes_; }
  const KeptOutputs& kept() const { return kept_; }

 private:
  Check& c_;
  Script s_;
  std::string context_;
  std::unique_ptr<Rig> rig_;
  int32_t step_ = 0;
  std::vector<uint64_t> hashes_;
  KeptOutputs kept_;
};

// A fresh run: the one instance the validator asked for, driven alone in this new process; its
// block hashes go back as the reference.
std::string driveFresh(Check& c, const std::vector<Script>& scripts) {
  // Callers come here only when `alone` is 0 or more; a negative value means the ordinary run.
  const int32_t k = c.task().alone;
  if (k >= static_cast<int32_t>(scripts.size())) {
    c.fail("usage", -1, -1, "no instance " + std::to_string(k) + " to drive alone");
    return {};
  }
  Driven d(c, scripts[static_cast<size_t>(k)], "instance " + std::to_string(k) + " alone in a fresh process");
  d.run();
  c.reporter().hashes(k, d.hashes());
  return "instance " + std::to_string(k) + " driven alone in a fresh process";
}

// Whether the fresh runs allow a comparison, and if not, why (for the summary).
std::string notCompared(const FreshRuns& fresh, size_t instances) {
  // An empty result means the comparison may go ahead. The size test also guarantees one hash list
  // per instance, which checkThreads relies on when it indexes them.
  switch (fresh.verdict) {
    case FreshRuns::Verdict::Same:
      return fresh.hashes.size() == instances ? "" : "; outputs not compared: the fresh runs are missing";
    case FreshRuns::Verdict::Differ: return "; outputs not compared: two fresh runs alone differ (a time-based seed)";
    case FreshRuns::Verdict::Unfinished: break;
  }
  return "; outputs not compared: a fresh run alone did not finish";
}

std::string sampleText(uint32_t bits) {
  if (bits == kMarkerBits) return "unwritten";
  float v;
  // Copies the bits instead of casting the pointer, which would break the aliasing rules.
  std::memcpy(&v, &bits, sizeof v);
  return numberText(v);
}

}  // namespace

std::string checkSharedState(Check& c, const std::string&) {
  c.waveFile();
  const auto scripts = drawScripts(c, 1, true);
  if (c.task().alone >= 0) return driveFresh(c, scripts);
  // Both instances get the same script with the same seed, and the first is closed before the
  // second opens. What differs between them is then state the first left behind in the process.
  Driven first(c, scripts[0], "the first instance, alone");
  first.run();
  Driven second(c, scripts[0], "the second instance, alone, after the first was closed");
  second.run();
  const std::string done = "one instance (block size " + std::to_string(scripts[0].options.blockSize) + ", " +
                           std::to_string(scripts[0].blocks) +
                           " blocks) driven alone and closed, then a second driven the same way in the same process";
  // If two fresh runs already differ from each other, a difference between these two instances
  // would prove nothing about shared state.
  const std::string skipped = notCompared(c.task().fresh, scripts.size());
  if (!skipped.empty()) return done + skipped;
  // The first difference in time: block by block, sample by sample, output by output.
  const KeptOutputs& a = first.kept();
  const KeptOutputs& b = second.kept();
  const int32_t size = scripts[0].options.blockSize;
  size_t length = 0;
  for (const auto& [pin, samples] : a.samples) length = std::max(length, samples.size());
  for (const auto& [pin, samples] : b.samples) length = std::max(length, samples.size());
  // A missing pin or a sample past the end reads as the marker, so output that only one instance
  // produced shows up as a difference against "unwritten".
  const auto at = [](const KeptOutputs& k, int32_t pin, size_t i) {
    const auto found = k.samples.find(pin);
    return found == k.samples.end() || i >= found->second.size() ? kMarkerBits : found->second[i];
  };
  std::set<int32_t> pins;
  for (const auto& [pin, samples] : a.samples) pins.insert(pin);
  for (const auto& [pin, samples] : b.samples) pins.insert(pin);
  // Samples are the outer loop, so the finding names the earliest difference in time and not the
  // first one on the lowest pin.
  for (size_t i = 0; i < length; ++i) {
    for (int32_t pin : pins) {
      // Compared as bits: equal NaNs match, while 0.0 and -0.0 count as different.
      const uint32_t x = at(a, pin, i), y = at(b, pin, i);
      if (x == y) continue;
      // With a block size of 256, index 1000 is block 3, sample 232.
      const int64_t block = static_cast<int64_t>(i / static_cast<size_t>(size));
      const int64_t sample = static_cast<int64_t>(i % static_cast<size_t>(size));
      c.fail("shared-state", pin, block,
             "instances share state: the second instance's output differs from the first's, driven identically "
             "(output \"" +
                 c.pinName(pin) + "\", block " + std::to_string(block) + ", sample " + std::to_string(sample) + ": " +
                 sampleText(y) + ", the first gave " + sampleText(x) + ")");
      return done;
    }
  }
  return done + "; the second's outputs equal to the first's";
}

namespace {
// Rounds in which every thread takes its steps at the same moment (the threads spin for the start,
// so that they start within a fraction of a microsecond); which steps, is drawn from the seed.
class Rounds {
 public:
  explicit Rounds(size_t threads) : steps_(threads, 0) {}
  // The main thread: hands out one round's steps and waits until every thread has taken them.
  void run(const std::vector<int32_t>& steps) {
    // Plain writes are enough: workers read steps_ only after round_ changes, and the previous
    // round has fully finished before run is called again.
    for (size_t i = 0; i < steps.size(); ++i) steps_[i] = steps[i];
    // Must be set before round_ moves. Otherwise a quick worker could count down first, this store
    // would overwrite its count, and the wait below would never end.
    pending_.store(static_cast<int32_t>(steps.size()));
    round_.fetch_add(1);
    while (pending_.load() != 0) std::this_thread::yield();
  }
  void stop() {
    // Set before round_ moves, so a worker released by the new round sees the stop and leaves.
    stopped_.store(true);
    round_.fetch_add(1);
  }
  // A worker: waits for the next round; false when there is none.
  bool next(size_t thread, uint64_t* seen, int32_t* steps) {
    while (round_.load() == *seen) {
    }
    *seen = round_.load();
    *steps = steps_[thread];
    return !stopped_.load();
  }
  // Owed exactly once for each next() that returned true, after the steps are done. The countdown
  // also makes the worker's writes visible to the main thread.
  void finished() { pending_.fetch_sub(1); }

 private:
  std::vector<int32_t> steps_;  // written before round_ moves on, read after
  std::atomic<int32_t> pending_{0};
  std::atomic<uint64_t> round_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::string checkThreads(Check& c, const std::string&) {
  c.waveFile();  // made once, before the threads share it
  const auto scripts = drawScripts(c, kThreadInstances, false);
  if (c.task().alone >= 0) return driveFresh(c, scripts);

  std::vector<std::unique_ptr<Driven>> driven;
  for (const auto& s : scripts)
    driven.push_back(std::make_unique<Driven>(c, s, "instance " + std::to_string(s.index) + " in its thread"));
  Rounds rounds(scripts.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < driven.size(); ++t)
    threads.emplace_back([&, t] {
      // Matches the initial value of round_, so a thread that starts only after the first round
      // was handed out still takes part in it.
      uint64_t seen = 0;
      int32_t steps = 0;
      while (rounds.next(t, &seen, &steps)) {
        // Steps beyond the end of a script do nothing, so a draw of 3 with one step left is
        // harmless.
        for (int32_t k = 0; k < steps; ++k) driven[t]->step();
        rounds.finished();
      }
    });
  int32_t roundCount = 0;
  for (bool first = true;; first = false) {
    bool any = false;
    std::vector<int32_t> steps;
    for (const auto& d : driven) {
      // The main thread may read the instances here because between rounds no worker touches them.
      any = any || !d->finished();
      // Every instance opens in the first round, at the same moment as the others.
      steps.push_back(d->finished() ? 0 : static_cast<int32_t>(c.rng().range(first ? 1 : 0, 3)));
    }
    if (!any) break;
    rounds.run(steps);
    ++roundCount;
  }
  // Workers spin until a new round arrives, so joining without this call would wait forever.
  rounds.stop();
  for (auto& t : threads) t.join();

  const std::string done = std::to_string(kThreadInstances) + " instances opened, driven and closed from " +
                           std::to_string(kThreadInstances) + " threads at once in " + std::to_string(roundCount) +
                           " rounds";
  const FreshRuns& fresh = c.task().fresh;
  const std::string skipped = notCompared(fresh, scripts.size());
  if (!skipped.empty()) return done + skipped;
  for (size_t i = 0; i < driven.size(); ++i) {
    const auto& together = driven[i]->hashes();
    const auto& alone = fresh.hashes[i];
    if (together == alone) continue;
    // Finds the first block whose hashes differ; if one list is merely shorter, this ends at its
    // length.
    size_t b = 0;
    while (b < together.size() && b < alone.size() && together[b] == alone[b]) ++b;
    c.fail("concurrency", -1, static_cast<int64_t>(b),
           "instance " + std::to_string(i) + " (block size " + std::to_string(scripts[i].options.blockSize) +
               "), driven from its own thread beside " + std::to_string(kThreadInstances - 1) +
               " others, gave other outputs than alone in a fresh process from block " + std::to_string(b) +
               " on: the instances share state");
  }
  return done + "; each instance's outputs equal to it driven alone in a fresh process";
}

}  // namespace validator
