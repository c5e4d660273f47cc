#include "port_layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>

namespace lv2bridge {

namespace {

float number(const std::string& text, float fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end != text.c_str() && std::isfinite(v) ? static_cast<float>(v) : fallback;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A setting's range. The pin table gives no range, only the unit in the pin's name: "(ms)" settings
// run from 0 to 10 s (the longest any module takes), every other setting is in volts, ±10 V.
void rangeOf(const host::PinInfo& pin, Port* port) {
  if (endsWith(pin.name, "(ms)")) {
    port->minimum = 0.0f;
    port->maximum = 10000.0f;
  } else {
    port->minimum = -10.0f;
    port->maximum = 10.0f;
  }
  port->defaultValue = std::clamp(number(pin.defaultValue, 0.0f), port->minimum, port->maximum);
}

void choiceOf(const host::PinInfo& pin, Port* port) {
  port->integer = true;
  port->items = pin.choices;
  if (port->items.empty()) port->items.push_back({"0", 0});
  int32_t lo = port->items.front().value, hi = lo;
  for (const auto& item : port->items) {
    lo = std::min(lo, item.value);
    hi = std::max(hi, item.value);
  }
  port->minimum = static_cast<float>(lo);
  port->maximum = static_cast<float>(hi);
  // The module's default is an item's value; without one, the first item.
  const float wanted = number(pin.defaultValue, static_cast<float>(port->items.front().value));
  port->defaultValue = static_cast<float>(port->items.front().value);
  for (const auto& item : port->items)
    if (static_cast<float>(item.value) == wanted) port->defaultValue = wanted;
}

}  // namespace

std::string portSymbol(const std::string& pinName) {
  std::string s;
  for (unsigned char c : pinName) s += std::isalnum(c) && c < 0x80 ? static_cast<char>(std::tolower(c)) : '_';
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) s.insert(s.begin(), '_');
  return s;
}

std::string pluginUri(const std::string& deliverable) { return "urn:kelvane-modules:" + deliverable; }

std::string fileParameterUri(const std::string& deliverable, const std::string& symbol) {
  return pluginUri(deliverable) + "#" + symbol;
}

Layout makeLayout(const host::ModuleLibrary& library) {
  Layout layout;
  std::set<std::string> taken{"control", "notify"};
  const auto unique = [&](std::string symbol, PortKind kind) {
    // Two pins of one name (the wave player's "File Pos" in and out) differ by their direction.
    if (taken.count(symbol) != 0) symbol += kind == PortKind::AudioOut ? "_out" : "_in";
    for (int n = 2; taken.count(symbol) != 0; ++n) symbol += "_" + std::to_string(n);
    taken.insert(symbol);
    return symbol;
  };
  for (int32_t h = 0; h < library.hostPinCount(); ++h) {
    const host::PinInfo* pin = library.hostPin(h);
    if (pin == nullptr) continue;
    if (pin->datatype == PinDatatype::Text) {
      if ((pin->flags & PinFlag::FileName) != 0 && layout.fileNamePin < 0) {
        layout.fileNamePin = h;
        layout.fileNameLabel = host::cp1252ToUtf8(pin->name);
      }
      continue;
    }
    Port port;
    port.hostPin = h;
    port.name = host::cp1252ToUtf8(pin->name);
    if (pin->isStream()) {
      port.kind = pin->isInput() ? PortKind::AudioIn : PortKind::AudioOut;
      // Settings are given in volts; a stream sample of 1.0 is 10 V.
      port.unconnected = static_cast<float>(0.1 * number(pin->defaultValue, 0.0f));
    } else if (pin->isInput()) {
      port.kind = PortKind::ControlIn;
      if (pin->datatype == PinDatatype::Choice) {
        choiceOf(*pin, &port);
      } else {
        rangeOf(*pin, &port);
      }
    } else {
      continue;  // an output that is no stream: no module of this boundary declares one
    }
    port.symbol = unique(portSymbol(pin->name), port.kind);
    layout.ports.push_back(std::move(port));
  }
  Port control;
  control.kind = PortKind::AtomIn;
  control.symbol = "control";
  control.name = "Control";
  layout.controlPort = static_cast<int32_t>(layout.ports.size());
  layout.ports.push_back(control);
  if (layout.fileNamePin >= 0) {
    Port notify;
    notify.kind = PortKind::AtomOut;
    notify.symbol = "notify";
    notify.name = "Notify";
    layout.notifyPort = static_cast<int32_t>(layout.ports.size());
    layout.ports.push_back(notify);
  }
  return layout;
}

}  // namespace lv2bridge
