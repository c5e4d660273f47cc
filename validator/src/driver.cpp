/*
 * Drives a module instance through the host and checks what it did after each call. Check holds
 * the loaded library, the random source and the test WAV; Rig holds one instance with its guarded
 * buffers and input signals. runBlock cuts a block into pieces, and open, status and process each
 * make one call and then go through afterCall, which compares buffers, floating-point state,
 * status reports and the process entry with what they were before. Findings go to the Check's
 * reporter, and the evidence is reset so that the next call is judged by itself.
 */
#include "driver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace validator {

namespace {

float fromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Gives 0 without a default or when the text doesn't start with a number. Text after a number is
// ignored, so "2.5 x" gives 2.5.
double parseDefault(const host::PinInfo* info) {
  if (info == nullptr || !info->hasDefault || info->defaultValue.empty()) return 0.0;
  char* end = nullptr;
  const double v = std::strtod(info->defaultValue.c_str(), &end);
  return end == info->defaultValue.c_str() ? 0.0 : v;
}

// A short 16-bit mono WAV of a sine tone: something real for a FileName pin to open.
bool writeWave(const std::string& path) {
  const int32_t frames = 3000, rate = 44100;
  std::vector<unsigned char> b;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  const auto u16 = [&](uint32_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
  };
  const auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  tag("RIFF");
  // The RIFF size counts everything after its own field: 36 header bytes plus 3000 frames of 2
  // bytes, 6036 in all.
  u32(36 + frames * 2);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  tag("data");
  u32(frames * 2);
  // 0.0627 radians a sample at 44100 Hz is a tone of about 440 Hz; its peak of 20000 stays within
  // 16 bits.
  for (int32_t i = 0; i < frames; ++i)
    u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(20000.0 * std::sin(i * 0.0627)))));
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

int64_t processId() {
#if defined(_WIN32)
  return static_cast<int64_t>(GetCurrentProcessId());
#else
  return static_cast<int64_t>(getpid());
#endif
}

}  // namespace

// Spells nan and infinities itself, so the text doesn't vary with the C library. Nine significant
// digits are enough to tell any two floats apart.
std::string numberText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// ---------------------------------------------------------------- Check

Check::Check(const std::string& library, uint64_t seed, Reporter& reporter, bool load)
    : reporter_(reporter), rng_(seed) {
  installCallWatch();
  // Without load, library_ stays null, as it does when loading fails. pinName copes with that, but
  // the pin lists, autoDuplicates and defaultValue dereference it and need a loaded library.
  if (!load) return;
  reporter.progress(-1, "", -1, "loading the library");
  try {
    library_ = host::ModuleLibrary::load(library);
  } catch (const std::exception& e) {
    fail("load", -1, -1, e.what());
  }
}

Check::~Check() {
  if (!wave_.empty()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(wave_, ec);
  }
}

void Check::report(Severity severity, const std::string& kind, int32_t pin, int64_t block, const std::string& message) {
  reporter_.report(severity, kind, pin, pin >= 0 ? pinName(pin) : std::string(), block, message);
}

std::string Check::pinName(int32_t pin) const {
  if (!library_) return {};
  if (const host::PinInfo* p = library_->hostPin(pin)) return p->name;
  // Extra pins have no PinInfo of their own and take the last declared pin's name, so pin 5 of a
  // module with 4 host pins whose last is "In" reads "In (extra)".
  if (pin >= library_->hostPinCount() && !library_->pins().empty()) return library_->pins().back().name + " (extra)";
  return {};
}

std::vector<int32_t> Check::streamInputs() const {
  std::vector<int32_t> v;
  for (const auto& p : library_->pins())
    if (p.hostPin >= 0 && p.isStream() && p.isInput()) v.push_back(p.hostPin);
  return v;
}

// Input pins that take a single value. Stream and text inputs have their own lists, and pins with
// a negative hostPin are left out, as in those lists.
std::vector<int32_t> Check::settings() const {
  std::vector<int32_t> v;
  for (const auto& p : library_->pins())
    if (p.hostPin >= 0 && p.isInput() &&
        (p.datatype == PinDatatype::Float || p.datatype == PinDatatype::Int || p.datatype == PinDatatype::Bool ||
         p.datatype == PinDatatype::Choice))
      v.push_back(p.hostPin);
  return v;
}

