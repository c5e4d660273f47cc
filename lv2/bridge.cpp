// The LV2 plug-ins of the collection: one plug-in per module library of the bundle, each a host of
// its own on the host core, driving its module exactly as Kelvane does.
//
//   instantiate  loads NAME.so from the bundle, makes the module and opens it at the host's sample
//                rate, with the host's maximum block length as the module's block size
//   run(n)       the host's time position and patch messages (at the start of the run), changed
//                settings (each written, then told to the module as OneShot), then one process call
//                over the n samples; a run longer than the block size is processed in block-size steps
//   cleanup      Close
//
// Stream inputs are Running while connected (an LV2 host says nothing of whether a port's signal
// changes, and a module that took a moving signal for a constant one would sleep on it); an input
// the host leaves unconnected holds the pin's default and is Stopped. Outputs come from buffers of
// the bridge's own that persist from run to run, as Kelvane's do, because a module whose output
// holds a value (the tempo clock) writes it once and relies on the host keeping it. A module that
// asked to sleep is not called until an event wakes it; its outputs hold their last value.
//
// Real time: run allocates nothing, takes no lock and touches no file itself. What a module does in
// its own calls stays its own: the wave player opens and reads its file inside them, as in Kelvane.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/instance.h"
#include "port_layout.h"

#ifndef KELVANE_LV2_MODULES
#error "KELVANE_LV2_MODULES lists the bundle's module libraries"
#endif

namespace lv2bridge {
namespace {

// The bundle's modules, in descriptor order.
const std::vector<std::string>& deliverables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    std::string list = KELVANE_LV2_MODULES, item;
    for (char c : list + ",") {
      if (c == ',') {
        if (!item.empty()) out.push_back(item);
        item.clear();
      } else {
        item += c;
      }
    }
    return out;
  }();
  return names;
}

struct Uris {
  LV2_URID atomFloat, atomInt, atomLong, atomDouble, atomObject, atomBlank, atomPath, atomUrid, atomSequence;
  LV2_URID timePosition, timeBar, timeBarBeat, timeBeat, timeBeatsPerBar, timeBeatsPerMinute, timeSpeed;
  LV2_URID patchSet, patchGet, patchProperty, patchValue;
  LV2_URID maxBlockLength, nominalBlockLength;
  LV2_URID fileParameter;

  void map(LV2_URID_Map* m, const std::string& fileUri) {
    const auto u = [m](const char* uri) { return m->map(m->handle, uri); };
    atomFloat = u(LV2_ATOM__Float);
    atomInt = u(LV2_ATOM__Int);
    atomLong = u(LV2_ATOM__Long);
    atomDouble = u(LV2_ATOM__Double);
    atomObject = u(LV2_ATOM__Object);
    atomBlank = u(LV2_ATOM__Blank);
    atomPath = u(LV2_ATOM__Path);
    atomUrid = u(LV2_ATOM__URID);
    atomSequence = u(LV2_ATOM__Sequence);
    timePosition = u(LV2_TIME__Position);
    timeBar = u(LV2_TIME__bar);
    timeBarBeat = u(LV2_TIME__barBeat);
    timeBeat = u(LV2_TIME__beat);
    timeBeatsPerBar = u(LV2_TIME__beatsPerBar);
    timeBeatsPerMinute = u(LV2_TIME__beatsPerMinute);
    timeSpeed = u(LV2_TIME__speed);
    patchSet = u(LV2_PATCH__Set);
    patchGet = u(LV2_PATCH__Get);
    patchProperty = u(LV2_PATCH__property);
    patchValue = u(LV2_PATCH__value);
    maxBlockLength = u(LV2_BUF_SIZE__maxBlockLength);
    nominalBlockLength = u(LV2_BUF_SIZE__nominalBlockLength);
    fileParameter = fileUri.empty() ? 0 : u(fileUri.c_str());
  }
};

// The URIs the bridge knows, numbered from 1, for a host without urid:map. Used at instantiate only.
struct OwnMap {
  std::vector<std::string> uris;
  LV2_URID_Map feature{this, [](LV2_URID_Map_Handle h, const char* uri) -> LV2_URID {
                         auto& uris = static_cast<OwnMap*>(h)->uris;
                         for (size_t i = 0; i < uris.size(); ++i)
                           if (uris[i] == uri) return static_cast<LV2_URID>(i + 1);
                         uris.emplace_back(uri);
                         return static_cast<LV2_URID>(uris.size());
                       }};
  OwnMap() = default;
  OwnMap(const OwnMap&) = delete;
  OwnMap& operator=(const OwnMap&) = delete;
};

