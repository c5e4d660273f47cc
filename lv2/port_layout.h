// How a module's pins become the ports of its LV2 plug-in. The description (.ttl) and the bridge
// that runs the plug-in both take the ports from here, in this order, so the two cannot disagree:
//
//   stream input    -> audio input (one sample 1.0 = 10 V, as in the host's WAV files)
//   stream output   -> audio output
//   other settings  -> control input (a choice: an integer port listing its items)
//   a file-name pin -> no port: an LV2 parameter (atom:Path) set through patch messages and
//                      saved with the session's state
//   then            -> one atom input ("control": the host's time position, patch messages),
//                      and, where a file-name pin exists, one atom output ("notify").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/library.h"

namespace lv2bridge {

enum class PortKind { AudioIn, AudioOut, ControlIn, AtomIn, AtomOut };

struct Port {
  PortKind kind = PortKind::AudioIn;
  int32_t hostPin = -1;  // -1 for the atom ports
  std::string symbol;    // "out_high"
  std::string name;      // the pin's name as the module gives it, in UTF-8
  // Control inputs.
  bool integer = false;  // a choice: the port's value is the item's value
  float minimum = 0.0f, maximum = 0.0f, defaultValue = 0.0f;
  std::vector<host::ChoiceItem> items;
  // Audio inputs: the value an unconnected input holds (the pin's default, in stream units).
  float unconnected = 0.0f;
};

struct Layout {
  std::vector<Port> ports;
  int32_t controlPort = -1;   // the atom input
  int32_t notifyPort = -1;    // the atom output, or -1
  int32_t fileNamePin = -1;   // host pin of the file-name pin, or -1
  std::string fileNameLabel;  // its name, in UTF-8
};

Layout makeLayout(const host::ModuleLibrary& library);

// Lower case, every other character than a letter or a digit as "_": "Out High" -> "out_high".
std::string portSymbol(const std::string& pinName);

// The plug-in's URI, from the deliverable's name: "urn:kelvane-modules:rescaler".
std::string pluginUri(const std::string& deliverable);
// The URI of the plug-in's file-name parameter.
std::string fileParameterUri(const std::string& deliverable, const std::string& symbol);

}  // namespace lv2bridge