std::vector<int32_t> Check::textPins() const {
  std::vector<int32_t> v;
  for (const auto& p : library_->pins())
    if (p.hostPin >= 0 && p.datatype == PinDatatype::Text) v.push_back(p.hostPin);
  return v;
}

// Every input, whatever its datatype, plus text pins in either direction.
std::vector<int32_t> Check::eventPins() const {
  std::vector<int32_t> v;
  for (const auto& p : library_->pins())
    if (p.hostPin >= 0 && (p.direction == PinDirection::In || p.datatype == PinDatatype::Text)) v.push_back(p.hostPin);
  return v;
}

bool Check::autoDuplicates() const {
  return !library_->pins().empty() && (library_->pins().back().flags & PinFlag::AutoDuplicate) != 0 &&
         library_->pins().back().hostPin >= 0;
}

double Check::defaultValue(int32_t pin) const { return parseDefault(library_->hostPin(pin)); }

// Written on first use and removed by the destructor. If writing fails the result is empty and the
// next call tries again, so callers must test for an empty path.
const std::string& Check::waveFile() {
  if (wave_.empty()) {
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec);
    // The process id keeps validators that run at the same time from overwriting or deleting each
    // other's file.
    const std::string path = (dir / ("kelvane-validate-" + std::to_string(processId()) + ".wav")).string();
    if (writeWave(path)) wave_ = path;
  }
  return wave_;
}

// Draws from the rig's own generator, so the picks follow the rig's seed. Choice pins without
// choices are skipped, which also keeps the upper bound from becoming -1.
void Check::randomChoices(Rig& rig) {
  for (int32_t pin : settings()) {
    const host::PinInfo* info = library_->hostPin(pin);
    if (info->datatype != PinDatatype::Choice || info->choices.empty()) continue;
    // Picks an entry by index, but the pin receives that entry's value, which need not equal the
    // index.
    const auto& c =
        info->choices[static_cast<size_t>(rig.rng().range(0, static_cast<int64_t>(info->choices.size()) - 1))];
    rig.setSetting(pin, c.value);
  }
}

void Check::start(Rig& rig) {
  for (int32_t pin : textPins()) {
    const host::PinInfo* info = library_->hostPin(pin);
    if ((info->flags & PinFlag::FileName) != 0 && !waveFile().empty()) rig.setText(pin, waveFile());
  }
}

// ---------------------------------------------------------------- Rig