// Without a maximum from the host, runs are processed in steps of this many samples.
constexpr int32_t kDefaultBlock = 4096;

class Plugin {
 public:
  Plugin(const std::string& bundle, const std::string& deliverable, double rate, const LV2_Feature* const* features);

  void connect(uint32_t port, void* data) {
    if (port < data_.size()) data_[port] = data;
  }
  void run(uint32_t frames);
  LV2_State_Status save(LV2_State_Store_Function store, LV2_State_Handle handle, const LV2_Feature* const* features);
  LV2_State_Status restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                           const LV2_Feature* const* features);

 private:
  struct Output {
    int32_t port, pin;
    float* buffer;      // the module's own, persistent
    float last = 0.0f;  // the output's last sample
  };

  void readAtoms();
  void readTimePosition(const LV2_Atom_Object* object);
  void readPatchSet(const LV2_Atom_Object* object);
  void writeFileName();
  bool setFileName(const char* path, uint32_t size);
  void step(int32_t offset, int32_t count);
  void deliverFileName();
  void deliverAudioInput(size_t port, int32_t offset);
  void deliverControl(size_t port);
  void processOutputs(int32_t offset, int32_t count);

  std::string deliverable_;
  std::shared_ptr<host::ModuleLibrary> library_;
  std::unique_ptr<host::ModuleInstance> module_;
  Layout layout_;
  std::vector<void*> data_;
  std::vector<float> applied_;    // each control's last value told to the module
  std::vector<void*> connected_;  // each audio input's buffer at its last step
  std::vector<Output> outputs_;
  // The ports (and the file name) in host pin order.
  static constexpr size_t kFileName = static_cast<size_t>(-1);
  std::vector<size_t> byPin_;
  OwnMap ownMap_;
  LV2_URID_Map* map_ = nullptr;
  Uris uris_{};
  LV2_Atom_Forge forge_{};
  double rate_;
  int32_t block_ = kDefaultBlock;
  bool started_ = false;
  bool stepped_ = false;  // a process call has been made
  int64_t clock_ = 0;
  // The transport: tempo, speed and the beat at position 0 of the next run; 120 bpm and playing
  // until the host says otherwise, as in our host's patches.
  double tempo_ = 120.0, speed_ = 1.0, beat_ = 0.0;
  TimeInfo time_{};
  // The file name: room for the longest path a module takes, made at instantiate.
  std::string fileName_;
  bool fileNameChanged_ = false;
  bool fileNameAsked_ = false;
};

Plugin::Plugin(const std::string& bundle, const std::string& deliverable, double rate,
               const LV2_Feature* const* features)
    : deliverable_(deliverable), rate_(rate) {
  const LV2_Options_Option* options = nullptr;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map_ = static_cast<LV2_URID_Map*>(features[i]->data);
    if (std::strcmp(features[i]->URI, LV2_OPTIONS__options) == 0)
      options = static_cast<const LV2_Options_Option*>(features[i]->data);
  }
  // A host that gives no map (lv2apply) sends no events either: the bridge's own map serves.
  if (map_ == nullptr) map_ = &ownMap_.feature;
  library_ = host::ModuleLibrary::load(bundle + "/" + host::pluginFileName(deliverable));
  layout_ = makeLayout(*library_);
  const std::string fileUri =
      layout_.fileNamePin >= 0 ? fileParameterUri(deliverable, portSymbol(library_->hostPin(layout_.fileNamePin)->name))
                               : std::string();
  uris_.map(map_, fileUri);
  lv2_atom_forge_init(&forge_, map_);
  for (const LV2_Options_Option* o = options; o != nullptr && o->key != 0; ++o) {
    if (o->key == uris_.maxBlockLength && o->type == uris_.atomInt) block_ = *static_cast<const int32_t*>(o->value);
  }
  block_ = std::clamp(block_, 1, 1 << 20);

  host::InstanceOptions instanceOptions;
  instanceOptions.sampleRate = static_cast<float>(rate);
  instanceOptions.blockSize = block_;
  module_ = std::make_unique<host::ModuleInstance>(library_, instanceOptions);
  module_->setLogging(false);
  module_->setTimeInfo(&time_);
  fileName_.reserve(host::ModuleInstance::kMaxFilePathBytes + 1);
  if (layout_.fileNamePin >= 0) {
    // The module's text keeps this much room, so that a new name in run allocates nothing.
    module_->setText(layout_.fileNamePin, std::string(host::ModuleInstance::kMaxFilePathBytes, ' '));
    module_->setText(layout_.fileNamePin, std::string());
  }
  time_.tempo = tempo_;
  time_.flags = TimeInfoFlag::TransportRunning;
  module_->open();

  data_.assign(layout_.ports.size(), nullptr);
  applied_.assign(layout_.ports.size(), 0.0f);
  connected_.assign(layout_.ports.size(), nullptr);
  for (int32_t pin = 0; pin < library_->hostPinCount(); ++pin) {
    if (pin == layout_.fileNamePin) byPin_.push_back(kFileName);
    for (size_t p = 0; p < layout_.ports.size(); ++p)
      if (layout_.ports[p].hostPin == pin && layout_.ports[p].kind != PortKind::AudioOut) byPin_.push_back(p);
  }
  for (size_t p = 0; p < layout_.ports.size(); ++p) {
    const Port& port = layout_.ports[p];
    if (port.kind == PortKind::AudioOut)
      outputs_.push_back({static_cast<int32_t>(p), port.hostPin, module_->buffer(port.hostPin)});
  }
}

