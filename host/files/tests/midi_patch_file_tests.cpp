// MIDI sources in patch files: what the reader refuses, with the place, and the status a MIDI
// source reports.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/patch.h"
#include "files/patch_json.h"
#include "midi/midi_input.h"

namespace {

// The status of a source is observed through a rescaler wired to it: each of the two sources
// drives its own module, and the module's Output report shows what arrived.
TEST(MidiPatchFile, AMidiSourceThatChangesReportsRunningAndOneThatDoesNotStopped) {
  host::PatchDescription d = host::parsePatchText(R"({
    "duration": 0.01,
    "sources": {"kbd": {"type": "midi", "signal": "pitch"}, "cut": {"type": "midi", "signal": "cc", "cc": 74}},
    "modules": {"a": {"library": "rescaler"}, "b": {"library": "rescaler"}},
    "wires": [["kbd", "a.Input"], ["cut", "b.Input"]]
  })",
                                                  "p.json", ".", KELVANE_PLUGIN_DIR);
  auto input = std::make_shared<host::MidiInput>();
  // 0x90 is a note-on for the first MIDI channel, here note 72 with velocity 1.
  input->add(100, {0x90, 72, 1});  // moves the pitch, not controller 74
  d.midiInput = input;
  host::Patch patch(d, true);
  patch.render(nullptr);
  // Only a report made at host clock 0 counts, so a module that turns Running later in the render
  // does not satisfy the check.
  const auto reported = [&](const char* module, int32_t status) {
    for (const auto& r : patch.instance(module).statusReports())
      if (r.pin == 1 && r.status == status && r.hostClock == 0) return true;  // pin 1: the rescaler's Output
    return false;
  };
  EXPECT_TRUE(reported("a", PinStatus::Running));
  EXPECT_FALSE(reported("b", PinStatus::Running));
}

TEST(MidiPatchFile, BadMidiSourcesNameTheirPlace) {
  // Wraps one source, always named "k", in a minimal patch and returns the error message, or ""
  // when the patch is accepted. That fixed name is why the expected places begin with /sources/k.
  // Members passed in `more` land at the top level, after "sources".
  const auto error = [](const std::string& sources, const std::string& more = "") {
    const std::string text = R"({"duration": 1, "sources": {"k": )" + sources + "}" + more + "}";
    try {
      // Parsing and building share the try block, so a refusal from either step is caught.
      host::Patch patch(host::parsePatchText(text, "p.json", ".", KELVANE_PLUGIN_DIR));
    } catch (const host::HostError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // `message` is the required start of the error. One ending in ": " pins down the exact place but
  // leaves the wording open; "p.json: at /sources/k" without the colon also accepts a deeper place
  // such as /sources/k/velocity.
  struct Case {
    std::string sources, more, message;
  } cases[] = {
      {R"({"type": "midi", "signal": "note"})", "",
       R"(p.json: at /sources/k/signal: unknown MIDI signal "note" (signals: "pitch", "gate", "velocity", "cc", "retrigger", "pressure"))"},
      {R"({"type": "midi"})", "", "p.json: at /sources/k: "},
      {R"({"type": "midi", "signal": "cc"})", "", "p.json: at /sources/k: "},
      {R"({"type": "midi", "signal": "cc", "cc": 128})", "", "p.json: at /sources/k/cc: "},
      {R"({"type": "midi", "signal": "gate", "channel": 0})", "",
       "p.json: at /sources/k/channel: the MIDI channel must be 1 to 16 (or none, for any)"},
      {R"({"type": "midi", "signal": "gate", "channel": 17})", "",
       "p.json: at /sources/k/channel: the MIDI channel must be 1 to 16 (or none, for any)"},
      {R"({"type": "midi", "signal": "gate", "channel": 1.5})", "",
       "p.json: at /sources/k/channel: the MIDI channel must be 1 to 16 (or none, for any)"},
      {R"({"type": "midi", "signal": "gate", "cc": 1})", "",
       R"(p.json: at /sources/k/cc: a controller number belongs to a "cc" signal only)"},
      {R"({"type": "midi", "signal": "gate", "bendRange": 2})", "",
       R"(p.json: at /sources/k/bendRange: a bend range belongs to a "pitch" signal only)"},
      {R"({"type": "midi", "signal": "pitch", "bendRange": -1})", "",
       "p.json: at /sources/k/bendRange: the bend range must be 0 to 96 semitones"},
      {R"({"type": "midi", "signal": "pitch", "velocity": 1})", "", "p.json: at /sources/k"},
      {R"({"type": "midi", "signal": "pitch"})", R"(, "play": [])",
       R"(p.json: at /play: "play" names at least one signal)"},
      {R"({"type": "midi", "signal": "pitch"})", R"(, "play": [1])", "p.json: at /play/0: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sources + c.more);
    const std::string message = error(c.sources, c.more);
    // rfind() with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
  }
  // The accepted counterpart of the cases above: controller 0 and channel 16 are the last valid
  // values beside a limit, and "play" names a signal that exists.
  EXPECT_EQ(error(R"({"type": "midi", "signal": "cc", "cc": 0, "channel": 16})", R"(, "play": ["k"])"), "");
}

}  // namespace
