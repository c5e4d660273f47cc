/*
 * Loads a module library at run time and turns what it answers through two exported entry points
 * into plain C++ data, next to small helpers for file names and text. ModuleLibrary::load opens
 * the library, resolves the entry points, copies the identity, then creates a short-lived probe
 * object and asks it for one pin after another. The lookup methods afterwards read only that
 * stored pin table. The platform differences of loading, symbol lookup and unloading stay in three
 * small functions, which pass the handle as a void pointer.
 */
#include "host/library.h"

#include <cstring>

#include "host/text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace host {

namespace {

// Takes the whole text or nothing: "12" parses, while "12x", an empty text and values outside 32
// bits return false and leave *out untouched.
bool parseInt(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

void* openLibrary(const std::string& path, std::string* error) {
#if defined(_WIN32)
  HMODULE h = LoadLibraryA(path.c_str());
  if (h == nullptr) *error = "LoadLibrary failed with error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(h);
#else
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. RTLD_LOCAL keeps
  // the exports of one module from satisfying symbols of another, as they use the same entry point
  // names.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    *error = e ? e : "dlopen failed";
  }
  return h;
#endif
}

void* findSymbol(void* handle, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
#else
  return dlsym(handle, name);
#endif
}

void closeLibrary(void* handle) {
#if defined(_WIN32)
  FreeLibrary(reinterpret_cast<HMODULE>(handle));
#else
  dlclose(handle);
#endif
}

std::string copyText(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

// An item without a number takes its position in the list, not the previous value plus one:
// "a,b=5,c" gives a=0, b=5, c=2. If the text after '=' is no integer, the whole item stays the
// label. A trailing comma adds an item with an empty label.
std::vector<ChoiceItem> parseChoiceList(const std::string& list) {
  std::vector<ChoiceItem> items;
  if (list.empty()) return items;
  size_t start = 0;
  int32_t position = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    ChoiceItem choice{trim(item), position};
    const size_t eq = item.find('=');
    int32_t number = 0;
    if (eq != std::string::npos && parseInt(trim(item.substr(eq + 1)), &number)) {
      choice.label = trim(item.substr(0, eq));
      choice.value = number;
    }
    items.push_back(choice);
    ++position;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

std::shared_ptr<ModuleLibrary> ModuleLibrary::load(const std::string& path) {
  std::string error;
  // Owned from the first moment, so a throw further down also unloads the library.
  std::unique_ptr<void, CloseLibrary> handle(openLibrary(path, &error));
  if (handle == nullptr) throw HostError(path + ": cannot load module library: " + error);

  std::shared_ptr<ModuleLibrary> lib(new ModuleLibrary());
  lib->path_ = path;
  lib->handle_ = std::move(handle);
  lib->getModuleProperties =
      reinterpret_cast<GetModulePropertiesEntry>(findSymbol(lib->handle_.get(), "getModuleProperties"));
  lib->makeModule = reinterpret_cast<MakeModuleEntry>(findSymbol(lib->handle_.get(), "makeModule"));
  if (lib->getModuleProperties == nullptr || lib->makeModule == nullptr)
    throw HostError(path + ": not a module library (getModuleProperties or makeModule is not exported)");

  ModuleProperties props;
  std::memset(&props, 0, sizeof props);
  if (lib->getModuleProperties(0, &props) != 1) throw HostError(path + ": getModuleProperties(0) did not answer 1");
  // The texts are copied because the pointers may lead into the library's own memory, which goes
  // away when it is unloaded.
  lib->identity_.id = copyText(props.id);
  lib->identity_.name = copyText(props.name);
  lib->identity_.about = copyText(props.about);
  lib->identity_.sdkVersion = props.sdkVersion;

  // The pin table comes from static tables: a probe object without a callback answers it.
  PluginRecord* probe = lib->makeModule(0, 1, nullptr, 0);
  if (probe == nullptr || probe->dispatcher == nullptr) throw HostError(path + ": makeModule(0, 1) returned no module");
  // The table ends at the first index answered with 0; the limit ends the loop for a module that
  // never gives that answer.
  constexpr int32_t kMaxProperties = 4096;
  for (int32_t index = 0; index < kMaxProperties; ++index) {
    PinProperties p;
    // Cleared for each index, so a field the module leaves alone reads as null or 0 and not as the
    // previous pin's value.
    std::memset(&p, 0, sizeof p);
    if (probe->dispatcher(probe, static_cast<int32_t>(DispatcherOpcode::GetPinProperties), index, 0, &p, 0.0f) == 0)
      break;
    PinInfo info;
    info.property = index;
    info.name = copyText(p.name);
    info.direction = static_cast<PinDirection>(p.direction);
    info.datatype = static_cast<PinDatatype>(p.datatype);
    // Kept apart from the text, since copyText turns both a null pointer and an empty string into
    // an empty string.
    info.hasDefault = p.defaultValue != nullptr;
    info.defaultValue = copyText(p.defaultValue);
    info.hasDatatypeText = p.datatypeText != nullptr;
    info.datatypeText = copyText(p.datatypeText);
    info.flags = p.flags;
    info.hasVariable = p.variable != nullptr;
    // Host pins are numbered without gaps, skipping properties that have NoPinObject but not
    // KeepPinObject. If only the second of three properties is skipped, the numbers are 0, -1, 1.
    const bool hostPin = (p.flags & PinFlag::NoPinObject) == 0 || (p.flags & PinFlag::KeepPinObject) != 0;
    info.hostPin = hostPin ? lib->hostPinCount_++ : -1;
    if (info.datatype == PinDatatype::Choice) info.choices = parseChoiceList(info.datatypeText);
    lib->pins_.push_back(std::move(info));
  }
  probe->dispatcher(probe, static_cast<int32_t>(DispatcherOpcode::Close), 0, 0, nullptr, 0.0f);
  return lib;
}

void ModuleLibrary::CloseLibrary::operator()(void* handle) const { closeLibrary(handle); }

// The test for number >= 0 keeps -1 from matching a property that has no host pin. The pointer
// leads into pins_ and lasts no longer than this object.
const PinInfo* ModuleLibrary::hostPin(int32_t number) const {
  for (const auto& p : pins_)
    if (p.hostPin == number && number >= 0) return &p;
  return nullptr;
}

// With duplicate names the first in property order wins; the overload with a direction tells apart
// an input and an output of the same name.
const PinInfo* ModuleLibrary::findPin(const std::string& name) const {
  for (const auto& p : pins_)
    if (p.name == name && p.hostPin >= 0) return &p;
  return nullptr;
}

const PinInfo* ModuleLibrary::findPin(const std::string& name, PinDirection direction) const {
  for (const auto& p : pins_)
    if (p.name == name && p.direction == direction && p.hostPin >= 0) return &p;
  return nullptr;
}

std::string pluginFileName(const std::string& deliverable) {
#if defined(_WIN32)
  return deliverable + ".dll";
#else
  return deliverable + ".so";
#endif
}

std::string cp1252ToUtf8(const std::string& text) {
  // 0x80..0x9F differ from Latin-1; the rest of the upper half maps one to one.
  static const uint16_t high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  out.reserve(text.size());
  // Read as unsigned char, since a signed one would make the upper half negative and miss the
  // table.
  for (unsigned char c : text) {
    uint32_t cp = c;
    if (c >= 0x80 && c < 0xA0) cp = high[c - 0x80];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Three bytes are the longest form needed, as no table entry exceeds 0xFFFD. Byte 0x80
      // becomes 0x20AC and is written as E2 82 AC.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace host