void Plugin::readTimePosition(const LV2_Atom_Object* object) {
  const LV2_Atom *bar = nullptr, *barBeat = nullptr, *beat = nullptr, *beatsPerBar = nullptr, *bpm = nullptr,
                 *speed = nullptr;
  lv2_atom_object_get(object, uris_.timeBar, &bar, uris_.timeBarBeat, &barBeat, uris_.timeBeat, &beat,
                      uris_.timeBeatsPerBar, &beatsPerBar, uris_.timeBeatsPerMinute, &bpm, uris_.timeSpeed, &speed, 0);
  const auto value = [this](const LV2_Atom* a, double* out) {
    if (a == nullptr) return false;
    if (a->type == uris_.atomFloat) *out = reinterpret_cast<const LV2_Atom_Float*>(a)->body;
    else if (a->type == uris_.atomDouble) *out = reinterpret_cast<const LV2_Atom_Double*>(a)->body;
    else if (a->type == uris_.atomInt) *out = reinterpret_cast<const LV2_Atom_Int*>(a)->body;
    else if (a->type == uris_.atomLong) *out = static_cast<double>(reinterpret_cast<const LV2_Atom_Long*>(a)->body);
    else return false;
    return std::isfinite(*out);
  };
  double v = 0.0;
  if (value(bpm, &v) && v >= 0.0) tempo_ = v;
  if (value(speed, &v)) speed_ = v;
  double barNumber = 0.0, inBar = 0.0, perBar = 0.0;
  if (value(bar, &barNumber) && value(barBeat, &inBar) && value(beatsPerBar, &perBar)) {
    beat_ = barNumber * perBar + inBar;
  } else if (value(beat, &v)) {
    beat_ = v;
  }
}

bool Plugin::setFileName(const char* path, uint32_t size) {
  // An atom:Path body is the path and its terminating zero. A longer path than a module takes is
  // refused whole (never cut), and the old name stays.
  const size_t n = strnlen(path, size);
  if (n > host::ModuleInstance::kMaxFilePathBytes) return false;
  fileName_.assign(path, n);
  fileNameChanged_ = true;
  return true;
}

void Plugin::readPatchSet(const LV2_Atom_Object* object) {
  const LV2_Atom *property = nullptr, *value = nullptr;
  lv2_atom_object_get(object, uris_.patchProperty, &property, uris_.patchValue, &value, 0);
  if (property == nullptr || property->type != uris_.atomUrid || value == nullptr || value->type != uris_.atomPath)
    return;
  if (reinterpret_cast<const LV2_Atom_URID*>(property)->body != uris_.fileParameter || uris_.fileParameter == 0) return;
  setFileName(static_cast<const char*>(LV2_ATOM_BODY_CONST(value)), value->size);
}

void Plugin::readAtoms() {
  if (layout_.controlPort < 0) return;
  const auto* sequence = static_cast<const LV2_Atom_Sequence*>(data_[layout_.controlPort]);
  if (sequence == nullptr || sequence->atom.type != uris_.atomSequence) return;
  LV2_ATOM_SEQUENCE_FOREACH(sequence, ev) {
    if (ev->body.type != uris_.atomObject && ev->body.type != uris_.atomBlank) continue;
    const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
    if (object->body.otype == uris_.timePosition) readTimePosition(object);
    if (object->body.otype == uris_.patchSet) readPatchSet(object);
    if (object->body.otype == uris_.patchGet) fileNameAsked_ = true;
  }
}