Rig::Rig(Check& check, const RigOptions& options) : check_(check), options_(options), ownRng_(options.rngSeed) {
  const auto& lib = check.library();
  check.reporter().progress(-1, "", -1, "makeModule and the pin table, for a new instance");
  host::InstanceOptions io;
  io.sampleRate = options.sampleRate;
  io.blockSize = options.blockSize;
  io.extraPins = options.extraPins;
  try {
    instance_ = std::make_unique<host::ModuleInstance>(lib, io);
  } catch (const std::exception& e) {
    check.fail("lifecycle", -1, -1, e.what());
    // The instance stays null here, so the destructor returns early and the tables below remain
    // empty.
    alive_ = false;
    return;
  }
  const int32_t total = lib->hostPinCount() + std::max(0, options.extraPins);
  // The last pin the host numbers is the pattern for extra pins: they have no info but borrow its
  // direction and datatype through like.
  const host::PinInfo* last = nullptr;
  for (const auto& p : lib->pins())
    if (p.hostPin >= 0) last = &p;
  roles_.resize(static_cast<size_t>(total));
  bufferOf_.assign(static_cast<size_t>(total), -1);
  inputMode_.assign(static_cast<size_t>(total), 0);
  inputValue_.assign(static_cast<size_t>(total), 0.0f);
  for (int32_t i = 0; i < total; ++i) {
    PinRole& r = roles_[static_cast<size_t>(i)];
    r.info = lib->hostPin(i);
    r.like = r.info != nullptr ? r.info : last;
    if (r.like == nullptr) continue;
    r.name = check.pinName(i);
    r.direction = r.like->direction;
    r.datatype = r.like->datatype;
    if (r.datatype != PinDatatype::Stream) continue;
    WatchedBuffer b;
    b.pin = i;
    b.input = r.streamInput();
    // The block lies between two guards of kGuardFloats words, all set to the marker, so a write
    // just before or after the block shows up as a changed word.
    b.words.assign(static_cast<size_t>(options.blockSize) + 2 * kGuardFloats, kMarkerBits);
    bufferOf_[static_cast<size_t>(i)] = static_cast<int32_t>(buffers_.size());
    // A default of "5" starts the input at 0.5. Extra pins have no info and start at 0.
    inputValue_[static_cast<size_t>(i)] = static_cast<float>(parseDefault(r.info) * 0.1);
    buffers_.push_back(std::move(b));
  }
  for (auto& b : buffers_) instance_->connect(b.pin, b.data());
  // Fills the inputs for block 0; runBlock refills them only from block 1 on.
  fillBlockInputs();
  instance_->setLogging(false);
  instance_->onStatusReport = [this](const host::StatusReport& r) { onStatusReport(r); };
  instance_->setBlockStartClock(options.startClock);
  // The entry that checkProcessEntry compares with after the first call.
  lastProcess_ = instance_->processFunction();
  time_.tempo = 120.0;
  time_.position = 0.0;
  time_.flags = TimeInfoFlag::TransportRunning;
  if (options.transport) instance_->setTimeInfo(&time_);
}

// Close is a module call like the others, but it happens inside instance_.reset(), so its checks
// are written out here. The reset is explicit so that the module closes while the buffers and
// tables of the rig still exist.
Rig::~Rig() {
  if (instance_ == nullptr) return;
  const FpState before = readFpState();
  check_.reporter().progress(focusPin_, check_.pinName(focusPin_), block_, context_ + ", Close");
  instance_.reset();  // sends Close
  // Looks at all retired buffers, not just the newest, since this is the last chance to see a late
  // write.
  checkRetired("the module", retired_.size());
  const FpState after = readFpState();
  if (after != before) {
    check_.fail("fp-state", -1, block_,
                "Close changed the floating-point control state: " + describeFpChange(before, after));
    writeFpState(before);
  }
}

// Runs while the module's call is still in progress and only notes the first bad report of each
// sort; checkStatusReports turns the notes into findings. The clock difference is taken in 32 bits
// so that it survives wrap-around: host clock 4294967290 and reported clock 4 give 10 samples
// ahead, not a huge negative number.
void Rig::onStatusReport(const host::StatusReport& r) {
  const bool outputPin = r.pin >= 0 && r.pin < static_cast<int32_t>(roles_.size()) &&
                         roles_[static_cast<size_t>(r.pin)].direction == PinDirection::Out;
  const bool knownStatus =
      r.status == PinStatus::Stopped || r.status == PinStatus::OneShot || r.status == PinStatus::Running;
  if ((!outputPin || !knownStatus) && !badStatus_) {
    badStatus_ = true;
    badStatusPin_ = r.pin;
    badStatusValue_ = r.status;
  }
  // The clock a status holds from: the current moment or later in this block (the host delivers it
  // as an event at that sample; an earlier one cannot be honoured).
  const int32_t ahead = static_cast<int32_t>(r.clock - static_cast<uint32_t>(r.hostClock));
  // With a block of 64 starting at 1000 and the host at 1010, this is 54, so 0 to 54 samples ahead
  // is accepted, the block's end included.
  const int64_t untilEnd = instance_->blockStartClock() + options_.blockSize - r.hostClock;
  if ((ahead < 0 || ahead > untilEnd) && !badStatusClock_) {
    badStatusClock_ = true;
    statusClockOff_ = ahead;
  }
}

