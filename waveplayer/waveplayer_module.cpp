/*
 * Binds the host's pins to a PlaybackEngine and decides, block by block, which process function
 * runs. The host writes the pin members; each block gathers them into stream and mode records and
 * hands these to the engine, which does the playing. A status change on a pin reloads the file or
 * sets the direction where needed, then selects play-once, play-repeat or run-down. Run-down goes
 * on playing, but also counts idle samples and puts the module to sleep after enough of them.
 */
#include "waveplayer_module.h"

#include <iterator>

#include "modulekit/shared_table.h"

using modulekit::pinMember;
using modulekit::processEntry;

namespace {

// The values are positions in kPinTable, so both must keep the same order. Inputs have to stay
// contiguous from Gate to GateMode and outputs from OutputL to PlayLength, because the loops below
// walk those two ranges.
enum Pins : int32_t {
  Gate,
  Rewind,
  WaveFileIn,
  FilePosIn,
  StartAdj,
  EndAdj,
  Pitch,
  Direction,
  Repeat,
  UseFileLoop,
  RewindMode,
  GateMode,
  OutputL,
  OutputR,
  FilePosOut,
  PlayLength,
  PinCount
};

// Input and output "File Pos" share this one string.
const char kFilePos[] = "File Pos";

using RateTables = modulekit::SharedTable<PitchRateTable>;

const char kAbout[] =
    "QM WavePlayer2+ V1.1.3\n"
    "Plays 16-bit and 24-bit PCM WAVE files recorded at any sample rate.\n"
    "Gated start and stop, rewind, variable play position and variable pitch,\n"
    "forward and reverse play, adjustable start and end points, and repeat\n"
    "that can use the loop points stored in the file.\n"
    "\n"
    "Inputs:\n"
    "Gate - plays while not 0 (Off/On), or starts play on a rising edge (Trigger).\n"
    "Rewind - a rising edge goes back to the start (Fwd) or the end (Rev),\n"
    "  or to the File Pos position in File Pos rewind mode.\n"
    "Wave File in - the WAVE file to play.\n"
    "File Pos - play position, 0-10 volts over the whole file; a change jumps there.\n"
    "Start Adj - start of the play range, 0-10 volts over the whole file.\n"
    "End Adj - end of the play range, 0-10 volts over the whole file.\n"
    "Pitch - 1 volt/octave, 5 volts = as recorded.\n"
    "Direction - Fwd or Rev.\n"
    "Repeat - Off plays the range once, On repeats it.\n"
    "Use File Loop - On repeats between the loop points stored in the file.\n"
    "Rewind Mode - Full rewinds to the range start or end; File Pos to File Pos,\n"
    "  also at each repeat without file loop.\n"
    "Gate Mode - Off/On or Trigger.\n"
    "\n"
    "Outputs:\n"
    "Output L - left channel (a mono file feeds both).\n"
    "Output R - right channel.\n"
    "File Pos - play position, 0-10 volts over the whole file.\n"
    "Play Length (ms) - duration of the play range at the current pitch, 1 volt per millisecond.\n";

}  // namespace

MODULEKIT_DEFINE_MODULE(WavePlayerModule, 0x760C8D08u, "QM_WavePlayer2+", "quillam WavePlayer2+ module ", kAbout)

