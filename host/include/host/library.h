// Loading a module library and reading what it declares: identity and pin table. Works on any
// library of this host boundary (dlopen on Linux, LoadLibraryA on Windows).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host_error.h"
#include "modulekit/host_interface.h"

namespace host {

struct ChoiceItem {
  std::string label;  // what a user sees, blanks around it removed
  int32_t value;      // what the host writes into the member
};

// A comma list: an item "label=number" has that number as its value, any other item its position.
std::vector<ChoiceItem> parseChoiceList(const std::string& list);

struct PinInfo {
  int32_t property = 0;  // property index in getPinProperties
  int32_t hostPin = -1;  // host pin number; -1 for a property that is no host pin (NoPinObject)
  std::string name;
  PinDirection direction = PinDirection::In;
  PinDatatype datatype = PinDatatype::Stream;
  bool hasDefault = false;
  std::string defaultValue;
  bool hasDatatypeText = false;
  std::string datatypeText;
  int32_t flags = 0;
  bool hasVariable = false;
  std::vector<ChoiceItem> choices;  // Choice pins: the parsed datatypeText

  bool isInput() const { return direction != PinDirection::Out; }
  bool isStream() const { return datatype == PinDatatype::Stream; }
};

struct ModuleIdentityInfo {
  std::string id, name, about;  // as the module gives them (code page 1252 bytes)
  int32_t sdkVersion = 0;
};

class ModuleLibrary {
 public:
  // Loads the library at `path`, reads its identity and pin table. Throws HostError naming the file.
  static std::shared_ptr<ModuleLibrary> load(const std::string& path);
  ~ModuleLibrary() = default;
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  const std::string& path() const { return path_; }
  const ModuleIdentityInfo& identity() const { return identity_; }
  // Every declared property in index order, with the host pin numbers the kit will assign.
  const std::vector<PinInfo>& pins() const { return pins_; }
  // Number of host pins (properties that get a Pin object).
  int32_t hostPinCount() const { return hostPinCount_; }
  // The pin with this host number; null if none.
  const PinInfo* hostPin(int32_t number) const;
  // The first pin with this name (and direction, when given). Null if none.
  const PinInfo* findPin(const std::string& name) const;
  const PinInfo* findPin(const std::string& name, PinDirection direction) const;

  GetModulePropertiesEntry getModuleProperties = nullptr;
  MakeModuleEntry makeModule = nullptr;

 private:
  struct CloseLibrary {
    void operator()(void* handle) const;
  };
  ModuleLibrary() = default;
  std::string path_;
  std::unique_ptr<void, CloseLibrary> handle_;
  ModuleIdentityInfo identity_;
  std::vector<PinInfo> pins_;
  int32_t hostPinCount_ = 0;
};

// "rescaler" -> "rescaler.so" (Linux) or "rescaler.dll" (Windows).
std::string pluginFileName(const std::string& deliverable);

// Code page 1252 bytes to UTF-8, for terminals.
std::string cp1252ToUtf8(const std::string& text);

}  // namespace host