// Only the declared default, or for a Choice pin one of its listed values, counts as in range.
// Anything else sets tainted_, which nothing here clears, so checkFinite only warns from then on.
// Extra pins have no info and are left alone.
void Rig::setSetting(int32_t pin, double value) {
  const PinRole& r = roles_.at(static_cast<size_t>(pin));
  if (r.info == nullptr) return;
  bool inRange = value == parseDefault(r.info);
  if (r.datatype == PinDatatype::Choice) {
    inRange = false;
    for (const auto& c : r.info->choices) inRange = inRange || value == c.value;
  }
  if (!inRange) tainted_ = true;
  instance_->setValue(pin, value);
}

void Rig::setText(int32_t pin, const std::string& text) { instance_->setText(pin, text); }

void Rig::setInputConstant(int32_t pin, float value) {
  inputMode_.at(static_cast<size_t>(pin)) = 0;
  inputValue_.at(static_cast<size_t>(pin)) = value;
  // Written as a negation so that NaN taints the rig as well as values beyond 1.
  if (!(std::fabs(value) <= 1.0f)) tainted_ = true;
  // Refills every input, so pins in random mode get new signals too and the generator moves on.
  fillBlockInputs();
}

void Rig::setInputRandom(int32_t pin) {
  inputMode_.at(static_cast<size_t>(pin)) = 1;
  fillBlockInputs();
}

// Gives each input buffer its next block of signal. The draws come in buffer order from one
// generator, so adding or removing a draw changes everything that follows for the same seed.
void Rig::fillBlockInputs() {
  Rng& rng = this->rng();
  for (auto& b : buffers_) {
    if (!b.input) continue;
    float* d = b.data();
    const size_t pin = static_cast<size_t>(b.pin);
    if (inputMode_[pin] == 0) {
      std::fill(d, d + options_.blockSize, inputValue_[pin]);
    } else {
      // Noise, steps and gates between -1 and +1, exact ends included.
      const int64_t shape = rng.range(0, 3);
      float level = rng.signal();
      for (int32_t i = 0; i < options_.blockSize; ++i) {
        if (shape == 0) {
          d[i] = rng.signal();
        } else if (shape == 1) {
          if (rng.chance(0.02)) level = rng.signal();
          d[i] = level;
        } else if (shape == 2) {
          // The level starts anywhere in the signal range; from the first flip on it is exactly 0
          // or 1.
          if (rng.chance(0.05)) level = level > 0.5f ? 0.0f : 1.0f;
          d[i] = level;
        } else {
          d[i] = static_cast<float>(rng.range(-1, 1));
        }
      }
    }
    // Snapshot of the whole buffer, guards included, for checkInput. It must follow each refill,
    // or the host's own samples would be blamed on the module.
    b.expected = b.words;
  }
}

bool Rig::open() {
  if (!ok()) return false;
  check_.reporter().progress(focusPin_, check_.pinName(focusPin_), 0, context_ + ", Open");
  const FpState before = readFpState();
  instance_->open();
  opened_ = true;
  // An empty range means that any write to an output during Open is a guard failure. The empty
  // counts give checkCalls nothing to report, because calls are watched only in process().
  afterCall("Open", before, 0, 0, CallCounts{});
  return ok();
}

// The offset counts samples from the start of the current block. As with Open, a status change may
// not write to outputs.
void Rig::status(int32_t pin, int32_t value, int32_t offset) {
  if (!ok()) return;
  check_.reporter().progress(pin, check_.pinName(pin), block_, context_ + ", status " + std::to_string(value));
  const FpState before = readFpState();
  instance_->sendStatusAt(pin, value, instance_->blockStartClock() + offset);
  afterCall("a status change", before, 0, 0, CallCounts{});
}

bool Rig::process(int32_t start, int32_t count) {
  if (!ok()) return false;
  ++check_.processCalls;
  const FpState before = readFpState();
  // The watch spans only the process call. It ends before afterCall, whose own string building
  // would otherwise fall inside it.
  beginWatch(reinterpret_cast<const void*>(check_.library()->getModuleProperties));
  instance_->process(start, count);
  const CallCounts calls = endWatch();
  afterCall("a process call", before, start, count, calls);
  return ok();
}