void Plugin::writeFileName() {
  if (layout_.notifyPort < 0) return;
  auto* sequence = static_cast<LV2_Atom_Sequence*>(data_[layout_.notifyPort]);
  if (sequence == nullptr) return;
  const uint32_t capacity = sequence->atom.size;
  lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(sequence), capacity);
  LV2_Atom_Forge_Frame frame;
  lv2_atom_forge_sequence_head(&forge_, &frame, 0);
  if (fileNameAsked_ || fileNameChanged_) {
    LV2_Atom_Forge_Frame object;
    lv2_atom_forge_frame_time(&forge_, 0);
    lv2_atom_forge_object(&forge_, &object, 0, uris_.patchSet);
    lv2_atom_forge_key(&forge_, uris_.patchProperty);
    lv2_atom_forge_urid(&forge_, uris_.fileParameter);
    lv2_atom_forge_key(&forge_, uris_.patchValue);
    lv2_atom_forge_path(&forge_, fileName_.c_str(), static_cast<uint32_t>(fileName_.size()));
    lv2_atom_forge_pop(&forge_, &object);
  }
  lv2_atom_forge_pop(&forge_, &frame);
}

void Plugin::deliverFileName() {
  if (fileNameChanged_) {
    module_->setText(layout_.fileNamePin, fileName_);
    module_->sendStatus(layout_.fileNamePin, PinStatus::OneShot);
  } else if (!started_) {
    module_->sendStatus(layout_.fileNamePin, PinStatus::Stopped);
  }
}

// A connected input is Running, an unconnected one holds the pin's default and is Stopped.
void Plugin::deliverAudioInput(size_t p, int32_t offset) {
  const Port& port = layout_.ports[p];
  auto* buffer = static_cast<float*>(data_[p]);
  void* now = buffer != nullptr ? static_cast<void*>(buffer + offset) : nullptr;
  const bool wasConnected = connected_[p] != nullptr;
  // The module's member is written only when the buffer moves, and an unconnected input's own buffer
  // (which no module writes) is filled once when it becomes unconnected.
  if (started_ && now == connected_[p]) return;
  module_->connect(port.hostPin, static_cast<float*>(now));
  if (buffer == nullptr && (!started_ || wasConnected)) module_->fill(port.hostPin, port.unconnected);
  if (!started_ || wasConnected != (buffer != nullptr))
    module_->sendStatus(port.hostPin, buffer != nullptr ? PinStatus::Running : PinStatus::Stopped);
  connected_[p] = now;
}

// Every setting at the first run (Stopped, as a patch's settings), then each change (OneShot).
void Plugin::deliverControl(size_t p) {
  const Port& port = layout_.ports[p];
  const auto* value = static_cast<const float*>(data_[p]);
  float v = value != nullptr ? *value : port.defaultValue;
  if (!std::isfinite(v)) v = started_ ? applied_[p] : port.defaultValue;
  if (port.integer) v = std::nearbyint(std::clamp(v, port.minimum, port.maximum));
  if (started_ && v == applied_[p]) return;
  module_->setValue(port.hostPin, v);
  module_->sendStatus(port.hostPin, started_ ? PinStatus::OneShot : PinStatus::Stopped);
  applied_[p] = v;
}

// The module's outputs for `count` samples, into the host's buffers from `offset` on.
void Plugin::processOutputs(int32_t offset, int32_t count) {
  if (!module_->asleep()) {
    // What the module does not write holds the output's signal on, as Kelvane's buffers keep it from
    // block to block (a held value is written once): runs of any length then give the same signal.
    if (stepped_)
      for (auto& o : outputs_) std::fill(o.buffer, o.buffer + count, o.last);
    module_->process(0, count);
    for (auto& o : outputs_) o.last = o.buffer[count - 1];
    stepped_ = true;
  }
  for (auto& o : outputs_) {
    auto* out = static_cast<float*>(data_[o.port]);
    if (out == nullptr) continue;
    if (module_->asleep()) {
      std::fill(out + offset, out + offset + count, o.last);
    } else {
      std::copy(o.buffer, o.buffer + count, out + offset);
    }
  }
}

// One process call over `count` samples of the ports' buffers from `offset` on.
void Plugin::step(int32_t offset, int32_t count) {
  module_->setBlockStartClock(clock_);
  // One TimeInfo for the whole step, as Kelvane gives one per block.
  const bool playing = speed_ != 0.0;
  time_.position = beat_;
  time_.tempo = tempo_;
  time_.flags = playing ? TimeInfoFlag::TransportRunning : 0;

  // Pins in their order, as the host queues their events.
  for (size_t p : byPin_) {
    if (p == kFileName) {
      deliverFileName();
    } else if (layout_.ports[p].kind == PortKind::AudioIn) {
      deliverAudioInput(p, offset);
    } else if (layout_.ports[p].kind == PortKind::ControlIn) {
      deliverControl(p);
    }
  }
  started_ = true;
  processOutputs(offset, count);
  clock_ += count;
  beat_ += playing ? speed_ * tempo_ / 60.0 * count / rate_ : 0.0;
}

