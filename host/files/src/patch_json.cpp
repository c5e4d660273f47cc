/*
 * Turns the text of a patch into a PatchDescription, or stops at the first problem with a
 * HostError that says where it is. The text is parsed into a JSON tree while a callback watches
 * the parser for repeated keys; a Reader then walks the tree and fills the description, and only
 * after that are the recordings read from disk. Each checking step is given a value together with
 * its JSON pointer, so the place grows as the walk goes down and any step can report it. The same
 * pointer is stored in most parts of the description as `place`. Nothing is kept between two
 * calls.
 */
#include "files/patch_json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "files/wav_file.h"

namespace host {

namespace {

using Json = nlohmann::ordered_json;

// JSON pointer of a member: "~" and "/" in the key are escaped as the pointer syntax asks.
std::string member(const std::string& parent, const std::string& key) {
  // One pass over the key, so the "~" of an escape just written is not escaped again: "a/b~c"
  // gives "a~1b~0c".
  std::string escaped;
  for (char c : key) {
    if (c == '~') escaped += "~0";
    else if (c == '/') escaped += "~1";
    else escaped += c;
  }
  return parent + "/" + escaped;
}
// Array indices count from 0, so the second wire is at "/wires/1".
std::string element(const std::string& parent, size_t index) { return parent + "/" + std::to_string(index); }

// The phrases carry their article because callers put them straight after "expected ..., found ".
const char* kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a text";
    case Json::value_t::boolean: return "true or false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "a value of an unknown kind";
  }
}

// Line and column (both from 1, the column in bytes) of `offset` in `text`.
std::string lineAndColumn(const std::string& text, size_t offset) {
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i)
    if (text[i] == '\n') ++line, lineStart = i + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// Reads the text for the parser and keeps how far it has read, so that a key the parser reports can
// be found in the text.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser copies and moves its iterators, so progress is kept outside them: all copies write
  // to the one pointer behind `reached`, which must outlive them.
  TrackingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}
  reference operator*() const { return *at_; }
  // Publishes the position just past the character consumed, which is what the search for a key's
  // quotes starts from.
  TrackingIterator& operator++() {
    *reached_ = ++at_;
    return *this;
  }
  // The returned copy stays at the old character, but the shared progress has already moved on.
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // Only the position counts; the end iterator is never advanced, it just marks where to stop.
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

// Parses JSON text (comments allowed) and refuses a key given twice in one object, which the parser
// would silently merge, naming where both are.
class DuplicateKeyCheck {
 public:
  // Both arguments are kept by reference, so they must live until parse() has returned.
  DuplicateKeyCheck(const std::string& text, const std::string& fileName) : text_(text), file_(fileName) {}

  Json parse() {
    const char* begin = text_.data();
    reached_ = begin;
    // The callback runs during parsing, while `reached_` still stands at the token being reported;
    // afterwards the positions of the keys would be lost. The last two arguments make syntax
    // errors throw and let comments be skipped.
    return Json::parse(
        TrackingIterator(begin, &reached_), TrackingIterator(begin + text_.size(), &reached_),
        [this](int, Json::parse_event_t event, Json& parsed) { return see(event, parsed); }, true, true);
  }

 private:
  // One entry for each object or array that is open at the moment, outermost first. Together the
  // entries spell the path to what is being read.
  struct Container {
    bool object;
    std::string key;                     // object: the member being read
    size_t index = 0;                    // array: the element being read
    std::map<std::string, size_t> keys;  // object: each key and where it starts in the text
  };

  // Keeps `open_` in step with the parser's nesting. It returns true for every event, so the
  // parser keeps every value and the tree is the same as without the callback.
  bool see(Json::parse_event_t event, const Json& parsed) {
    using Event = Json::parse_event_t;
    switch (event) {
      case Event::object_start: open_.push_back({true, {}, 0, {}}); break;
      case Event::array_start: open_.push_back({false, {}, 0, {}}); break;
      case Event::key: key(parsed.get<std::string>()); break;
      case Event::value: next(); break;
      case Event::object_end:
      case Event::array_end:
        // The closed container goes first, so that next() counts it as one finished element of its
        // parent. In [[1, 2], 3] the inner array ends with index 2 and is dropped, then the outer
        // index goes from 0 to 1 before the 3 is read.
        open_.pop_back();
        next();
        break;
    }
    return true;
  }