// After every call into the module: each watched property in turn, then the output range is marked
// unwritten again for the next call.
void Rig::afterCall(const char* what, const FpState& before, int32_t start, int32_t count, const CallCounts& calls) {
  const std::string where = std::string(what) + (context_.empty() ? "" : " (" + context_ + ")");
  // Comes first so that the host's floating-point state is back before the later checks do any
  // arithmetic.
  checkFpState(where, before);
  checkCalls(where, calls);
  checkStatusReports(where);
  checkProcessEntry(where);
  // One move retires at most one buffer per pin, so this covers at least the last two moves
  // without scanning a growing list on every call. The destructor looks at the rest.
  checkRetired(where, 2 * buffers_.size());
  const int64_t lo = kGuardFloats + start, hi = kGuardFloats + start + count;
  for (auto& b : buffers_) {
    if (b.input) {
      checkInput(where, b);
      continue;
    }
    // Must come before the range is marked again below. On a failure it resets the whole buffer,
    // so recordOutputs and checkFinite then see only markers for this call.
    checkGuards(where, b, start, count);
    recordOutputs(b, lo, hi);
    checkFinite(where, b, lo, hi);
    uint32_t* w = b.words.data();
    const int64_t n = static_cast<int64_t>(b.words.size());
    std::fill(w + std::min(lo, n), w + std::min(hi, n), kMarkerBits);
  }
}

void Rig::checkFpState(const std::string& where, const FpState& before) {
  const FpState after = readFpState();
  if (after == before) return;
  check_.fail("fp-state", focusPin_, block_,
              where + " changed the floating-point control state: " + describeFpChange(before, after));
  // Puts the old state back, so the change is reported once and neither host code nor later calls
  // run under it.
  writeFpState(before);
}

// Calls a process function must not make; file access is allowed with a warning (a player may
// stream its file), a failure with --strict (the parent decides).
void Rig::checkCalls(const std::string& where, const CallCounts& calls) {
  // Indexed by CallKind, so the order here must follow that enum.
  static const char* const doing[kCallKinds] = {
      "allocated", "locked or waited", "slept", "started a thread", "wrote to the console or a log", "accessed a file"};
  for (int k = 0; k < kCallKinds; ++k) {
    if (calls.count[k] == 0) continue;
    const auto kind = static_cast<CallKind>(k);
    const std::string text = where + " " + doing[k] + " " + std::to_string(calls.count[k]) + " time(s) (" +
                             (calls.first[k] != nullptr ? std::string("first: ") + calls.first[k] : std::string("?")) +
                             ")";
    check_.report(kind == CallKind::File ? Severity::Warning : Severity::Failure, callKindTag(kind), focusPin_, block_,
                  text);
  }
}

// The status reports seen during the call (onStatusReport noted the first bad one of each sort).
void Rig::checkStatusReports(const std::string& where) {
  if (badStatus_) {
    // Tested again only to choose the wording: when both pin and status are wrong, the message
    // names the pin.
    const bool outputPin = badStatusPin_ >= 0 && badStatusPin_ < static_cast<int32_t>(roles_.size()) &&
                           roles_[static_cast<size_t>(badStatusPin_)].direction == PinDirection::Out;
    check_.fail("status", badStatusPin_, block_,
                where + " reported status " + std::to_string(badStatusValue_) + " on pin " +
                    std::to_string(badStatusPin_) +
                    (outputPin ? ", which is no PinStatus (0, 1 or 2)" : ", which is not an output pin"));
    // Cleared so that the next call can note a bad report of its own.
    badStatus_ = false;
  }
  if (badStatusClock_) {
    check_.warn("status-clock", focusPin_, block_,
                where + " reported a status at a clock " + std::to_string(statusClockOff_) +
                    " samples from the current moment, outside the current block");
    badStatusClock_ = false;
  }
}

void Rig::checkProcessEntry(const std::string& where) {
  const ProcessFunction function = instance_->processFunction();
  const int32_t changes = instance_->processFunctionChanges();
  if (function == nullptr) {
    check_.fail("process-function", focusPin_, block_, where + " left a null process function in the record");
    // A null entry can't be called, so the rig gives up on this instance.
    alive_ = false;
  } else if (function != lastProcess_ && changes == lastChanges_) {
    // The host takes the entry only when told; an untold change leaves it calling the old function.
    check_.fail("process-function", focusPin_, block_,
                where + " changed the record's process entry without ProcessFunctionChanged");
  }
  // Both are stored after every call, so an unannounced change is reported once, and an announced
  // one passes because the change count moved with it.
  lastProcess_ = function;
  lastChanges_ = changes;
}