using M = WavePlayerModule;
const modulekit::PinBinding WavePlayerModule::kPinTable[] = {
    {{"Gate", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&M::gate>},
    {{"Rewind", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&M::rewind>},
    {{"Wave File in", PinDirection::In, PinDatatype::Text, nullptr, "wav", PinFlag::FileName},
     pinMember<&M::filePinText>},
    {{kFilePos, PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&M::filePosIn>},
    {{"Start Adj", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&M::startAdj>},
    {{"End Adj", PinDirection::In, PinDatatype::Stream, "10", nullptr, 0}, pinMember<&M::endAdj>},
    {{"Pitch", PinDirection::In, PinDatatype::Stream, "5", nullptr, 0}, pinMember<&M::pitch>},
    {{"Direction", PinDirection::In, PinDatatype::Choice, "0", "Fwd,Rev", 0}, pinMember<&M::direction>},
    {{"Repeat", PinDirection::In, PinDatatype::Choice, "1", "Off,On", 0}, pinMember<&M::repeat>},
    {{"Use File Loop", PinDirection::In, PinDatatype::Choice, "0", "Off,On", 0}, pinMember<&M::useFileLoop>},
    {{"Rewind Mode", PinDirection::In, PinDatatype::Choice, "0", "Full,File Pos", 0}, pinMember<&M::rewindMode>},
    {{"Gate Mode", PinDirection::In, PinDatatype::Choice, "0", "Off/On,Trigger", 0}, pinMember<&M::gateMode>},
    {{"Output L", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&M::outputL>},
    {{"Output R", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&M::outputR>},
    {{kFilePos, PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&M::filePosOut>},
    {{"Play Length (ms)", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&M::playLengthOut>},
};
// Compares the counts only; two swapped entries would still compile and bind the wrong members.
static_assert(std::size(WavePlayerModule::kPinTable) == PinCount, "one entry per pin");

WavePlayerModule::WavePlayerModule(HostCallback callback, int32_t hostHandle) : ModuleBase(callback, hostHandle) {}

WavePlayerModule::~WavePlayerModule() = default;

bool WavePlayerModule::getPinProperties(int32_t index, PinProperties* properties) {
  return modulekit::describePinFrom(kPinTable, *this, index, properties);
}

void WavePlayerModule::open() {
  setProcessFunction(processEntry<&WavePlayerModule::processPlayOnce>);
  ModuleBase::open();
  // The null test keeps a second open from acquiring the shared table again.
  if (rateTable == nullptr) rateTable = &RateTables::acquire();
  playback.prepare(static_cast<double>(getSampleRate()), getBlockSize(), rateTable);
}

// The old file is closed before the new name is known, so it stops being the source even if the
// new one cannot be opened. A host that writes nothing leaves an empty name, and the longest name
// kept is 299 characters.
void WavePlayerModule::loadWaveFile() {
  playback.closeFile();
  // The host writes an openable path for pin 2; whatever it writes, the name ends in the buffer.
  fileName[0] = '\0';
  callHost(HostOpcode::GetPinFilePath, WaveFileIn, kFileNameSize, fileName, 0.0f);
  fileName[kFileNameSize - 1] = '\0';
  playback.openFile(fileName);
}

// Built afresh for every block, so pointers the host has rewritten since the last one are picked
// up. The initializer is positional and must follow the field order of Streams.
PlaybackEngine::Streams WavePlayerModule::streams() const {
  return {gate, rewind, filePosIn, startAdj, endAdj, pitch, outputL, outputR, filePosOut, playLengthOut};
}

// Choice 1 is the second entry of the pin's list (Rev, File Pos, Trigger, On); any other value
// counts as the first. Repeat is absent because it is passed as the template argument of play.
PlaybackEngine::Modes WavePlayerModule::modes() const {
  return {direction == 1, rewindMode == 1, gateMode == 1, useFileLoop == 1};
}

void WavePlayerModule::processPlayOnce(int32_t startOffset, int32_t sampleCount) {
  // A true result from play hands the following blocks to run-down; the current block is already
  // done.
  if (playback.play<false>(streams(), modes(), startOffset, sampleCount))
    setProcessFunction(processEntry<&WavePlayerModule::processPlayRunDown>);
}

void WavePlayerModule::processPlayRepeat(int32_t startOffset, int32_t sampleCount) {
  if (playback.play<true>(streams(), modes(), startOffset, sampleCount))
    setProcessFunction(processEntry<&WavePlayerModule::processPlayRunDown>);
}

void WavePlayerModule::processPlayRunDown(int32_t startOffset, int32_t sampleCount) {
  // Run-down replaces either play function, so it has to look at Repeat itself for each block.
  if (repeat == 1) {
    processPlayRepeat(startOffset, sampleCount);
  } else {
    processPlayOnce(startOffset, sampleCount);
  }
  // With a block size of 96 the limit is 1096, so sleep comes at 1097 idle samples or more. The
  // outputs are reported as OneShot before the host is asked to sleep.
  if (playback.idleSamples() > static_cast<int64_t>(getBlockSize()) + 1000) {
    playback.clearIdle();
    for (int32_t p = OutputL; p <= PlayLength; ++p) {
      if (modulekit::Pin* pin = getPin(p)) pin->sendStatus(PinStatus::OneShot, sampleClock());
    }
    callHost(HostOpcode::Sleep);
  }
}

// A null pin gives index -1, which matches neither special case, yet the process function is still
// chosen again and the outputs are still announced.
void WavePlayerModule::onPinStatusChange(modulekit::Pin* pin) {
  const int32_t index = pin != nullptr ? pin->getIndex() : -1;
  if (index == WaveFileIn) {
    loadWaveFile();
  } else if (index == Direction) {
    playback.setDirection(direction == 1);
  }

  // Finds the highest status among all inputs, with OneShot as the floor. One Running input is
  // enough to select a plain play function; with none, run-down is used, which still plays but may
  // sleep.
  int32_t status = PinStatus::OneShot;
  for (int32_t p = Gate; p <= GateMode; ++p) {
    if (modulekit::Pin* in = getPin(p)) {
      if (in->getStatus() > status) status = in->getStatus();
    }
  }
  if (status < PinStatus::Running) {
    setProcessFunction(processEntry<&WavePlayerModule::processPlayRunDown>);
  } else if (repeat == 1) {
    setProcessFunction(processEntry<&WavePlayerModule::processPlayRepeat>);
  } else {
    setProcessFunction(processEntry<&WavePlayerModule::processPlayOnce>);
  }

  // Outputs are announced as Running even when every input is still, since the file goes on
  // producing changing samples. This also replaces the OneShot status sent before a sleep.
  for (int32_t p = OutputL; p <= PlayLength; ++p) {
    if (modulekit::Pin* out = getPin(p)) out->sendStatus(PinStatus::Running, sampleClock());
  }
}