  // After an array's element.
  void next() {
    // Members of an object are told apart by their key, so only an array counts. The stack is
    // empty once the outermost value has ended.
    if (!open_.empty() && !open_.back().object) ++open_.back().index;
  }

  void key(const std::string& name) {
    // The parser has just read the key's closing quote; its opening quote is the last one before
    // that which no backslash escapes.
    size_t start = static_cast<size_t>(reached_ - text_.data()) - 1;
    // `start` begins on the closing quote and moves left. In "a\"b" the inner quote has one
    // backslash before it, an odd number, so it is part of the key and the search goes on; an even
    // number means the backslashes escape each other and the quote is real.
    while (start > 0) {
      --start;
      size_t backslashes = 0;
      while (start > backslashes && text_[start - backslashes - 1] == '\\') ++backslashes;
      if (text_[start] == '"' && backslashes % 2 == 0) break;
    }
    Container& here = open_.back();
    here.key = name;
    // emplace leaves an existing entry alone, so on a repeat `seen` still holds the first position
    // and `start` the second, and the message can give both.
    const auto [seen, added] = here.keys.emplace(name, start);
    if (added) return;
    std::string place;
    // The innermost container is left out, because its part of the path is `name` itself. A
    // repeated "x" in the second element of "wires" passes the root's key and the array's index 1,
    // which gives "/wires/1/x".
    for (size_t i = 0; i + 1 < open_.size(); ++i)
      place = open_[i].object ? member(place, open_[i].key) : element(place, open_[i].index);
    throw HostError(file_ + ": at " + member(place, name) + ": the member \"" + name + "\" is given twice, at " +
                    lineAndColumn(text_, seen->second) + " and at " + lineAndColumn(text_, start));
  }

  const std::string& text_;
  const std::string& file_;
  // Written by the iterators through its address, not by this class after parse() has set it.
  const char* reached_ = nullptr;
  std::vector<Container> open_;
};

// Checks a parsed tree and converts it. Its methods either return a checked value or throw through
// fail(), so callers need no error paths. The references it returns point into the tree and are
// valid only as long as the tree is.
class Reader {
 public:
  Reader(std::string file, std::string baseDir, std::string outDir)
      : file_(std::move(file)), baseDir_(std::move(baseDir)), outDir_(std::move(outDir)) {}

  // The root's pointer is the empty text, which would be invisible in a message, so it is shown as
  // "/".
  [[noreturn]] void fail(const std::string& place, const std::string& message) const {
    throw HostError(file_ + ": at " + (place.empty() ? "/" : place) + ": " + message);
  }