// An input buffer, guards included, holds what the host put there.
void Rig::checkInput(const std::string& where, WatchedBuffer& b) {
  // Compares bit patterns rather than floats, so a NaN equals itself and a change from 0 to -0 is
  // seen. The search below needs no bound because the vectors are known to differ.
  if (b.words == b.expected) return;
  size_t i = 0;
  while (b.words[i] == b.expected[i]) ++i;
  check_.fail("input-changed", b.pin, block_,
              where + " wrote into an input buffer at position " +
                  std::to_string(static_cast<int64_t>(i) - kGuardFloats) + " (block of " +
                  std::to_string(options_.blockSize) + ")");
  // Restores the input, so the next call reads the intended signal and isn't blamed for this
  // write.
  b.words = b.expected;
}

// Nothing written to an output outside the range the call was given.
void Rig::checkGuards(const std::string& where, WatchedBuffer& b, int32_t start, int32_t count) {
  const uint32_t* w = b.words.data();
  const int64_t n = static_cast<int64_t>(b.words.size());
  const int64_t lo = kGuardFloats + start, hi = kGuardFloats + start + count;
  for (int64_t i = 0; i < n; ++i) {
    // Jumps over the range the call was allowed to write. With start 16 and count 16, block
    // positions 16 to 31 are skipped; with count 0 nothing is.
    if (i == lo) i = hi;
    if (i >= n) break;
    if (w[i] == kMarkerBits) continue;
    const std::string range = count > 0 ? std::to_string(start) + ".." + std::to_string(start + count - 1) : "empty";
    check_.fail("guard", b.pin, block_,
                where + " wrote outside the processed range: position " + std::to_string(i - kGuardFloats) +
                    " (range " + range + " of a block of " + std::to_string(options_.blockSize) + ")");
    // Resets everything, so there is one finding per buffer and call, and the stray words don't
    // count against the next call.
    std::fill(b.words.begin(), b.words.end(), kMarkerBits);
    return;
  }
}

// The block's hash and the kept samples (RigOptions::hashOutputs, keepOutputs).
void Rig::recordOutputs(const WatchedBuffer& b, int64_t lo, int64_t hi) {
  const uint32_t* w = b.words.data();
  hi = std::min(hi, static_cast<int64_t>(b.words.size()));
  // Words are mixed in the order of the calls, one buffer after another within each call. With
  // several outputs, the same samples cut into other pieces give another hash, so hashes compare
  // only between runs with equal cuts. The kept samples below don't depend on the cuts.
  if (options_.hashOutputs)
    for (int64_t i = lo; i < hi; ++i) blockHash_ = (blockHash_ ^ w[i]) * 1099511628211ull;
  if (!options_.keepOutputs || hi <= lo) return;
  kept_.blockSize = options_.blockSize;
  std::vector<uint32_t>& kept = kept_.samples[b.pin];
  // Samples are stored by absolute position: block 3 of 64 samples with start 16 lands at index
  // 208. Stretches that were never processed, such as while asleep, keep the marker.
  const size_t blockStart = static_cast<size_t>(block_) * static_cast<size_t>(options_.blockSize);
  kept.resize(std::max(kept.size(), blockStart + static_cast<size_t>(options_.blockSize)), kMarkerBits);
  std::copy(w + lo, w + hi,
            kept.begin() + static_cast<std::ptrdiff_t>(blockStart + static_cast<size_t>(lo - kGuardFloats)));
}

