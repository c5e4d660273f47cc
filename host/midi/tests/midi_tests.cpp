// Standard MIDI Files and MIDI signals: what a file holds at which second and what each signal is
// after each message.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "host/library.h"
#include "host/volts.h"
#include "midi/midi_file.h"
#include "midi/midi_input.h"
#include "midi/midi_signal.h"
#include "midi_test_messages.h"
#include "smf_writer.h"

namespace fs = std::filesystem;
using host::MidiMessage;
using host::MidiSignal;
using host::MidiSourceSettings;
using namespace miditest;

namespace {

// One event as a parsed file should hold it; a message with a single data byte is listed with
// data2 as 0.
struct Expected {
  double seconds;
  uint8_t status, data1, data2;
};

// The size check returns from this helper on a mismatch, so the loop cannot index past either
// list. The calling test carries on after it.
void expectEvents(const host::MidiFile& f, const std::vector<Expected>& expected) {
  ASSERT_EQ(f.events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_DOUBLE_EQ(f.events[i].seconds, expected[i].seconds);
    EXPECT_EQ(f.events[i].message.status, expected[i].status);
    EXPECT_EQ(f.events[i].message.data1, expected[i].data1);
    EXPECT_EQ(f.events[i].message.data2, expected[i].data2);
  }
}

// At 96 ticks a quarter, ticks 96 and 192 fall at 0.5 s and 1.0 s. The second tempo halves the
// quarter to 0.25 s, which puts tick 288 at 1.25 s. Tempo events are not among the events, and a
// note on with velocity 0 is kept as written, not turned into a note off.
TEST(MidiFile, Format0RunningStatusAndTempoChange) {
  const host::MidiFile f = parse(format0Song());
  EXPECT_EQ(f.format, 0);
  EXPECT_EQ(f.tracks, 1);
  expectEvents(
      f, {{0.0, 0x90, 60, 100}, {0.5, 0x90, 62, 80}, {1.0, 0x90, 60, 0}, {1.25, 0x80, 62, 0}, {1.25, 0xB1, 74, 64}});
  EXPECT_DOUBLE_EQ(f.seconds, 1.25);
}

TEST(MidiFile, Format1TempoTrackAppliesToEveryTrackAndTracksMergeInOrder) {
  smf::Track tempo, lead, bass;
  // The tempo changes at tick 192 in a track of its own, so the other two tracks come out right
  // only if the tempo map is shared.
  tempo.tempo(0, 500000).tempo(192, 1000000).end();  // 60 BPM from 1.0 s
  // Times are deltas: these three events are at ticks 96, 288 and 288.
  lead.event(96, {0x92, 64, 127}).event(192, {0x82, 64, 0}).event(0, {0xE2, 0x00, 0x50}).end();
  // The bass track ends 96 ticks after its last event, at tick 384, which makes it the longest
  // track.
  bass.event(0, {0x95, 36, 16}).event(288, {0x85, 36, 0}).event(0, {0xC5, 7}).end(96);
  const host::MidiFile f = parse(smf::file(1, 96, {tempo, lead, bass}));
  EXPECT_EQ(f.format, 1);
  EXPECT_EQ(f.tracks, 3);
  // Tick 288 is 1.0 s + 96 ticks at 1 s a quarter. Equal ticks: track order, then file order.
  expectEvents(f, {{0.0, 0x95, 36, 16},
                   {0.5, 0x92, 64, 127},
                   {2.0, 0x82, 64, 0},
                   {2.0, 0xE2, 0x00, 0x50},
                   {2.0, 0x85, 36, 0},
                   {2.0, 0xC5, 7, 0}});
  // The length runs to the latest End of Track, not to the last event: tick 384 is 192 ticks after
  // the tempo change, so 1.0 s + 2 quarters of 1 s.
  EXPECT_DOUBLE_EQ(f.seconds, 3.0);
}

TEST(MidiFile, SmpteDivisionIgnoresTheTempo) {
  smf::Track t;
  // The tempo is there to be ignored: if it were used, the note would not land at 0.5 s.
  t.tempo(0, 1000000).event(500, {0x90, 60, 1}).end();
  // 25 frames a second, 40 ticks a frame: 1000 ticks a second.
  const host::MidiFile f = parse(smf::file(0, static_cast<uint16_t>((256 - 25) << 8 | 40), {t}));
  // 500 ticks at 1000 ticks a second. The division's high byte is the frame rate as a negative
  // number, 256 - 25 = 231.
  expectEvents(f, {{0.5, 0x90, 60, 1}});
}

// Events that are skipped still move the time on: the delta of 48 before the SysEx continuation is
// what puts the note off at tick 96. With no tempo event a quarter lasts 0.5 s, so ticks 48 and 96
// are 0.25 s and 0.5 s.
TEST(MidiFile, SkipsWhatItDoesNotPlayAndToleratesAMissingEndOfTrack) {
  smf::Track t;
  t.event(0, {0xF0, 0x03, 0x7E, 0x01, 0xF7})             // SysEx
      .event(0, {0xFF, 0x03, 0x04, 'l', 'e', 'a', 'd'})  // track name
      .event(48, {0x90, 60, 100})
      .event(48, {0xF7, 0x01, 0x00})  // SysEx continuation
      .event(0, {0x80, 60, 0});       // no End of Track
  smf::Bytes bytes = smf::file(0, 96, {t});
  // A chunk of another kind before the track.
  const smf::Bytes other = smf::chunk("XFIH", {1, 2, 3});
  // 14 bytes are the whole header chunk, 8 of id and length and 6 of data, so the foreign chunk
  // lands exactly between the header and the track.
  bytes.insert(bytes.begin() + 14, other.begin(), other.end());
  expectEvents(parse(bytes), {{0.25, 0x90, 60, 100}, {0.5, 0x80, 60, 0}});

  // What follows End of Track in its chunk is not read.
  smf::Track ended;
  // The chunk's length covers the note after the End of Track, so only the meta event itself can
  // stop the reader.
  ended.event(0, {0x90, 60, 100}).end().event(0, {0x99, 1, 2});
  expectEvents(parse(smf::file(0, 96, {ended})), {{0.0, 0x90, 60, 100}});
}

// Each case breaks one thing and looks for the part of the message that names it. The byte numbers
// count from the start of the file, from 0: a track body starts at 14 + 8 = 22, so the 0x3C after
// a one-byte delta time is byte 23.
TEST(MidiFile, DamagedFilesNameTheTrackAndTheByte) {
  const smf::Bytes song = format0Song();
  // Puts a raw track body into an otherwise valid file. The chunk length fits the body, so the
  // error must come from the events and not from the framing.
  const auto one = [](smf::Bytes body) {
    smf::Track t;
    t.body = std::move(body);
    return smf::file(0, 96, {t});
  };
  smf::Bytes twoDeclared = song;
  // Byte 11 is the low byte of the track count: 8 bytes of chunk header, 2 of format, then the
  // count in bytes 10 and 11.
  twoDeclared[11] = 2;
  smf::Bytes format2 = song;
  // Byte 9 is the low byte of the format.
  format2[9] = 2;
  struct Case {
    const char* what;
    smf::Bytes bytes;
    const char* message;
  } cases[] = {
      {"empty", {}, "the file is empty"},
      {"not MIDI", {'R', 'I', 'F', 'F', 0, 0, 0, 4, 'W', 'A', 'V', 'E', 0, 0}, "not a Standard MIDI File"},
      {"cut inside the track", smf::Bytes(song.begin(), song.end() - 5), "track 1, byte 18: the track declares"},
      {"cut inside a chunk header", smf::Bytes(song.begin(), song.begin() + 18), "ends inside a chunk header"},
      {"fewer tracks than declared", twoDeclared, "a format 0 file holds one track, not 2"},
      {"format 2", format2, "format 2 (independent sequences) is not supported"},
      {"data byte first", one({0x00, 0x3C, 0x40}),
       "track 1, byte 23: a data byte (0x3C) where an event starts, with no running status"},
      {"running status after a meta event", one({0x00, 0x90, 60, 1, 0x00, 0xFF, 0x01, 0x00, 0x00, 62, 1}),
       "no running status"},
      {"status byte as data", one({0x00, 0x90, 60, 0x90}), "data byte of 0x80 or more"},
      {"system real-time byte", one({0x00, 0xF8}), "status byte 0xF8 does not belong"},
      {"ends inside a message", one({0x00, 0x90, 60}), "the track ends inside a 0x90 message"},
      {"ends after a delta time", one({0x00, 0x90, 60, 1, 0x81}), "ends inside a delta time"},
      {"delta time of five bytes", one({0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 1}), "longer than four bytes"},
      {"meta event past the track", one({0x00, 0xFF, 0x01, 0x09, 'a'}), "a meta event runs past the end of the track"},
      {"SysEx past the track", one({0x00, 0xF0, 0x05, 1}), "a SysEx event runs past the end of the track"},
      {"tempo of 0", one({0x00, 0xFF, 0x51, 0x03, 0, 0, 0}), "Set Tempo event of 0 microseconds"},
      {"tempo of 2 bytes", one({0x00, 0xFF, 0x51, 0x02, 1, 0}), "Set Tempo event of 2 bytes"},
      {"division 0", smf::file(1, 0, {}), "the division is 0"},
  };
  // Header that declares two tracks in format 1 and holds one.
  smf::Bytes shortFormat1 = smf::file(1, 96, {smf::Track{}.end(), smf::Track{}.end()});
  // An empty track takes 12 bytes, 8 of chunk header and 4 for a zero delta time and End of Track,
  // so this takes away exactly the second track and leaves the first one whole.
  shortFormat1.resize(shortFormat1.size() - 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only MidiFileError is caught; an exception of another type leaves the loop and fails the
    // test.
    try {
      parse(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const host::MidiFileError& e) {
      // A substring is enough here, so a case can leave out the parts of the message it is not
      // about.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Kept out of the table because the full text is compared, not a part of it.
  try {
    parse(shortFormat1);
    ADD_FAILURE() << "accepted a file with a track missing";
  } catch (const host::MidiFileError& e) {
    EXPECT_STREQ(e.what(), "the header declares 2 tracks, but the file holds 1 (is it cut short?)");
  }
}

TEST(MidiFile, ReadingAFileNamesItInTheOneMessage) {
  // The clock reading in the name keeps runs apart, so that a folder left by an earlier run is not
  // picked up.
  const fs::path dir = fs::temp_directory_path() /
                       ("midi-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const smf::Bytes song = format0Song();
  const std::string cut = (dir / "cut.mid").string();
  // 30 bytes reach 8 bytes into the track body, so the chunk declares more than the file has. The
  // stream is a temporary: it is closed at the end of the statement, before the file is read.
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(song.data()), 30);
  const std::string good = (dir / "good.mid").string();
  std::ofstream(good, std::ios::binary)
      .write(reinterpret_cast<const char*>(song.data()), static_cast<std::streamsize>(song.size()));
  // The song's two tempo events and its End of Track are not counted.
  EXPECT_EQ(host::readMidiFile(good).events.size(), 5u);
  // One path fails while its content is parsed and the other has no file at all; both errors must
  // start with the path.
  for (const std::string& path : {cut, (dir / "missing.mid").string()}) {
    try {
      host::readMidiFile(path);
      ADD_FAILURE() << path << " was read";
    } catch (const host::HostError& e) {
      // A search back from position 0 can match only at the very start, so this tests for a
      // prefix.
      EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
    }
  }
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- signals

// What is not a file of bytes is refused by its kind and size before a byte is read: a device that
// never ends, a FIFO that no one writes, a folder, a file larger than the limit (sparse here, so
// that nothing is written), and a file that ends inside its header.
TEST(MidiFile, KindAndSizeAreCheckedBeforeAnythingIsRead) {
  const fs::path dir = fs::temp_directory_path() /
                       ("midi-kind-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const std::string folder = dir.string(), huge = (dir / "huge.mid").string(), ten = (dir / "ten.mid").string();
  // Starts like a MIDI file, so that the size alone is the reason for the refusal.
  std::ofstream(huge, std::ios::binary).write("MThd", 4);
  // 2 GiB, well over the 256 MiB limit.
  fs::resize_file(huge, uint64_t{2} << 30);
  // The length is given because the text holds zero bytes. The 10 bytes are the chunk's id and
  // length and 2 of the 6 data bytes.
  std::ofstream(ten, std::ios::binary).write("MThd\0\0\0\x06\0\0", 10);
  std::vector<std::pair<std::string, std::string>> cases = {
      {folder, folder + ": is a folder"},
      {huge, huge + ": the file is larger than 256 MiB"},
      {ten, ten + ": the file is cut short inside the header (10 bytes)"},
  };
#ifndef _WIN32
  const std::string fifo = (dir / "fifo.mid").string();
  // No process opens the other end, so a plain blocking open for reading would wait forever; the
  // kind has to be found out first.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  cases.push_back({"/dev/zero", "/dev/zero: not a regular file"});
  cases.push_back({fifo, fifo + ": not a regular file"});
#endif
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    try {
      host::readMidiFile(path);
      ADD_FAILURE() << "read";
    } catch (const host::HostError& e) {
      // The whole message is compared here, path included.
      EXPECT_EQ(e.what(), message);
    }
    // At once, not after reading gigabytes (a generous bound, for a busy machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  fs::remove_all(dir);
}

// Runs each signal through a list of messages and checks the volts after every one, including
// those that must change nothing. In the first case releasing 60 leaves 64 sounding, and releasing
// 64 as well still leaves its pitch. A controller value of 64 is 64 * 10 / 127 = 640 / 127 V.
TEST(MidiSignal, EachSignalAfterEachMessage) {
  // Pitch in volts: 5 + (note - 69) / 12; note 60 = 4.25 V, 64 = 4.58333 V, 67 = 4.83333 V.
  const double n60 = 4.25, n64 = 5.0 - 5.0 / 12.0, n67 = 5.0 - 2.0 / 12.0;
  // A message and the volts expected once it has been applied.
  struct Step {
    MidiMessage message;
    double volts;
  };
  struct Case {
    const char* what;
    MidiSourceSettings settings;
    // Volts before any message: 5.0 for pitch, which is note 69, and 0.0 for the other signals in
    // the table.
    double initial;
    std::vector<Step> steps;
  } cases[] = {
      {"pitch: last note priority, back to the note held before, kept after the last release",
       signal(MidiSignal::Pitch),
       5.0,
       {{on(1, 60, 100), n60},
        {on(1, 64, 90), n64},
        {on(1, 67, 80), n67},
        {off(1, 67), n64},
        {off(1, 60), n64},
        {off(1, 64), n64},
        {on(1, 60, 1), n60}}},
      {"pitch: a note struck again while held goes to the top",
       signal(MidiSignal::Pitch),
       5.0,
       {{on(1, 60, 1), n60}, {on(1, 64, 1), n64}, {on(1, 60, 1), n60}, {off(1, 60), n64}}},
      {"pitch: bend of +-2 semitones by default, also before any note",
       signal(MidiSignal::Pitch),
       5.0,
       {{bend(1, 16383), 5.0 + 2.0 * 8191.0 / 8192.0 / 12.0},
        {bend(1, 0), 5.0 - 2.0 / 12.0},
        {on(1, 60, 1), n60 - 2.0 / 12.0},
        {bend(1, 8192), n60}}},
      {"pitch: bend range of 12 semitones",
       signal(MidiSignal::Pitch, 0, 0, 12.0),
       5.0,
       {{bend(3, 0), 4.0}, {bend(3, 12288), 5.5}}},
      {"pitch: only its channel",
       signal(MidiSignal::Pitch, 2),
       5.0,
       {{on(1, 60, 1), 5.0}, {bend(1, 0), 5.0}, {on(2, 64, 1), n64}, {on(3, 67, 1), n64}, {off(2, 64), n64}}},
      {"gate: while any note is held, on any channel",
       signal(MidiSignal::Gate),
       0.0,
       {{on(1, 60, 1), 10.0}, {on(2, 60, 1), 10.0}, {off(1, 60), 10.0}, {on(2, 60, 0), 0.0}, {off(2, 60), 0.0}}},
      {"gate: note off for a note not held changes nothing",
       signal(MidiSignal::Gate, 5),
       0.0,
       {{on(5, 60, 1), 10.0}, {off(5, 61), 10.0}, {off(4, 60), 10.0}, {off(5, 60), 0.0}}},
      {"gate: All Notes Off and All Sound Off release their channel",
       signal(MidiSignal::Gate),
       0.0,
       {{on(1, 60, 1), 10.0}, {on(1, 62, 1), 10.0}, {on(2, 62, 1), 10.0}, {cc(1, 123, 0), 10.0}, {cc(2, 120, 0), 0.0}}},
      {"velocity: of the last note on, kept through note offs",
       signal(MidiSignal::Velocity),
       0.0,
       {{on(1, 60, 127), 10.0}, {on(1, 62, 0), 10.0}, {off(1, 60), 10.0}, {on(1, 61, 1), 10.0 / 127.0}}},
      {"controller: its number only, 0..127 to 0..10 V",
       signal(MidiSignal::Controller, 0, 74),
       0.0,
       {{cc(1, 73, 100), 0.0}, {cc(1, 74, 127), 10.0}, {cc(16, 74, 64), 640.0 / 127.0}, {cc(1, 74, 0), 0.0}}},
      {"controller: only its channel",
       signal(MidiSignal::Controller, 16, 1),
       0.0,
       {{cc(15, 1, 100), 0.0}, {cc(16, 1, 100), 1000.0 / 127.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new state for each case, so that no held note or bend carries over.
    host::MidiSignalState state(c.settings);
    EXPECT_DOUBLE_EQ(state.volts(), c.initial);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Read before apply(), because the next check compares its answer with whether the volts
      // really moved.
      const double before = state.volts();
      const bool changed = state.apply(c.steps[i].message);
      EXPECT_NEAR(state.volts(), c.steps[i].volts, 1e-12) << "after message " << i;
      // This equality holds for the signals in the table. Retrigger would not fit it, as apply()
      // can answer true there while the volts stay at 0.
      EXPECT_EQ(changed, state.volts() != before) << "after message " << i;
      EXPECT_EQ(state.stream(), host::voltsToStream(state.volts()));
    }
  }
}

// Pressure: a channel's (aftertouch) without voices, a voice's own note's polyphonic pressure with
// them; and a sustained note that is struck again is held again.
TEST(MidiSignal, PressureAndSustain) {
  // Channel pressure has one data byte, so the value travels in data1; polyphonic pressure below
  // has the note in data1 and the value in data2.
  host::MidiSignalState channel(signal(MidiSignal::Pressure));
  EXPECT_TRUE(channel.apply({0xD0, 127, 0}));
  EXPECT_DOUBLE_EQ(channel.volts(), 10.0);
  MidiSourceSettings second = signal(MidiSignal::Pressure);
  second.voices = 2;
  // Voices are numbered from 1, so this is the second entry of the table.
  second.voice = 2;
  host::MidiSignalState voice(second);
  // Rotation gives note 60 to voice 1 and note 64 to voice 2, the voice that is watched.
  voice.apply(on(1, 60, 100));
  voice.apply(on(1, 64, 100));
  voice.apply({0xA0, 60, 100});  // voice 1's note
  EXPECT_DOUBLE_EQ(voice.volts(), 0.0);
  voice.apply({0xA0, 64, 127});
  EXPECT_DOUBLE_EQ(voice.volts(), 10.0);
  voice.apply({0xD0, 20, 0});  // channel pressure is not a voice's
  EXPECT_DOUBLE_EQ(voice.volts(), 10.0);

  host::MidiSignalState gate(signal(MidiSignal::Gate));
  // 64 is the lowest value that counts as pedal down; the 63 further on is the highest that counts
  // as up.
  gate.apply(cc(1, 64, 64));
  gate.apply(on(1, 60, 100));
  gate.apply(off(1, 60));
  EXPECT_DOUBLE_EQ(gate.volts(), 10.0) << "sustained";
  // The new strike replaces the sustained entry with a held one, so lifting the pedal finds
  // nothing to remove.
  gate.apply(on(1, 60, 100));
  gate.apply(cc(1, 64, 63));
  EXPECT_DOUBLE_EQ(gate.volts(), 10.0) << "struck again: held, not sustained";
  gate.apply(off(1, 60));
  EXPECT_DOUBLE_EQ(gate.volts(), 0.0);

  // With voices: a note the pedal holds, struck again, takes its own voice again, not the next.
  MidiSourceSettings first = signal(MidiSignal::Gate), next = first;
  first.voices = next.voices = 2;
  first.voice = 1;
  next.voice = 2;
  // Two states with the same voice count and the same messages, each reporting a different voice.
  host::MidiSignalState one(first), two(next);
  for (const MidiMessage& m : {cc(1, 64, 127), on(1, 60, 100), off(1, 60), on(1, 60, 100)}) {
    one.apply(m);
    two.apply(m);
  }
  EXPECT_DOUBLE_EQ(one.volts(), 10.0);
  // This is the check that decides: the pedal would keep voice 1 sounding in either case, but a
  // strike given to the next voice would open this gate.
  EXPECT_DOUBLE_EQ(two.volts(), 0.0);
}

// The channel's one rule in both its forms: what a file writes (none: any) and what the settings hold
// (0: any), so the reader and the engine cannot drift apart.
TEST(MidiSignal, TheChannelRuleTakesAFilesChannelAndTheSettingsOne) {
  // Written values with the channel expected, or none where the value is refused. NaN is included
  // because it fails every ordinary comparison.
  const struct {
    std::optional<double> written;
    std::optional<int32_t> channel;
  } cases[] = {{std::nullopt, 0},    {1.0, 1},
               {16.0, 16},           {0.0, std::nullopt},
               {17.0, std::nullopt}, {1.5, std::nullopt},
               {-1.0, std::nullopt}, {std::nan(""), std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written ? std::to_string(*c.written) : "none");
    EXPECT_EQ(host::midiChannelOf(c.written), c.channel);
  }
  // Both edges of the range with the values just outside. 0 is accepted here although a written
  // 0.0 is refused above.
  for (int32_t channel : {-1, 0, 1, 16, 17}) {
    SCOPED_TRACE(channel);
    const host::MidiSettingsProblem problem = host::midiSettingsProblem(signal(MidiSignal::Gate, channel));
    if (channel >= 0 && channel <= 16) {
      // An empty message means that the settings have no problem.
      EXPECT_EQ(problem.message, "");
    } else {
      EXPECT_EQ(problem.member, "channel");
      EXPECT_EQ(problem.message, "the MIDI channel must be 1 to 16 (or none, for any)");
    }
  }
}

}  // namespace