  // The object at `place`, with no member other than `allowed`.
  const Json& object(const Json& v, const std::string& place, const std::vector<std::string>& allowed) const {
    // The kind is tested before the members are walked, so a number or an array in place of an
    // object is reported as such. An unknown member is reported at its own place, with the names
    // allowed there, so a misspelt optional member is never silently ignored.
    if (!v.is_object()) fail(place, std::string("expected an object, found ") + kindOf(v));
    for (const auto& item : v.items()) {
      bool known = false;
      std::string list;
      for (const std::string& a : allowed) {
        known = known || item.key() == a;
        list += (list.empty() ? "\"" : ", \"") + a + "\"";
      }
      if (!known) fail(member(place, item.key()), "unknown member \"" + item.key() + "\" (members here: " + list + ")");
    }
    return v;
  }
  // A source's members: its type and its parameters (the names a timed change may use too).
  static std::vector<std::string> sourceMembers(PatchSource::Type type) {
    std::vector<std::string> members{"type"};
    for (std::string& name : patchSourceParameterNames(type)) members.push_back(std::move(name));
    return members;
  }
  // For objects whose keys are names chosen by the patch (sources, modules, settings), and for a
  // source whose type, and so its allowed members, is not yet known.
  const Json& objectOfAny(const Json& v, const std::string& place) const {
    if (!v.is_object()) fail(place, std::string("expected an object, found ") + kindOf(v));
    return v;
  }
  const Json& array(const Json& v, const std::string& place) const {
    if (!v.is_array()) fail(place, std::string("expected an array, found ") + kindOf(v));
    return v;
  }
  double number(const Json& v, const std::string& place) const {
    if (!v.is_number()) fail(place, std::string("expected a number, found ") + kindOf(v));
    return v.get<double>();
  }
  // Both bounds are included. The value is compared as a double before it is converted, so the
  // cast never sees a number out of range. 16 and 16.0 pass, 16.5 does not. The bounds must be
  // numbers a double holds exactly, as those used here are.
  int64_t integer(const Json& v, const std::string& place, int64_t lo, int64_t hi) const {
    const double d = number(v, place);
    if (d != std::floor(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi))
      fail(place, "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return static_cast<int64_t>(d);
  }
  std::string text(const Json& v, const std::string& place) const {
    if (!v.is_string()) fail(place, std::string("expected a text, found ") + kindOf(v));
    return v.get<std::string>();
  }
  bool boolean(const Json& v, const std::string& place) const {
    if (!v.is_boolean()) fail(place, std::string("expected true or false, found ") + kindOf(v));
    return v.get<bool>();
  }
  // A missing member has no place of its own, so the error points at the object that should hold
  // it.
  const Json& required(const Json& obj, const char* key, const std::string& place) const {
    const auto it = obj.find(key);
    if (it == obj.end()) fail(place, std::string("the member \"") + key + "\" is missing");
    return *it;
  }
  // The fallback is for an absent member only: one given as null is an error, since null is not a
  // number.
  double numberOr(const Json& obj, const char* key, const std::string& place, double fallback) const {
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : number(*it, member(place, key));
  }
  // Text is kept as text and not read as a number. No return is needed after fail(), which never
  // comes back.
  PatchValue value(const Json& v, const std::string& place) const {
    if (v.is_number()) return PatchValue::of(v.get<double>());
    if (v.is_string()) return PatchValue::of(v.get<std::string>());
    fail(place, std::string("expected a number or a text, found ") + kindOf(v));
  }
  // "module.pin" or a source name.
  std::string endpoint(const Json& v, const std::string& place) const {
    // Only emptiness is refused at this point; the text is not split at its dot.
    std::string s = text(v, place);
    if (s.empty()) fail(place, "the name is empty");
    return s;
  }

  // A MIDI source's members; their rules are the MIDI settings' own (midiChannelOf,
  // midiSettingsProblem).
  MidiSourceSettings midiSource(const Json& v, const std::string& place) const {
    object(v, place, sourceMembers(PatchSource::Type::Midi));
    MidiSourceSettings m;
    const std::string signalPlace = member(place, "signal");
    // The signal is settled first, because whether "cc" and "bendRange" may be present depends on
    // it.
    const std::string signal = text(required(v, "signal", place), signalPlace);
    static const std::pair<const char*, MidiSignal> kSignals[] = {
        {"pitch", MidiSignal::Pitch},   {"gate", MidiSignal::Gate},           {"velocity", MidiSignal::Velocity},
        {"cc", MidiSignal::Controller}, {"retrigger", MidiSignal::Retrigger}, {"pressure", MidiSignal::Pressure}};
    const auto found =
        std::find_if(std::begin(kSignals), std::end(kSignals), [&](const auto& k) { return signal == k.first; });
    if (found == std::end(kSignals))
      fail(signalPlace, "unknown MIDI signal \"" + signal +
                            "\" (signals: \"pitch\", \"gate\", \"velocity\", \"cc\", \"retrigger\", \"pressure\")");
    m.signal = found->second;
    if (v.contains("channel")) {
      const std::string channelPlace = member(place, "channel");
      // The plain number is handed over, fractions included, and an empty result means it is no
      // channel. An absent member leaves the default of MidiSourceSettings.
      const std::optional<int32_t> channel = midiChannelOf(number(v["channel"], channelPlace));
      if (!channel) fail(channelPlace, kMidiChannelRule);
      m.channel = *channel;
    }
    // "cc" is tied to its signal both ways: required with "cc", refused with any other, so a
    // controller number that would have no effect is reported.
    if (m.signal == MidiSignal::Controller)
      m.controller = static_cast<int32_t>(integer(required(v, "cc", place), member(place, "cc"), 0, 127));
    else if (v.contains("cc")) fail(member(place, "cc"), "a controller number belongs to a \"cc\" signal only");
    if (v.contains("bendRange")) {
      // Here only the pairing with the signal is checked; the size of the range is left to
      // midiSettingsProblem below.
      if (m.signal != MidiSignal::Pitch)
        fail(member(place, "bendRange"), "a bend range belongs to a \"pitch\" signal only");
      m.bendRange = number(v["bendRange"], member(place, "bendRange"));
    }
    if (v.contains("voices")) m.voices = static_cast<int32_t>(integer(v["voices"], member(place, "voices"), 1, 16));
    // Voices are counted from 0. The bound of 65535 only keeps the conversion in range; whether
    // the voice fits the number of voices is not decided on this line.
    if (v.contains("voice")) m.voice = static_cast<int32_t>(integer(v["voice"], member(place, "voice"), 0, 65535));
    else if (m.voices > 0) fail(place, "the member \"voice\" is missing (a source with \"voices\" is one of them)");
    // Runs last because it judges the settings as a whole. It names the member at fault, which is
    // added to the source's place for the message.
    const MidiSettingsProblem problem = midiSettingsProblem(m);
    if (!problem.message.empty()) fail(member(place, problem.member), problem.message);
    return m;
  }

  void source(PatchDescription& d, const std::string& name, const Json& v, const std::string& place) const {
    objectOfAny(v, place);
    // The type is read before the other members are checked, since it decides which of them are
    // allowed. A misspelt type is therefore reported as such, not as a list of unknown members.
    const std::string type = text(required(v, "type", place), member(place, "type"));
    PatchSource s;
    s.name = name;
    s.place = place;
    if (type == "sine" || type == "square" || type == "saw") {
      s.type = type == "sine"     ? PatchSource::Type::Sine
               : type == "square" ? PatchSource::Type::Square
                                  : PatchSource::Type::Saw;
      object(v, place, sourceMembers(s.type));
      // The frequency has no default; a wave that gives nothing else has amplitude 5, offset 0 and
      // phase 0.
      s.oscillator.frequency = number(required(v, "frequency", place), member(place, "frequency"));
      s.oscillator.amplitude = numberOr(v, "amplitude", place, 5.0);
      s.oscillator.offset = numberOr(v, "offset", place, 0.0);
      s.oscillator.phase = numberOr(v, "phase", place, 0.0);
    } else if (type == "noise") {
      s.type = PatchSource::Type::Noise;
      object(v, place, sourceMembers(s.type));
      s.oscillator.amplitude = numberOr(v, "amplitude", place, 5.0);
      s.oscillator.offset = numberOr(v, "offset", place, 0.0);
      // The upper bound is 2^32 - 1, so every uint32_t is a possible seed and the cast loses
      // nothing. Without the member the default of PatchSource stays.
      if (v.contains("seed"))
        s.seed = static_cast<uint32_t>(integer(v["seed"], member(place, "seed"), 0, 4294967295LL));
    } else if (type == "constant") {
      s.type = PatchSource::Type::Constant;
      object(v, place, sourceMembers(s.type));
      s.value = number(required(v, "value", place), member(place, "value"));
    } else if (type == "ramp") {
      s.type = PatchSource::Type::Ramp;
      object(v, place, sourceMembers(s.type));
      s.from = number(required(v, "from", place), member(place, "from"));
      s.to = number(required(v, "to", place), member(place, "to"));
    } else if (type == "wav") {
      // The name only: the file is read once the whole patch is parsed (loadRecordings).
      s.type = PatchSource::Type::Recording;
      object(v, place, sourceMembers(s.type));
      s.file = text(required(v, "file", place), member(place, "file"));
      // The number of channels is not known until the sound is read, so this bound is only a wide
      // one; loadRecordings compares the channel with the sound itself.
      if (v.contains("channel"))
        s.channel = static_cast<int32_t>(integer(v["channel"], member(place, "channel"), 0, 65535));
    } else if (type == "midi") {
      s.type = PatchSource::Type::Midi;
      s.midi = midiSource(v, place);
    } else {
      fail(member(place, "type"),
           "unknown source type \"" + type +
               "\" (types: \"sine\", \"square\", \"saw\", \"noise\", \"constant\", \"ramp\", \"wav\", \"midi\")");
    }
    d.sources.push_back(std::move(s));
  }

  // Sections are taken in the order below, whatever their order in the patch, so with several
  // mistakes this order decides which is reported. Inside "sources" and "modules" the patch's own
  // order is kept, because Json is the ordered kind.
  PatchDescription read(const Json& root, const std::string& pluginDir) const {
    PatchDescription d;
    d.baseDir = baseDir_;
    d.outDir = outDir_;
    d.pluginDir = pluginDir;
    // The root's place is empty, so its members come out as "/wires" and not "//wires".
    object(root, "",
           {"sampleRate", "blockSize", "duration", "transport", "sources", "modules", "wires", "changes", "outputs",
            "play"});
    d.sampleRate = numberOr(root, "sampleRate", "", 44100.0);
    // From 1 to 1048576 samples; without the member the default of PatchDescription stays.
    if (root.contains("blockSize"))
      d.blockSize = static_cast<int32_t>(integer(root["blockSize"], "/blockSize", 1, 1 << 20));
    // Besides being the one required member of the root, the duration is checked only for being a
    // number here.
    d.duration = number(required(root, "duration", ""), "/duration");
    if (root.contains("transport")) transport(d, root["transport"]);
    if (root.contains("sources"))
      for (const auto& item : objectOfAny(root["sources"], "/sources").items())
        source(d, item.key(), item.value(), member("/sources", item.key()));
    if (root.contains("modules"))
      for (const auto& item : objectOfAny(root["modules"], "/modules").items())
        d.modules.push_back(module(item.key(), item.value(), member("/modules", item.key())));
    if (root.contains("wires")) {
      const Json& wires = array(root["wires"], "/wires");
      for (size_t i = 0; i < wires.size(); ++i) d.wires.push_back(wire(wires[i], element("/wires", i)));
    }
    if (root.contains("changes")) {
      const Json& changes = array(root["changes"], "/changes");
      for (size_t i = 0; i < changes.size(); ++i) change(d, changes[i], element("/changes", i));
    }
    if (root.contains("outputs")) {
      const Json& outputs = array(root["outputs"], "/outputs");
      for (size_t i = 0; i < outputs.size(); ++i) d.outputs.push_back(output(outputs[i], element("/outputs", i)));
    }
    // What `patchhost play` sends to the device's channels.
    if (root.contains("play")) {
      const Json& play = array(root["play"], "/play");
      // Leaving "play" out is allowed, but an empty list is not.
      if (play.empty()) fail("/play", "\"play\" names at least one signal");
      for (size_t k = 0; k < play.size(); ++k) d.play.push_back(endpoint(play[k], element("/play", k)));
    }
    return d;
  }

  // Reads every recording the "wav" sources name, after the whole patch is parsed: the one step of
  // reading a patch that touches files besides the patch itself.
  void loadRecordings(PatchDescription& d) const {
    // Uses the `place` each source was given by read(), so it must run on that same description.
    // Sources of other types are passed over.
    for (PatchSource& s : d.sources) {
      if (s.type != PatchSource::Type::Recording) continue;
      const std::string filePlace = member(s.place, "file");
      const std::string path = findInputFile(s.file, baseDir_, outDir_);
      std::error_code ec;
      // With an error code the test does not throw: a path that does not exist or cannot be
      // examined counts as no regular file and gets the same message.
      if (!std::filesystem::is_regular_file(path, ec)) fail(filePlace, missingInputFile(s.file, baseDir_, outDir_));
      try {
        s.recording = readSoundFile(path);
      } catch (const HostError& e) {
        // The reader of sound files knows nothing of the patch, so its message is wrapped to add
        // the patch's name and the place of the "file" member.
        fail(filePlace, e.what());
      }
      // From here on the source holds the path that was found, not the name as written in the
      // patch.
      s.file = path;
      // Possible only now that the sound is loaded: channels count from 0, so a sound of 2
      // channels has 0 and 1.
      const std::string problem = recordingChannelProblem(s.channel, s.recording->channels, path);
      if (!problem.empty()) fail(member(s.place, "channel"), problem);
    }
  }

  void transport(PatchDescription& d, const Json& v) const {
    const Json& t = object(v, "/transport", {"tempo", "playing", "position", "changes", "follow"});
    // Must come before "playing" is read. With {"follow": "midi", "playing": true} the flag is
    // first cleared and then set again; the other way round the patch's own choice would be lost.
    if (t.contains("follow")) {
      const std::string follow = text(t["follow"], "/transport/follow");
      if (follow != "midi")
        fail("/transport/follow", "the transport follows \"midi\" (MIDI clock) or nothing, not \"" + follow + "\"");
      d.transport.followMidi = true;
      // It waits for the MIDI input's Start or Continue, unless the patch says it plays.
      d.transport.playing = false;
    }
    // The fallback is the value already in the description, so an absent member changes nothing.
    d.transport.tempo = numberOr(t, "tempo", "/transport", d.transport.tempo);
    if (t.contains("playing")) d.transport.playing = boolean(t["playing"], "/transport/playing");
    d.transport.position = numberOr(t, "position", "/transport", d.transport.position);
    if (!t.contains("changes")) return;
    const Json& changes = array(t["changes"], "/transport/changes");
    for (size_t i = 0; i < changes.size(); ++i) {
      const std::string place = element("/transport/changes", i);
      const Json& c = object(changes[i], place, {"time", "tempo", "playing", "position"});
      PatchTransportChange change;
      change.place = place;
      change.time = number(required(c, "time", place), member(place, "time"));
      if (c.contains("tempo")) change.tempo = number(c["tempo"], member(place, "tempo"));
      if (c.contains("playing")) change.playing = boolean(c["playing"], member(place, "playing"));
      if (c.contains("position")) change.position = number(c["position"], member(place, "position"));
      // A change that gives only a time would alter nothing, so it is refused.
      if (!change.tempo && !change.playing && !change.position)
        fail(place, "a transport change sets \"tempo\", \"playing\" or \"position\"");
      d.transportChanges.push_back(change);
    }
  }

  // Checks form only: the library is taken as a name, and the settings' keys are not compared with
  // any module's pins here.
  PatchModule module(const std::string& name, const Json& v, const std::string& place) const {
    const Json& m = object(v, place, {"library", "settings"});
    PatchModule module;
    module.name = name;
    module.place = place;
    module.library = text(required(m, "library", place), member(place, "library"));
    if (m.contains("settings")) {
      const std::string settingsPlace = member(place, "settings");
      for (const auto& s : objectOfAny(m["settings"], settingsPlace).items()) {
        // Each setting keeps its own pointer, such as "/modules/vcf/settings/Pitch", so that a
        // later complaint about the pin or the value can name it exactly.
        const std::string sp = member(settingsPlace, s.key());
        module.settings.push_back({s.key(), value(s.value(), sp), sp});
      }
    }
    return module;
  }

  // The message gives the length when it is the length that is wrong: ["a"] is reported as "found
  // an array of 1", a text just as "found a text". The two ends are checked in order, at the
  // wire's place plus "/0" and "/1".
  PatchWire wire(const Json& w, const std::string& place) const {
    if (!w.is_array() || w.size() != 2)
      fail(place, std::string("a wire is [\"from\", \"module.pin\"], found ") + kindOf(w) +
                      (w.is_array() ? " of " + std::to_string(w.size()) : ""));
    return {endpoint(w[0], element(place, 0)), endpoint(w[1], element(place, 1)), place};
  }

  // A module's setting ("module", "pin") or a source's parameter ("source", "parameter").
  void change(PatchDescription& d, const Json& v, const std::string& place) const {
    // The presence of "source" picks the form. Anything else, even a value that is no object,
    // falls through to the module form and is reported by its checks.
    if (v.is_object() && v.contains("source")) {
      // Tested before the list of allowed members, which would call "module" merely unknown and
      // not explain the choice.
      if (v.contains("module"))
        fail(place, "a change names a \"module\" (with a \"pin\") or a \"source\" (with a \"parameter\"), not both");
      const Json& c = object(v, place, {"time", "source", "parameter", "value"});
      PatchSourceChange change;
      change.place = place;
      change.time = number(required(c, "time", place), member(place, "time"));
      change.source = text(required(c, "source", place), member(place, "source"));
      change.parameter = text(required(c, "parameter", place), member(place, "parameter"));
      // A source's parameter takes a number only, whereas a module's pin below may also be given a
      // text.
      change.value = number(required(c, "value", place), member(place, "value"));
      // The two forms go to separate lists, so their order relative to each other survives only in
      // `place`, which keeps the index in the patch's one "changes" array.
      d.sourceChanges.push_back(change);
      return;
    }
    const Json& c = object(v, place, {"time", "module", "pin", "value"});
    PatchChange change;
    change.place = place;
    change.time = number(required(c, "time", place), member(place, "time"));
    change.module = text(required(c, "module", place), member(place, "module"));
    change.pin = text(required(c, "pin", place), member(place, "pin"));
    change.value = value(required(c, "value", place), member(place, "value"));
    d.changes.push_back(change);
  }

  PatchOutput output(const Json& v, const std::string& place) const {
    const Json& o = object(v, place, {"file", "signal", "signals", "format"});
    PatchOutput output;
    output.place = place;
    output.file = text(required(o, "file", place), member(place, "file"));
    if (output.file.empty()) fail(member(place, "file"), "the file name is empty");
    // Without a format the output keeps the default of PatchOutput.
    if (o.contains("format")) {
      const std::string formatPlace = member(place, "format");
      const std::string format = text(o["format"], formatPlace);
      if (format == "float") output.format = OutputFormat::Float32;
      else if (format == "pcm16") output.format = OutputFormat::Pcm16;
      else if (format == "pcm24") output.format = OutputFormat::Pcm24;
      else fail(formatPlace, "unknown format \"" + format + "\" (formats: \"float\", \"pcm16\", \"pcm24\")");
    }
    // The two tests are equal when both members are present and when neither is, so one comparison
    // refuses both cases.
    if (o.contains("signal") == o.contains("signals")) fail(place, "an output has either \"signal\" or \"signals\"");
    if (o.contains("signal")) {
      // A single "signal" becomes a list of one, so users of the description have one form to
      // handle.
      output.signals.push_back(endpoint(o["signal"], member(place, "signal")));
      return output;
    }
    const Json& signals = array(o["signals"], member(place, "signals"));
    if (signals.empty()) fail(member(place, "signals"), "an output records at least one signal");
    for (size_t k = 0; k < signals.size(); ++k)
      output.signals.push_back(endpoint(signals[k], element(member(place, "signals"), k)));
    return output;
  }

 private:
  // Names the patch in messages only; it is never opened from here.
  std::string file_;
  std::string baseDir_, outDir_;
};

}  // namespace