// Outputs finite while every input and setting is in range (a warning once one is not).
void Rig::checkFinite(const std::string& where, const WatchedBuffer& b, int64_t lo, int64_t hi) {
  const uint32_t* w = b.words.data();
  hi = std::min(hi, static_cast<int64_t>(b.words.size()));
  for (int64_t i = lo; i < hi; ++i) {
    if (w[i] == kMarkerBits) continue;  // unwritten: a value output that holds its value
    const float v = fromBits(w[i]);
    if (std::isfinite(v)) continue;
    const std::string text = "output " + numberText(v) + " at position " + std::to_string(i - kGuardFloats);
    if (tainted_)
      check_.warn("non-finite", b.pin, block_, where + ": " + text + " with an input or setting out of range");
    else check_.fail("non-finite", b.pin, block_, where + ": " + text + " with every input and setting in range");
    // One finding per buffer and call is enough; a broken filter would otherwise report every
    // sample.
    return;
  }
}

// Makes one random change to the time info: running flag, tempo, a jump in position, a jump to a
// whole number, or whether the module gets any time info at all.
void Rig::changeTransport() {
  Rng& rng = this->rng();
  switch (rng.range(0, 4)) {
    case 0: time_.flags = static_cast<uint8_t>(time_.flags ^ TimeInfoFlag::TransportRunning); break;
    case 1: time_.tempo = static_cast<double>(rng.range(20, 300)) + rng.unit(); break;
    case 2: time_.position = rng.unit() * 1000.0; break;
    case 3:
      time_.position = std::floor(time_.position) + 4.0;  // exactly on a bar
      break;
    default: options_.transport = !options_.transport; break;
  }
  if (time_.tempo <= 0.0) time_.tempo = 120.0;
  instance_->setTimeInfo(options_.transport ? &time_ : nullptr);
}

// Gives each movable pin a new address with unchanged content, then connects it. The entry in
// buffers_ is replaced in place, so the indexes in bufferOf_ stay valid. Extra pins have no info
// and keep their buffers.
void Rig::moveBuffers() {
  if (!ok()) return;
  for (auto& b : buffers_) {
    const PinRole& r = roles_[static_cast<size_t>(b.pin)];
    if (r.info == nullptr || !r.info->hasVariable) continue;  // the kit keeps GetPinBuffer's answer
    WatchedBuffer fresh;
    fresh.pin = b.pin;
    fresh.input = b.input;
    fresh.words = b.words;  // same content at a new address
    fresh.expected = b.expected;
    // The old copy is filled with markers only after its content was copied, so that checkRetired
    // can take any other value as a late write.
    std::fill(b.words.begin(), b.words.end(), kMarkerBits);
    retired_.push_back(std::move(b));
    b = std::move(fresh);
    instance_->connect(b.pin, b.data());
  }
  // Old buffers stay allocated for the rig's life: a module writing through a kept pointer is then
  // reported as such rather than as a crash.
}

void Rig::checkRetired(const std::string& where, size_t newest) {
  // With 10 retired buffers and newest 4, entries 6 to 9 are checked.
  const size_t from = retired_.size() > newest ? retired_.size() - newest : 0;
  for (size_t k = from; k < retired_.size(); ++k) {
    WatchedBuffer& b = retired_[k];
    for (uint32_t w : b.words) {
      if (w == kMarkerBits) continue;
      check_.fail("stale-buffer", b.pin, block_,
                  where + " wrote into a buffer the host gave before it moved the pin's buffer");
      // Marked again so that one stray write isn't reported after every later call.
      std::fill(b.words.begin(), b.words.end(), kMarkerBits);
      break;
    }
  }
}

