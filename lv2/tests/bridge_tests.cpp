// The bundle's bridge as an LV2 host drives it: the shared object loaded with dlopen, every plug-in
// instantiated with urid:map and a maximum block length, its ports connected, run in blocks of the
// host's choosing. What must hold: the output does not depend on how the host cuts the runs, run makes
// none of the calls a real-time thread must not make, the file name survives a session, and the
// tempo clock follows the host's transport.
#include <gtest/gtest.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "port_layout.h"
#include "test_support.h"
#include "validator/call_watch.h"

namespace {

const std::string kBundle = KELVANE_LV2_BUNDLE;

// ---- a small LV2 host ----

struct UridMap {
  std::map<std::string, LV2_URID> ids;
  LV2_URID_Map feature{this, [](LV2_URID_Map_Handle h, const char* uri) -> LV2_URID {
                         auto* self = static_cast<UridMap*>(h);
                         auto it = self->ids.find(uri);
                         if (it != self->ids.end()) return it->second;
                         const auto id = static_cast<LV2_URID>(self->ids.size() + 1);
                         self->ids.emplace(uri, id);
                         return id;
                       }};
  LV2_URID operator()(const char* uri) { return feature.map(this, uri); }
};

const LV2_Descriptor* descriptorOf(const std::string& uri) {
  static void* bridge = dlopen((kBundle + "/kelvane_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (bridge == nullptr) return nullptr;
  auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(bridge, "lv2_descriptor"));
  for (uint32_t i = 0; entry != nullptr; ++i) {
    const LV2_Descriptor* d = entry(i);
    if (d == nullptr) return nullptr;
    if (uri == d->URI) return d;
  }
  return nullptr;
}

// One instance with a buffer for every port: audio inputs hold a test signal (or are left
// unconnected), outputs are recorded, the control port carries what a test forges into it.
class Instance {
 public:
  Instance(const std::string& name, double rate, int32_t maxBlock, int64_t frames) : name_(name), frames_(frames) {
    library_ = testsupport::deliverable(name);
    layout_ = lv2bridge::makeLayout(*library_);
    descriptor_ = descriptorOf(lv2bridge::pluginUri(name));
    maxBlock_ = maxBlock;
    options_[0] = {LV2_OPTIONS_INSTANCE, 0,         map_(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                   map_(LV2_ATOM__Int),  &maxBlock_};
    options_[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    mapFeature_ = {LV2_URID__map, &map_.feature};
    optionsFeature_ = {LV2_OPTIONS__options, options_};
    features_[0] = &mapFeature_;
    features_[1] = &optionsFeature_;
    features_[2] = nullptr;
    if (descriptor_ != nullptr) handle_ = descriptor_->instantiate(descriptor_, rate, kBundle.c_str(), features_);
    signals_.resize(layout_.ports.size());
    controls_.resize(layout_.ports.size());
    control_.resize(8192);
    notify_.resize(8192);
    for (size_t p = 0; p < layout_.ports.size(); ++p) {
      const auto& port = layout_.ports[p];
      if (port.kind == lv2bridge::PortKind::AudioIn || port.kind == lv2bridge::PortKind::AudioOut)
        signals_[p].assign(static_cast<size_t>(frames), 0.0f);
      if (port.kind == lv2bridge::PortKind::ControlIn) controls_[p] = port.defaultValue;
    }
    lv2_atom_forge_init(&forge_, &map_.feature);
    sequence_ = map_(LV2_ATOM__Sequence);
    clearControl();
  }
  ~Instance() {
    if (handle_ != nullptr) descriptor_->cleanup(handle_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool ok() const { return handle_ != nullptr; }
  LV2_Handle handle() const { return handle_; }
  const LV2_Descriptor* descriptor() const { return descriptor_; }
  const lv2bridge::Layout& layout() const { return layout_; }
  UridMap& map() { return map_; }
  std::vector<float>& signal(size_t port) { return signals_[port]; }
  float& control(size_t port) { return controls_[port]; }
  int32_t port(const std::string& symbol) const {
    for (size_t p = 0; p < layout_.ports.size(); ++p)
      if (layout_.ports[p].symbol == symbol) return static_cast<int32_t>(p);
    ADD_FAILURE() << name_ << " has no port " << symbol;
    return -1;
  }
  void leaveUnconnected(size_t port) { unconnected_.push_back(port); }

  // Every audio input a signal of its own: a sine and a slow square wave (edges for clocks, gates,
  // rewinds and resets), different for each port.
  void feedTestSignals() {
    for (size_t p = 0; p < layout_.ports.size(); ++p) {
      if (layout_.ports[p].kind != lv2bridge::PortKind::AudioIn) continue;
      for (int64_t k = 0; k < frames_; ++k)
        signals_[p][static_cast<size_t>(k)] =
            static_cast<float>(0.25 * std::sin(2 * M_PI * (p + 1) * k / 441.0) +
                               ((k / (300 + 50 * static_cast<int64_t>(p))) % 2 ? 0.3 : 0.0));
    }
  }

  // A patch:Set of the file parameter into the next run's control sequence.
  void setFile(const std::string& path) {
    clearControl();
    LV2_Atom_Forge_Frame seq, obj;
    lv2_atom_forge_sequence_head(&forge_, &seq, 0);
    lv2_atom_forge_frame_time(&forge_, 0);
    lv2_atom_forge_object(&forge_, &obj, 0, map_(LV2_PATCH__Set));
    lv2_atom_forge_key(&forge_, map_(LV2_PATCH__property));
    const std::string parameter = lv2bridge::fileParameterUri(name_, "wave_file_in");
    lv2_atom_forge_urid(&forge_, map_(parameter.c_str()));
    lv2_atom_forge_key(&forge_, map_(LV2_PATCH__value));
    lv2_atom_forge_path(&forge_, path.c_str(), static_cast<uint32_t>(path.size()));
    lv2_atom_forge_pop(&forge_, &obj);
    lv2_atom_forge_pop(&forge_, &seq);
  }

  // A time:Position into the next run's control sequence.
  void setTransport(double bpm, double speed, int64_t bar, double barBeat) {
    clearControl();
    LV2_Atom_Forge_Frame seq, obj;
    lv2_atom_forge_sequence_head(&forge_, &seq, 0);
    lv2_atom_forge_frame_time(&forge_, 0);
    lv2_atom_forge_object(&forge_, &obj, 0, map_(LV2_TIME__Position));
    lv2_atom_forge_key(&forge_, map_(LV2_TIME__beatsPerMinute));
    lv2_atom_forge_float(&forge_, static_cast<float>(bpm));
    lv2_atom_forge_key(&forge_, map_(LV2_TIME__speed));
    lv2_atom_forge_float(&forge_, static_cast<float>(speed));
    lv2_atom_forge_key(&forge_, map_(LV2_TIME__bar));
    lv2_atom_forge_long(&forge_, bar);
    lv2_atom_forge_key(&forge_, map_(LV2_TIME__barBeat));
    lv2_atom_forge_float(&forge_, static_cast<float>(barBeat));
    lv2_atom_forge_key(&forge_, map_(LV2_TIME__beatsPerBar));
    lv2_atom_forge_float(&forge_, 4.0f);
    lv2_atom_forge_pop(&forge_, &obj);
    lv2_atom_forge_pop(&forge_, &seq);
  }

 private:
  // (the sequence's type, mapped before any run, so that a run makes no allocation of the test's)
 public:
  // Runs `count` frames from `at`, every port pointed at its buffer there; the control sequence is
  // emptied after the run.
  void run(int64_t at, uint32_t count) {
    for (size_t p = 0; p < layout_.ports.size(); ++p) {
      const auto kind = layout_.ports[p].kind;
      void* data = nullptr;
      if (kind == lv2bridge::PortKind::AudioIn || kind == lv2bridge::PortKind::AudioOut) data = signals_[p].data() + at;
      if (kind == lv2bridge::PortKind::ControlIn) data = &controls_[p];
      if (kind == lv2bridge::PortKind::AtomIn) data = control_.data();
      if (kind == lv2bridge::PortKind::AtomOut) {
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(notify_.data());
        seq->atom.size = static_cast<uint32_t>(notify_.size() * sizeof(notify_[0]) - sizeof(LV2_Atom));
        seq->atom.type = 0;
        data = seq;
      }
      for (size_t u : unconnected_)
        if (u == p) data = nullptr;
      descriptor_->connect_port(handle_, static_cast<uint32_t>(p), data);
    }
    descriptor_->run(handle_, count);
    clearControl();
  }

  // Runs the whole signal in runs whose lengths cycle through `sizes`.
  void runAll(const std::vector<uint32_t>& sizes) {
    size_t i = 0;
    for (int64_t at = 0; at < frames_;) {
      const auto n = static_cast<uint32_t>(std::min<int64_t>(sizes[i++ % sizes.size()], frames_ - at));
      run(at, n);
      at += n;
    }
  }

  void clearControl() {
    lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(control_.data()),
                              control_.size() * sizeof(control_[0]));
    auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(control_.data());
    seq->atom.type = sequence_;
    seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
    seq->body.unit = 0;
    seq->body.pad = 0;
  }

  std::string name_;
  int64_t frames_;
  std::shared_ptr<host::ModuleLibrary> library_;
  lv2bridge::Layout layout_;
  const LV2_Descriptor* descriptor_ = nullptr;
  LV2_Handle handle_ = nullptr;
  UridMap map_;
  int32_t maxBlock_ = 0;
  LV2_Options_Option options_[2]{};
  LV2_Feature mapFeature_{}, optionsFeature_{};
  const LV2_Feature* features_[3]{};
  LV2_Atom_Forge forge_{};
  LV2_URID sequence_ = 0;
  std::vector<std::vector<float>> signals_;
  std::vector<float> controls_;
  std::vector<uint64_t> control_, notify_;  // atom sequences, 8-byte aligned
  std::vector<size_t> unconnected_;
};

// A 16-bit mono PCM WAVE file of a slow saw, for the wave player.
std::string sawWave(const testsupport::ScratchFolder& folder, const std::string& name, int frames) {
  std::string data;
  for (int i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>((i % 500) * 60 - 15000);
    data.push_back(static_cast<char>(v & 0xFF));
    data.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::string fmt = u16(1) + u16(1) + u32(44100) + u32(88200) + u16(2) + u16(16);
  const std::string body = "WAVEfmt " + u32(16) + fmt + "data" + u32(static_cast<uint32_t>(data.size())) + data;
  return folder.write(name, "RIFF" + u32(static_cast<uint32_t>(body.size())) + body);
}

const char* const kModules[] = {"rescaler", "voltstofreq", "svfilter",  "stepsequencer",
                                "bpmclock", "granulator",  "waveplayer"};

// Prepares an instance of each module for a deterministic run: test signals on every input but the
// granulator's variation (at 0, its grains are the same from run to run), a file for the wave player,
// which plays it as long as its gate is on.
void prepare(Instance& in, const std::string& name, const std::string& wave) {
  in.feedTestSignals();
  if (name == "granulator")
    for (const char* s : {"pitch_var", "grain_size_var", "grain_rate_var"}) in.leaveUnconnected(in.port(s));
  if (name == "waveplayer") {
    // Gate and Rewind move; the play range, position and pitch stay at their defaults (a jump of
    // File Pos would stop the playback, and an idle player asks to sleep).
    for (const char* s : {"file_pos", "start_adj", "end_adj", "pitch"}) in.leaveUnconnected(in.port(s));
    in.setFile(wave);
  }
}

TEST(Lv2Bridge, EveryPluginGivesTheSameBitsHoweverTheHostCutsItsRuns) {
  testsupport::ScratchFolder folder("lv2-storm");
  const std::string wave = sawWave(folder, "saw.wav", 3000);
  constexpr int64_t kFrames = 20000;
  for (const char* name : kModules) {
    SCOPED_TRACE(name);
    Instance whole(name, 48000, 4096, kFrames), storm(name, 48000, 4096, kFrames);
    ASSERT_TRUE(whole.ok() && storm.ok());
    prepare(whole, name, wave);
    prepare(storm, name, wave);
    whole.runAll({4096});
    storm.runAll({1, 17, 256, 3, 4096, 1000, 2, 77, 511});
    bool moved = false;
    for (size_t p = 0; p < whole.layout().ports.size(); ++p) {
      if (whole.layout().ports[p].kind != lv2bridge::PortKind::AudioOut) continue;
      const auto& a = whole.signal(p);
      const auto& b = storm.signal(p);
      for (size_t k = 0; k < a.size(); ++k) {
        moved = moved || a[k] != a[0];
        ASSERT_EQ(testsupport::bitsOf(a[k]), testsupport::bitsOf(b[k]))
            << "output " << whole.layout().ports[p].symbol << " at sample " << k << ": " << a[k] << " vs " << b[k];
      }
    }
    EXPECT_TRUE(moved) << "no output moved: the comparison showed nothing";
  }
}

TEST(Lv2Bridge, RunMakesNoCallARealTimeThreadMustNotMake) {
  // Watched after the first run (which delivers the settings and, for the wave player, opens its
  // file, as the module does in Kelvane), over runs with changed settings.
  validator::installCallWatch();
  testsupport::ScratchFolder folder("lv2-watch");
  const std::string wave = sawWave(folder, "saw.wav", 3000);
  for (const char* name : kModules) {
    SCOPED_TRACE(name);
    Instance in(name, 44100, 512, 8192);
    ASSERT_TRUE(in.ok());
    prepare(in, name, wave);
    in.run(0, 512);
    validator::beginWatch(nullptr);
    for (int64_t at = 512; at < 8192; at += 256) {
      for (size_t p = 0; p < in.layout().ports.size(); ++p) {
        const auto& port = in.layout().ports[p];
        // Every setting moves but the granulator's buffer length, whose change reallocates inside
        // the module by design.
        if (port.kind == lv2bridge::PortKind::ControlIn && port.symbol != "max_buffer__ms_")
          in.control(p) = at % 512 == 0 ? port.maximum : port.defaultValue;
      }
      in.run(at, 256);
    }
    const validator::CallCounts seen = validator::endWatch();
    for (int k = 0; k < validator::kCallKinds; ++k) {
      const auto kind = static_cast<validator::CallKind>(k);
      if (!validator::callKindWatched(kind)) continue;
      if (std::string(name) == "waveplayer" && std::string(validator::callKindTag(kind)) == "file") continue;
      EXPECT_EQ(seen.count[k], 0u) << validator::callKindName(kind) << ", first "
                                   << (seen.first[k] != nullptr ? seen.first[k] : "?");
    }
  }
}

// The state interface with a store of its own: what save stores, restore gets back.
struct Store {
  std::map<uint32_t, std::pair<std::string, uint32_t>> values;
  static LV2_State_Status store(LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t type,
                                uint32_t) {
    static_cast<Store*>(h)->values[key] = {std::string(static_cast<const char*>(value), size), type};
    return LV2_STATE_SUCCESS;
  }
  static const void* retrieve(LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) {
    auto& v = static_cast<Store*>(h)->values;
    auto it = v.find(key);
    if (it == v.end()) return nullptr;
    *size = it->second.first.size();
    *type = it->second.second;
    *flags = LV2_STATE_IS_POD;
    return it->second.first.data();
  }
};

TEST(Lv2Bridge, TheWavePlayersFileIsSavedAndRestoredWithTheSession) {
  testsupport::ScratchFolder folder("lv2-state");
  const std::string wave = sawWave(folder, "saw.wav", 3000);
  Instance first("waveplayer", 44100, 256, 4096), second("waveplayer", 44100, 256, 4096);
  ASSERT_TRUE(first.ok() && second.ok());
  prepare(first, "waveplayer", wave);
  prepare(second, "waveplayer", wave);
  second.clearControl();  // the second hears of its file from the session only
  first.runAll({256});
  const auto* state = static_cast<const LV2_State_Interface*>(first.descriptor()->extension_data(LV2_STATE__interface));
  ASSERT_NE(state, nullptr);
  Store store;
  ASSERT_EQ(state->save(first.handle(), Store::store, &store, 0, nullptr), LV2_STATE_SUCCESS);
  ASSERT_EQ(store.values.size(), 1u);
  EXPECT_EQ(store.values.begin()->second.first, wave + std::string(1, '\0'));
  // The second instance learns the file from the session alone, and plays what the first played.
  ASSERT_EQ(state->restore(second.handle(), Store::retrieve, &store, 0, nullptr), LV2_STATE_SUCCESS);
  second.runAll({256});
  const int32_t left = first.port("output_l");
  bool sound = false;
  for (size_t k = 0; k < 4096; ++k) {
    sound = sound || first.signal(left)[k] != 0.0f;
    ASSERT_EQ(testsupport::bitsOf(first.signal(left)[k]), testsupport::bitsOf(second.signal(left)[k])) << k;
  }
  EXPECT_TRUE(sound);
}

TEST(Lv2Bridge, TheTempoClockFollowsTheHostsTransport) {
  // 140 bpm, playing from bar 2 beat 0 (beat 8) for 2 s: Tempo Out reads 140 V (stream 14.0),
  // Transport Run is on and, at Pulse Divide 4, Pulse Out rises four times a beat, 60 / 140 / 4 s
  // apart; then the host stops and Transport Run goes to 0.
  constexpr int64_t kPlay = 96000, kFrames = 120000;
  Instance in("bpmclock", 48000, 512, kFrames);
  ASSERT_TRUE(in.ok());
  in.setTransport(140.0, 1.0, 2, 0.0);
  for (int64_t at = 0; at < kPlay; at += 512) in.run(at, static_cast<uint32_t>(std::min<int64_t>(512, kPlay - at)));
  in.setTransport(140.0, 0.0, 3, 0.0);
  for (int64_t at = kPlay; at < kFrames; at += 512)
    in.run(at, static_cast<uint32_t>(std::min<int64_t>(512, kFrames - at)));
  const auto& tempo = in.signal(in.port("tempo_out"));
  const auto& run = in.signal(in.port("transport_run"));
  const auto& pulses = in.signal(in.port("pulse_out"));
  EXPECT_FLOAT_EQ(tempo[kPlay / 2], 14.0f);
  EXPECT_GT(run[kPlay / 2], 0.0f);
  EXPECT_EQ(run[kFrames - 1], 0.0f);
  std::vector<int64_t> rises;
  for (int64_t k = 1; k < kPlay; ++k)
    if (pulses[static_cast<size_t>(k)] > pulses[static_cast<size_t>(k - 1)]) rises.push_back(k);
  ASSERT_GE(rises.size(), 16u);
  const double spacing = 48000.0 * 60.0 / 140.0 / 4.0;
  for (size_t i = 2; i < rises.size(); ++i) EXPECT_NEAR(rises[i] - rises[i - 1], spacing, 1.0) << i;
}

}  // namespace