PatchDescription parsePatchText(const std::string& text, const std::string& fileName, const std::string& baseDir,
                                const std::string& pluginDir, const std::string& outDir) {
  Json root;
  // Only the library's own exceptions are translated. The HostError for a repeated key passes
  // through the parser and out of here with its message unchanged.
  try {
    // Comments are allowed, so a patch can explain itself.
    root = DuplicateKeyCheck(text, fileName).parse();
  } catch (const Json::exception& e) {  // a syntax error, or a number too large for a double
    std::string what = e.what();
    const auto bracket = what.find("] ");
    if (bracket != std::string::npos) what = what.substr(bracket + 2);
    throw HostError(fileName + ": invalid JSON: " + what);
  }
  const Reader reader(fileName, baseDir, outDir);
  PatchDescription d = reader.read(root, pluginDir);
  // Comes last, so a mistake in the patch's form is reported before any sound, which may be large,
  // is read.
  reader.loadRecordings(d);
  return d;
}

PatchDescription readPatchFile(const std::string& path, const std::string& pluginDir, const std::string& outDir) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw HostError(path + ": no such patch file");
  // Binary mode hands over the bytes as they are, so the offsets used for lines and columns match
  // the file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // An empty file inserts nothing, which marks `text` as failed but not `in`; the empty text then
  // goes to the parser, which reports it as invalid JSON.
  text << in.rdbuf();
  if (!in) throw HostError(path + ": cannot read the patch file: " + std::strerror(errno));
  // Made absolute before the parent is taken: a bare "a.json" has an empty parent, while
  // "/work/a.json" gives "/work".
  const std::string base = std::filesystem::absolute(std::filesystem::path(path), ec).parent_path().string();
  // Messages show the path as the caller wrote it. An empty `outDir` is passed on empty and does
  // not go through absolutePath.
  return parsePatchText(text.str(), path, base, pluginDir, outDir.empty() ? std::string() : absolutePath(outDir, "."));
}

}  // namespace host