// Plays one block: status events at their offsets, with process calls for the stretches between
// them. Returning false midway leaves the block unfinished, without advancing the clock or storing
// a hash.
bool Rig::runBlock(std::vector<Event> events, int32_t maxPieces, bool callWhileAsleep) {
  if (!ok()) return false;
  const int32_t n = options_.blockSize;
  Rng& rng = this->rng();
  if (block_ > 0) fillBlockInputs();
  // Split points: every event offset and up to maxPieces - 1 random ones.
  std::vector<int32_t> cuts;
  // Offsets are clamped to the block's last sample, so an event always has a piece after it. With
  // 64 samples, an event at 20 and a random cut at 48, the pieces are 0..19, 20..47 and 48..63.
  for (const auto& e : events) cuts.push_back(std::clamp(e.offset, 0, n - 1));
  for (int32_t i = 1; i < maxPieces && n > 1; ++i) cuts.push_back(static_cast<int32_t>(rng.range(1, n - 1)));
  cuts.push_back(0);
  cuts.push_back(n);
  std::sort(cuts.begin(), cuts.end());
  // Equal cuts are merged, so process never gets a count of 0.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // Stable, so events at the same offset reach the module in the order given.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.offset < b.offset; });
  size_t next = 0;
  const std::string ctx = context_;
  for (size_t c = 0; c + 1 < cuts.size(); ++c) {
    const int32_t from = cuts[c], to = cuts[c + 1];
    while (next < events.size() && std::clamp(events[next].offset, 0, n - 1) <= from) {
      status(events[next].pin, events[next].status, from);
      ++next;
      if (!ok()) return false;
    }
    // Read after the events were sent, since a status change may have woken the module.
    const bool wasAsleep = instance_->asleep();
    // Skips only the process call; events later in the block are still delivered and can wake the
    // module for the remaining pieces.
    if (wasAsleep && !callWhileAsleep) continue;
    check_.reporter().progress(focusPin_, check_.pinName(focusPin_), block_, ctx);
    const int32_t before = instance_->sleepRequests();
    if (!process(from, to - from)) return false;
    // Counts at most one request per piece, and only from a module that was awake when called.
    if (instance_->sleepRequests() > before && !wasAsleep) ++sleepRequests_;
  }
  while (next < events.size()) {
    status(events[next].pin, events[next].status, n - 1);
    ++next;
  }
  instance_->advanceBlock();
  if (options_.hashOutputs) {
    blockHashes_.push_back(blockHash_);
    blockHash_ = 1469598103934665603ull;
  }
  // Position moves in beats: 441 samples at tempo 120 and 44100 Hz add 0.02. It moves whenever the
  // running flag is set, even while the module is given no time info.
  if ((time_.flags & TimeInfoFlag::TransportRunning) != 0)
    time_.position += n * time_.tempo / 60.0 / options_.sampleRate;
  ++block_;
  return ok();
}

// ---------------------------------------------------------------- fp text

std::string describeFpChange(const FpState& before, const FpState& after) {
  // One table serves both units, because SSE and x87 number their rounding modes alike.
  static const char* const rounding[] = {"to nearest", "down", "up", "toward zero"};
  std::string parts;
  const auto add = [&](const std::string& s) { parts += (parts.empty() ? "" : ", ") + s; };
  const uint32_t mb = before.mxcsr, ma = after.mxcsr;
  if (((mb >> 13) & 3) != ((ma >> 13) & 3))
    add(std::string("SSE rounding ") + rounding[(mb >> 13) & 3] + " -> " + rounding[(ma >> 13) & 3]);
  if ((mb & 0x8000) != (ma & 0x8000)) add((ma & 0x8000) ? "flush-to-zero turned on" : "flush-to-zero turned off");
  if ((mb & 0x40) != (ma & 0x40)) add((ma & 0x40) ? "denormals-are-zero turned on" : "denormals-are-zero turned off");
  if ((mb & 0x1F80) != (ma & 0x1F80)) add("SSE exception masks changed");
  const uint16_t xb = before.x87, xa = after.x87;
  if (((xb >> 10) & 3) != ((xa >> 10) & 3))
    add(std::string("x87 rounding ") + rounding[(xb >> 10) & 3] + " -> " + rounding[(xa >> 10) & 3]);
  if (((xb >> 8) & 3) != ((xa >> 8) & 3)) add("x87 precision changed");
  if ((xb & 0x3F) != (xa & 0x3F)) add("x87 exception masks changed");
  char hex[96];
  std::snprintf(hex, sizeof hex, " (MXCSR %04X -> %04X, x87 control %04X -> %04X)", static_cast<unsigned>(mb),
                static_cast<unsigned>(ma), static_cast<unsigned>(xb), static_cast<unsigned>(xa));
  // The raw values are always appended, so a difference in bits not named above still shows. MXCSR
  // 1F80 to 9F80 reads "flush-to-zero turned on" followed by the numbers.
  return parts + hex;
}

}  // namespace validator