void Plugin::run(uint32_t frames) {
  readAtoms();
  for (uint32_t done = 0; done < frames;) {
    const int32_t count = static_cast<int32_t>(std::min<uint32_t>(frames - done, static_cast<uint32_t>(block_)));
    step(static_cast<int32_t>(done), count);
    if (done == 0) writeFileName();
    fileNameChanged_ = false;
    fileNameAsked_ = false;
    done += static_cast<uint32_t>(count);
  }
  if (frames == 0) writeFileName();
}

LV2_State_Status Plugin::save(LV2_State_Store_Function store, LV2_State_Handle handle,
                              const LV2_Feature* const* features) {
  if (layout_.fileNamePin < 0) return LV2_STATE_SUCCESS;
  const LV2_State_Map_Path* mapPath = nullptr;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i)
    if (std::strcmp(features[i]->URI, LV2_STATE__mapPath) == 0)
      mapPath = static_cast<const LV2_State_Map_Path*>(features[i]->data);
  const std::string& path = module_->text(layout_.fileNamePin);
  std::string stored = path;
  if (mapPath != nullptr && !path.empty()) {
    if (char* abstract = mapPath->abstract_path(mapPath->handle, path.c_str())) {
      stored = abstract;
      std::free(abstract);
    }
  }
  return store(handle, uris_.fileParameter, stored.c_str(), stored.size() + 1, uris_.atomPath,
               LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

LV2_State_Status Plugin::restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                                 const LV2_Feature* const* features) {
  if (layout_.fileNamePin < 0) return LV2_STATE_SUCCESS;
  size_t size = 0;
  uint32_t type = 0, flags = 0;
  const void* value = retrieve(handle, uris_.fileParameter, &size, &type, &flags);
  if (value == nullptr) return LV2_STATE_SUCCESS;
  if (type != uris_.atomPath) return LV2_STATE_ERR_BAD_TYPE;
  std::string path(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
  const LV2_State_Map_Path* mapPath = nullptr;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i)
    if (std::strcmp(features[i]->URI, LV2_STATE__mapPath) == 0)
      mapPath = static_cast<const LV2_State_Map_Path*>(features[i]->data);
  if (mapPath != nullptr && !path.empty()) {
    if (char* absolute = mapPath->absolute_path(mapPath->handle, path.c_str())) {
      path = absolute;
      std::free(absolute);
    }
  }
  // Restored outside run; the module hears of it at the start of the next run.
  return setFileName(path.c_str(), static_cast<uint32_t>(path.size())) ? LV2_STATE_SUCCESS : LV2_STATE_ERR_UNKNOWN;
}

// ---- the C entries ----

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                       const LV2_Feature* const* features) {
  const auto& names = deliverables();
  for (const auto& name : names) {
    if (pluginUri(name) != descriptor->URI) continue;
    try {
      return new Plugin(bundle, name, rate, features);
    } catch (const std::exception&) {
      return nullptr;  // no library or no memory: the host reports a failed instantiation
    }
  }
  return nullptr;
}

void connectPort(LV2_Handle h, uint32_t port, void* data) { static_cast<Plugin*>(h)->connect(port, data); }
void activate(LV2_Handle) {}
void run(LV2_Handle h, uint32_t frames) { static_cast<Plugin*>(h)->run(frames); }
void deactivate(LV2_Handle) {}
void cleanup(LV2_Handle h) { delete static_cast<Plugin*>(h); }

LV2_State_Status saveEntry(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                           const LV2_Feature* const* features) {
  return static_cast<Plugin*>(h)->save(store, handle, features);
}
LV2_State_Status restoreEntry(LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                              const LV2_Feature* const* features) {
  return static_cast<Plugin*>(h)->restore(retrieve, handle, features);
}

const void* extensionData(const char* uri) {
  static const LV2_State_Interface state = {saveEntry, restoreEntry};
  if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
  return nullptr;
}

}  // namespace
}  // namespace lv2bridge

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  using namespace lv2bridge;
  static const std::vector<std::string> uris = [] {
    std::vector<std::string> out;
    for (const auto& name : deliverables()) out.push_back(pluginUri(name));
    return out;
  }();
  static const std::vector<LV2_Descriptor> descriptors = [] {
    std::vector<LV2_Descriptor> out;
    for (const auto& uri : uris)
      out.push_back({uri.c_str(), instantiate, connectPort, activate, run, deactivate, cleanup, extensionData});
    return out;
  }();
  return index < descriptors.size() ? &descriptors[index] : nullptr;
}
