// The checks that run in a child process: the boundary calls made directly on the library, and the
// driving checks through host::ModuleInstance with every call watched (driver.h).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "driver.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

namespace validator {

namespace {

// ---------------------------------------------------------------- the library, loaded directly

class RawLibrary {
 public:
  // A failed load leaves handle_ null and fills error_. A library that loads but lacks an entry
  // leaves that pointer null with error_ empty, so callers test both loaded() and the pointers.
  explicit RawLibrary(const std::string& path) {
#if defined(_WIN32)
    // Without this a missing dependency could raise a message box and leave the child waiting for
    // a click. The mode belongs to the whole process, so the old one is put back.
    UINT old = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
    SetErrorMode(old);
    if (handle_ == nullptr) error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
#else
    // RTLD_NOW resolves the symbols at load, so a missing one fails here with a message and not in
    // the middle of a later call. RTLD_LOCAL keeps the module's symbols out of the lookup of
    // libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* e = dlerror();
      error_ = e ? e : "dlopen failed";
    }
#endif
    if (handle_ == nullptr) return;
    getModuleProperties = reinterpret_cast<GetModulePropertiesEntry>(symbol("getModuleProperties"));
    makeModule = reinterpret_cast<MakeModuleEntry>(symbol("makeModule"));
  }
  // Drops this object's hold on the library. Entry pointers, and texts that lie in its image, must
  // not be used after this; checkText copies what it hands on.
  ~RawLibrary() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
  }
  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  GetModulePropertiesEntry getModuleProperties = nullptr;
  MakeModuleEntry makeModule = nullptr;

 private:
  void* symbol(const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
  }
  void* handle_ = nullptr;
  std::string error_;
};

// Where a text handed over by the module lies: inside the library's own image (static data, as the
// boundary asks) or elsewhere, and whether a terminating zero follows within readable memory.
struct TextPlace {
  bool inImage = false;
  bool terminated = false;
  // Meaningful only when `terminated` is true.
  size_t length = 0;
};

#if defined(_WIN32)
// Walks the memory region by region and asks about each one before reading it, so a text that runs
// into unmapped memory ends as not terminated and does not crash the check.
TextPlace placeText(const char* text, const void* anchor) {
  TextPlace t;
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCSTR>(anchor), &module);
  const char* p = text;
  while (true) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(p, &mbi, sizeof mbi) == 0 || mbi.State != MEM_COMMIT) return t;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    // Touching a guard page raises an exception, so such a page counts as unreadable.
    if ((mbi.Protect & readable) == 0 || (mbi.Protect & PAGE_GUARD) != 0) return t;
    // Decided by the text's first byte alone. The allocation base of a loaded image equals its
    // module handle, so equal values mean the text lies in the anchor's library.
    if (p == text) t.inImage = mbi.AllocationBase == reinterpret_cast<void*>(module);
    // A region at 0x10000 of size 0x1000 ends at 0x11000. If no zero was found by then, the outer
    // loop asks about the region that starts there.
    const char* end = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
    for (; p < end; ++p)
      if (*p == '\0') {
        t.terminated = true;
        t.length = static_cast<size_t>(p - text);
        return t;
      }
  }
}
#else
// Carries the question into the dl_iterate_phdr callback and the answer out of it, through the
// callback's single data pointer.
struct Segments {
  const void* anchor;
  uintptr_t textAddress;
  bool anchorFound = false;
  uintptr_t segmentEnd = 0;  // end of the segment holding the text, if it is in the anchor's object
};

// Runs once per loaded object until it returns non-zero. It looks at all loadable segments,
// because the anchor (code) and the text (constant data) usually lie in different segments of one
// object.
int findSegments(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<Segments*>(data);
  bool hasAnchor = false;
  uintptr_t end = 0;
  const auto anchor = reinterpret_cast<uintptr_t>(s->anchor);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Segment addresses are relative to where the object was loaded: a base of 0x10000, p_vaddr
    // 0x2000 and p_memsz 0x500 give the range 0x12000 up to, but not including, 0x12500.
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
    if (anchor >= lo && anchor < hi) hasAnchor = true;
    if (s->textAddress >= lo && s->textAddress < hi && (ph.p_flags & PF_R) != 0) end = hi;
  }
  // An object without the anchor is passed over even if it holds the text, so a text in some other
  // library does not count as static data of this one.
  if (!hasAnchor) return 0;
  s->anchorFound = true;
  // Stays 0 when the text is not in a readable segment of the anchor's object; placeText takes
  // that as "elsewhere".
  s->segmentEnd = end;
  return 1;
}

TextPlace placeText(const char* text, const void* anchor) {
  TextPlace t;
  Segments s{anchor, reinterpret_cast<uintptr_t>(text)};
  dl_iterate_phdr(&findSegments, &s);
  if (s.segmentEnd != 0) {
    t.inImage = true;
    const char* end = reinterpret_cast<const char*>(s.segmentEnd);
    // Bounded by the segment's end, so a text with no zero is reported and the scan does not run
    // into whatever is mapped behind it.
    for (const char* p = text; p < end; ++p)
      if (*p == '\0') {
        t.terminated = true;
        t.length = static_cast<size_t>(p - text);
        return t;
      }
    return t;
  }
  // Not static: look for the end within 1 MiB (a crash here is reported as the check's crash).
  const size_t n = strnlen(text, 1u << 20);
  // strnlen answers the limit itself when it finds no zero, so only a smaller result means the
  // text ended.
  t.terminated = n < (1u << 20);
  t.length = n;
  return t;
}
#endif

// Checks one text the module handed over. Returns the text when it is usable.
bool checkText(Check& c, const char* what, const char* text, const void* anchor, bool mayBeEmpty, int32_t pin,
               std::string* out) {
  // Null always fails here. Callers for which a text is optional, such as a pin's default, test
  // for null before calling.
  if (text == nullptr) {
    c.fail("text", pin, -1, std::string(what) + " is null");
    return false;
  }
  const TextPlace place = placeText(text, anchor);
  if (!place.terminated) {
    c.fail("text", pin, -1, std::string(what) + " has no terminating zero inside the library's image");
    return false;
  }
  // Only a warning: the text can still be read and is used.
  if (!place.inImage) c.warn("text-place", pin, -1, std::string(what) + " does not lie in the library's static data");
  out->assign(text, place.length);
  // An empty text is reported, yet the answer is still true. Callers that need a name look at
  // `out` as well.
  if (!mayBeEmpty && out->empty()) c.fail("text", pin, -1, std::string(what) + " is empty");
  return true;
}

// Stands in where makeModule should get a callback but no host is running; it answers 0 to every
// request.
intptr_t MK_CALL nullHost(PluginRecord*, int32_t, int32_t, int32_t, void*, float) { return 0; }

// ---------------------------------------------------------------- identity

std::string checkIdentity(Check& c, const std::string& path) {
  // Progress is written ahead of each step into the library, so that a crash or hang is reported
  // with the step it happened in.
  c.reporter().progress(-1, "", -1, "loading the library");
  RawLibrary lib(path);
  if (!lib.loaded()) {
    c.fail("load", -1, -1, "cannot load the library: " + lib.error());
    return {};
  }
  if (lib.getModuleProperties == nullptr || lib.makeModule == nullptr) {
    c.fail("load", -1, -1, "getModuleProperties or makeModule cannot be found");
    return {};
  }
  // Any address inside the library would do; the entry function is one that is sure to lie in its
  // image.
  const void* anchor = reinterpret_cast<const void*>(lib.getModuleProperties);
  ModuleProperties props;
  // A fill pattern rather than zeros: fields the module leaves alone keep it, and the comparison
  // with `sentinel` shows which were written, even if zero was written.
  std::memset(&props, 0xCD, sizeof props);
  const ModuleProperties sentinel = props;
  c.reporter().progress(-1, "", -1, "getModuleProperties(0)");
  const int32_t answer = lib.getModuleProperties(0, &props);
  if (answer != 1) c.fail("identity", -1, -1, "getModuleProperties(0) answered " + std::to_string(answer) + ", not 1");
  std::string id, name, about;
  checkText(c, "the id", props.id, anchor, false, -1, &id);
  checkText(c, "the name", props.name, anchor, false, -1, &name);
  checkText(c, "the about text", props.about, anchor, true, -1, &about);
  if (props.sdkVersion != 2230 && props.sdkVersion != 2100)
    c.fail("identity", -1, -1, "sdkVersion is " + std::to_string(props.sdkVersion) + ", neither 2230 nor 2100");
  if (std::memcmp(&props.reserved0, &sentinel.reserved0, sizeof props.reserved0) != 0 ||
      std::memcmp(&props.reserved1, &sentinel.reserved1, sizeof props.reserved1) != 0)
    c.warn("identity", -1, -1, "getModuleProperties wrote the reserved fields at +12/+16");

  // The addresses are compared, not the characters. A static text keeps its address, while one
  // built anew for each call would normally show up here.
  ModuleProperties again;
  std::memset(&again, 0, sizeof again);
  lib.getModuleProperties(0, &again);
  if (again.id != props.id || again.name != props.name || again.about != props.about)
    c.fail("identity", -1, -1, "a second getModuleProperties(0) handed over other texts: identity texts must be static");

  // Starts from the pattern again, so whatever the call for index 1 writes stands out. It must
  // answer 0 and still fill in sdkVersion.
  ModuleProperties other = sentinel;
  c.reporter().progress(-1, "", -1, "getModuleProperties(1)");
  const int32_t answer1 = lib.getModuleProperties(1, &other);
  if (answer1 != 0) c.fail("identity", -1, -1, "getModuleProperties(1) answered " + std::to_string(answer1) + ", not 0");
  if (other.sdkVersion != props.sdkVersion)
    c.fail("identity", -1, -1, "getModuleProperties(1) wrote sdkVersion " + std::to_string(other.sdkVersion) +
                                   " (index 0 writes " + std::to_string(props.sdkVersion) + ")");
  // Covers the bytes ahead of sdkVersion; those behind it are not compared.
  if (std::memcmp(&other, &sentinel, offsetof(ModuleProperties, sdkVersion)) != 0)
    c.fail("identity", -1, -1, "getModuleProperties(1) wrote more than sdkVersion");

  // Each pair departs from the one valid call (0, 1) in a single argument: index 1 and -1 with the
  // right kind, then kinds 2 and 0 with the right index.
  const struct {
    int32_t index, kind;
  } refused[] = {{1, 1}, {0, 2}, {0, 0}, {-1, 1}};
  for (const auto& r : refused) {
    c.reporter().progress(-1, "", -1, "makeModule(" + std::to_string(r.index) + ", " + std::to_string(r.kind) + ")");
    PluginRecord* rec = lib.makeModule(r.index, r.kind, &nullHost, 1);
    if (rec != nullptr) {
      c.fail("identity", -1, -1,
             "makeModule(" + std::to_string(r.index) + ", " + std::to_string(r.kind) + ") made a module; only (0, 1) may");
      c.reporter().progress(-1, "", -1, "Close of the module makeModule should have refused");
      // A module made against expectation is still closed, before the library is unloaded at the
      // end of the check.
      if (rec->dispatcher) rec->dispatcher(rec, static_cast<int32_t>(DispatcherOpcode::Close), 0, 0, nullptr, 0.0f);
    }
  }
  return "id \"" + host::cp1252ToUtf8(id) + "\", name \"" + host::cp1252ToUtf8(name) + "\", sdkVersion " +
         std::to_string(props.sdkVersion) + "; texts terminated in static data; other indexes and kinds refused";
}

// ---------------------------------------------------------------- pin table

bool parseWhole(const std::string& text, bool integer, double* value) {
  const char* s = text.c_str();
  char* end = nullptr;
  // Integers are read in base 10, so "0x10" stops at the x and is rejected below. strtod also
  // accepts "nan" and "inf", which is why callers add an isfinite test.
  const double v = integer ? static_cast<double>(std::strtol(s, &end, 10)) : std::strtod(s, &end);
  // Nothing was read, as with an empty text or "abc". `value` is written only on success.
  if (end == s) return false;
  while (*end == ' ') ++end;
  // Trailing spaces are allowed, anything else is not: "12 " passes, "12a" fails, and so does
  // "1.5" when an integer is asked for.
  if (*end != '\0') return false;
  *value = v;
  return true;
}

// Strips spaces and tabs at both ends and keeps those inside: "  a b " becomes "a b". A text of
// blanks alone becomes empty.
std::string trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const auto b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::string checkPinTable(Check& c, const std::string& path) {
  c.reporter().progress(-1, "", -1, "loading the library");
  RawLibrary lib(path);
  if (!lib.loaded() || lib.makeModule == nullptr) {
    c.fail("load", -1, -1, "cannot load the library: " + lib.error());
    return {};
  }
  c.reporter().progress(-1, "", -1, "makeModule(0, 1)");
  // No callback and handle 0: the module must describe its pins without asking a host, and before
  // it is opened.
  PluginRecord* rec = lib.makeModule(0, 1, nullptr, 0);
  if (rec == nullptr || rec->dispatcher == nullptr) {
    c.fail("pins", -1, -1, "makeModule(0, 1) made no module with a dispatcher");
    return {};
  }
  const void* anchor = reinterpret_cast<const void*>(lib.makeModule);
  // Clears the record before each query, so that a field the module does not write reads as 0 in
  // both answers and cannot look like a change.
  const auto query = [&](int32_t index, PinProperties* p) {
    std::memset(p, 0, sizeof *p);
    return rec->dispatcher(rec, static_cast<int32_t>(DispatcherOpcode::GetPinProperties), index, 0, p, 0.0f);
  };
  PinProperties p;
  if (query(-1, &p) != 0) c.fail("pin-answers", -1, -1, "GetPinProperties(-1) answered a property");
  // An upper bound, so a module that answers every index ends in a finding and not in an endless
  // loop.
  constexpr int32_t kMax = 4096;
  std::vector<PinProperties> table;
  for (int32_t i = 0; i < kMax; ++i) {
    c.reporter().progress(i, "", -1, "GetPinProperties(" + std::to_string(i) + ")");
    const intptr_t answer = query(i, &p);
    // The first 0 marks the end of the table, so the indexes before it are the module's
    // properties, without gaps.
    if (answer == 0) break;
    if (answer != 1) c.warn("pin-answers", i, -1, "GetPinProperties answered " + std::to_string(answer) + ", not 1");
    table.push_back(p);
  }
  if (table.size() == static_cast<size_t>(kMax)) c.fail("pin-answers", -1, -1, "GetPinProperties never answers 0");
  const int32_t count = static_cast<int32_t>(table.size());
  std::map<std::string, int32_t> names;
  int32_t streams = 0, settingsCount = 0;
  for (int32_t i = 0; i < count; ++i) {
    const PinProperties& q = table[static_cast<size_t>(i)];
    PinProperties second;
    c.reporter().progress(i, "", -1, "GetPinProperties(" + std::to_string(i) + "), asked again");
    query(i, &second);
    // Compares addresses along with values: the same text handed over from a different place
    // counts as a different answer.
    if (std::memcmp(&second, &q, sizeof q) != 0)
      c.fail("pin-answers", i, -1, "property " + std::to_string(i) + " answers differently to a second query");
    std::string name, def, text;
    const std::string label = "property " + std::to_string(i);
    checkText(c, (label + " name").c_str(), q.name, anchor, false, i, &name);
    const std::string who = label + (name.empty() ? "" : " \"" + host::cp1252ToUtf8(name) + "\"");
    // A null default is allowed and simply means there is none. An empty one sets hasDef, and each
    // datatype below decides whether it is acceptable.
    const bool hasDef = q.defaultValue != nullptr && checkText(c, (who + " default").c_str(), q.defaultValue, anchor, true, i, &def);
    const bool hasText =
        q.datatypeText != nullptr && checkText(c, (who + " datatype text").c_str(), q.datatypeText, anchor, true, i, &text);
    const bool knownDirection = q.direction == 0 || q.direction == 1 || q.direction == 3;
    if (!knownDirection) c.fail("pin-direction", i, -1, who + ": unknown direction " + std::to_string(q.direction));
    const auto type = static_cast<PinDatatype>(q.datatype);
    const bool knownType = q.datatype == 0 || q.datatype == 1 || q.datatype == 4 || q.datatype == 5 ||
                           q.datatype == 6 || q.datatype == 8;
    if (!knownType) c.fail("pin-datatype", i, -1, who + ": unknown datatype " + std::to_string(q.datatype));
    const int32_t known =
        PinFlag::AutoDuplicate | PinFlag::FileName | PinFlag::NoPinObject | PinFlag::KeepPinObject;
    // Masking with ~known leaves just the bits outside the four known flags, and the message shows
    // only those.
    if ((q.flags & ~known) != 0) c.warn("pin-flags", i, -1, who + ": unknown flags " + std::to_string(q.flags & ~known));
    if ((q.flags & PinFlag::AutoDuplicate) != 0 && i != count - 1)
      c.fail("pin-flags", i, -1, who + ": AutoDuplicate on a property that is not the last");
    if ((q.flags & PinFlag::FileName) != 0 && type != PinDatatype::Text)
      c.fail("pin-flags", i, -1, who + ": FileName on a pin that is not Text");
    if (q.direction == 1 && knownType && type != PinDatatype::Stream)
      c.warn("pin-direction", i, -1, who + ": an output that is not a stream");
    if (!name.empty() && knownDirection) {
      // The direction is part of the key, so "0:Signal" and "1:Signal" do not clash: an input and
      // an output may share a name.
      const std::string key = std::to_string(q.direction) + ":" + name;
      if (names.count(key) != 0) c.warn("pin-name", i, -1, who + ": same name and direction as property " + std::to_string(names[key]));
      names[key] = i;
    }
    // The rules for defaults and lists depend on the datatype, so an unknown one ends here; its
    // failure is already reported.
    if (!knownType) continue;
    double v = 0.0;
    switch (type) {
      case PinDatatype::Choice: {
        ++settingsCount;
        if (!hasText || trimmed(text).empty()) {
          c.fail("choice-list", i, -1, who + ": a choice without a choice list");
          break;
        }
        const auto items = host::parseChoiceList(text);
        std::set<int32_t> values;
        // Follows the raw text alongside the parsed items, because the check for a missing number
        // needs the piece as written. In "A=1,B=5", item 0 is "A=1", start moves to 4, and item 1
        // is "B=5".
        size_t start = 0;
        for (size_t k = 0; k < items.size(); ++k) {
          const size_t comma = text.find(',', start);
          const std::string raw = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          start = comma + 1;
          if (items[k].label.empty()) c.fail("choice-list", i, -1, who + ": choice item " + std::to_string(k) + " has no label");
          const size_t eq = raw.find('=');
          // An item without '=' is fine. One with '=' needs a whole number behind it, so "A=" and
          // "A=x" fail.
          if (eq != std::string::npos && !parseWhole(trimmed(raw.substr(eq + 1)), true, &v))
            c.fail("choice-list", i, -1, who + ": choice item \"" + raw + "\" has an '=' but no number after it");
          if (items[k].value < -32768 || items[k].value > 32767)
            c.fail("choice-list", i, -1, who + ": choice value " + std::to_string(items[k].value) + " does not fit 16 bits");
          // insert reports false in `second` when the value is already in the set. Two labels with
          // one value could not be told apart by the setting's value.
          if (!values.insert(items[k].value).second)
            c.fail("choice-list", i, -1, who + ": choice value " + std::to_string(items[k].value) + " appears twice");
        }
        if (hasDef) {
          // The default is the item's value, not its label or position: with a list "A=1,B=5", "5"
          // is valid while "B" and "0" are not.
          if (!parseWhole(trimmed(def), true, &v))
            c.fail("pin-default", i, -1, who + ": default \"" + def + "\" is not a choice value");
          else if (values.count(static_cast<int32_t>(v)) == 0)
            c.fail("pin-default", i, -1, who + ": default " + def + " is none of the list's values");
        } else if (values.count(0) == 0) {
          c.warn("pin-default", i, -1, who + ": no default, and 0 (what the member starts at) is none of the list's values");
        }
        break;
      }
      case PinDatatype::Float:
      case PinDatatype::Int:
      case PinDatatype::Bool:
        ++settingsCount;
        // Only Float may have a fraction: "0.5" passes for Float and fails for Int and Bool. An
        // empty default fails for these three.
        if (hasDef && (!parseWhole(trimmed(def), type != PinDatatype::Float, &v) || !std::isfinite(v)))
          c.fail("pin-default", i, -1, who + ": default \"" + def + "\" is not a valid " +
                                    (type == PinDatatype::Float ? "number" : "integer"));
        break;
      case PinDatatype::Stream: {
        ++streams;
        // Unlike the settings above, a stream may have a blank default.
        if (hasDef && !trimmed(def).empty() && (!parseWhole(trimmed(def), false, &v) || !std::isfinite(v)))
          c.fail("pin-default", i, -1, who + ": default \"" + def + "\" is not a number of volts");
        if (hasText && !text.empty()) {
          // Counts the comma-separated pieces, one more than there are commas. "5,-5,5,-5" gives 4
          // good numbers; "5,-5" gives 2 and a warning, and so does a blank piece.
          int numbers = 0;
          size_t s = 0;
          bool good = true;
          while (true) {
            const size_t comma = text.find(',', s);
            good = good && parseWhole(trimmed(text.substr(s, comma == std::string::npos ? std::string::npos : comma - s)),
                                      false, &v);
            ++numbers;
            if (comma == std::string::npos) break;
            s = comma + 1;
          }
          if (!good || numbers != 4) c.warn("pin-hint", i, -1, who + ": stream hint \"" + text + "\" is not four numbers");
        }
        break;
      }
      case PinDatatype::Text:
        ++settingsCount;
        break;
    }
  }
  // Members belong to each object: two objects must give distinct variables, and no two properties
  // one member. An opened object answers as the fresh one did (the tables are static).
  c.reporter().progress(-1, "", -1, "makeModule for a second object");
  // Made while the first object is still open, so both sets of members exist at the same time and
  // equal addresses can only mean shared storage.
  PluginRecord* other = lib.makeModule(0, 1, &nullHost, 2);
  if (other != nullptr && other->dispatcher != nullptr) {
    c.reporter().progress(-1, "", -1, "Open of the second object");
    other->dispatcher(other, static_cast<int32_t>(DispatcherOpcode::Open), 0, 0, nullptr, 0.0f);
    std::map<void*, int32_t> members;
    for (int32_t i = 0; i < count; ++i) {
      const PinProperties& q = table[static_cast<size_t>(i)];
      std::memset(&p, 0, sizeof p);
      c.reporter().progress(i, "", -1, "GetPinProperties(" + std::to_string(i) + ") after Open");
      if (other->dispatcher(other, static_cast<int32_t>(DispatcherOpcode::GetPinProperties), i, 0, &p, 0.0f) == 0) {
        c.fail("pin-answers", i, -1, "property " + std::to_string(i) + " is gone after Open");
        continue;
      }
      // `variable` is left out on purpose: it has to differ between the two objects, and the next
      // tests see to that.
      if (p.direction != q.direction || p.datatype != q.datatype || p.name != q.name ||
          p.defaultValue != q.defaultValue || p.datatypeText != q.datatypeText || p.flags != q.flags)
        c.fail("pin-answers", i, -1, "property " + std::to_string(i) + " answers differently after Open");
      // A property without a member has no address to compare.
      if (q.variable == nullptr) continue;
      if (p.variable == q.variable)
        c.fail("pin-member", i, -1, "property " + std::to_string(i) +
                                  " designates the same member in two module objects (a static shared by all instances)");
      if (members.count(q.variable) != 0)
        c.fail("pin-member", i, -1, "property " + std::to_string(i) + " designates the same member as property " +
                                  std::to_string(members[q.variable]));
      // Holds the first object's addresses. If properties 2 and 5 name one member, the failure is
      // reported at 5 and refers back to 2.
      members[q.variable] = i;
    }
    c.reporter().progress(-1, "", -1, "Close of the second object");
    other->dispatcher(other, static_cast<int32_t>(DispatcherOpcode::Close), 0, 0, nullptr, 0.0f);
  }
  c.reporter().progress(-1, "", -1, "Close");
  // Must be the last call on the record, and come before `lib` goes out of scope and releases the
  // library that holds the dispatcher.
  const intptr_t closed = rec->dispatcher(rec, static_cast<int32_t>(DispatcherOpcode::Close), 0, 0, nullptr, 0.0f);
  if (closed != 1) c.fail("pins", -1, -1, "Close answered " + std::to_string(closed) + ", not 1");
  return std::to_string(count) + " properties (" + std::to_string(streams) + " streams, " +
         std::to_string(settingsCount) + " settings): directions and datatypes known, texts terminated, choice lists "
         "parse, defaults valid, answers stable and the same after Open, members distinct per object";
}

// ---------------------------------------------------------------- lifecycle

std::string checkLifecycle(Check& c, const std::string& path) {
  {
    // Without a host callback every request answers 0: the module must still open and close.
    c.reporter().progress(-1, "", -1, "loading the library");
  RawLibrary lib(path);
    if (!lib.loaded() || lib.makeModule == nullptr) {
      c.fail("load", -1, -1, "cannot load the library: " + lib.error());
      return {};
    }
    ModuleProperties props;
    // Zeroed, so that sdkVersion is 0 when the entry is missing; the record is then held to the
    // rules of the newer revision.
    std::memset(&props, 0, sizeof props);
    if (lib.getModuleProperties) lib.getModuleProperties(0, &props);
    c.reporter().progress(-1, "", -1, "makeModule without a host callback");
    // The handle is an arbitrary value, easy to recognize; the record must give it back in
    // hostHandle.
    PluginRecord* rec = lib.makeModule(0, 1, nullptr, 4242);
    if (rec == nullptr || rec->dispatcher == nullptr || rec->process == nullptr || rec->event == nullptr) {
      c.fail("record", -1, -1, "makeModule(0, 1) gave no record with its three entries");
      return {};
    }
    if (rec->version != 1) c.fail("record", -1, -1, "record version is " + std::to_string(rec->version) + ", not 1");
    if (rec->hostHandle != 4242) c.fail("record", -1, -1, "record hostHandle does not keep makeModule's handle");
    if (rec->object == nullptr) c.fail("record", -1, -1, "record object is null");
    if (rec->reserved0 != 0 || rec->reserved1[0] != 0 || rec->reserved1[1] != 0 || rec->reserved1[2] != 0 ||
        rec->reserved1[3] != 0)
      c.fail("record", -1, -1, "the record's reserved words are not 0");
    // Exact comparison of floats is fine here, since 44100 has an exact float representation.
    if (rec->sampleRate != 44100.0f || rec->blockSize != 1024)
      c.fail("record", -1, -1, "a new record holds " + numberText(rec->sampleRate) + " Hz and " +
                                   std::to_string(rec->blockSize) + " samples, not 44100 and 1024");
    const auto call = [&](DispatcherOpcode op, int32_t index, int32_t value, void* pointer, float opt) {
      return rec->dispatcher(rec, static_cast<int32_t>(op), index, value, pointer, opt);
    };
    const intptr_t info = call(DispatcherOpcode::GetProcessInfo, 0, 0, nullptr, 0.0f);
    // The two revisions have opposite rules: 2100 must answer 0, the other must answer the address
    // of a ProcessInfo, returned as an integer.
    if (props.sdkVersion == 2100) {
      if (info != 0) c.fail("record", -1, -1, "GetProcessInfo answered a record in the 2100 revision");
    } else if (info == 0) {
      c.fail("record", -1, -1, "GetProcessInfo answered 0");
    } else {
      const auto* pi = reinterpret_cast<const ProcessInfo*>(info);
      // The null test on `selection` has to stand before the comparison that reads through it.
      if (pi->one != 1 || pi->size != 16 || pi->zero != 0 || pi->selection == nullptr ||
          pi->selection->function != rec->process)
        c.fail("record", -1, -1, "GetProcessInfo's record is not {1, 16, the current selection, 0}");
    }
    c.reporter().progress(-1, "", -1, "dispatcher opcodes without a host callback");
    // Both numeric arguments are filled, with different values, so that taking the wrong one
    // shows: a module that reads `value` would end up at 7 Hz.
    if (call(DispatcherOpcode::SetSampleRate, 0, 7, nullptr, 48000.0f) != 0 || rec->sampleRate != 48000.0f)
      c.fail("record", -1, -1, "SetSampleRate did not take the rate from its float argument");
    // The same trap the other way round: reading the float argument would give a block size of 3.
    if (call(DispatcherOpcode::SetBlockSize, 0, 512, nullptr, 3.0f) != 0 || rec->blockSize != 512)
      c.fail("record", -1, -1, "SetBlockSize did not take the size from its value argument");
    for (int32_t op : {4, 5, 7, 9, 10, 11, 14, 15, 16, 17, 18, 19, 20, 21, 64, -1}) {
      c.reporter().progress(-1, "", -1, "dispatcher opcode " + std::to_string(op));
      if (rec->dispatcher(rec, op, 0, 0, nullptr, 0.0f) != 0)
        c.fail("record", -1, -1, "unknown dispatcher opcode " + std::to_string(op) + " answered non-zero");
    }
    // The chain stops at the first non-zero answer, so the calls after it are then not made.
    if (call(DispatcherOpcode::Resume, 0, 0, nullptr, 0.0f) != 0 || call(DispatcherOpcode::Resume, 1, 0, nullptr, 0.0f) != 0 ||
        call(DispatcherOpcode::Notify, 0, 0, nullptr, 0.0f) != 0)
      c.fail("record", -1, -1, "Resume or Notify answered non-zero");
    c.reporter().progress(-1, "", -1, "Open without a host callback");
    // The control state decides rounding and denormal handling for the whole thread, so a change
    // made by Open would leak into its caller. It is written back after the report so that the
    // following steps start from the old state.
    const FpState before = readFpState();
    call(DispatcherOpcode::Open, 0, 0, nullptr, 0.0f);
    if (readFpState() != before) {
      c.fail("fp-state", -1, -1, "Open changed the floating-point control state: " + describeFpChange(before, readFpState()));
      writeFpState(before);
    }
    if (rec->process == nullptr) c.fail("process-function", -1, -1, "the process entry is null after Open without a host callback");
    EventRecord ev;
    std::memset(&ev, 0, sizeof ev);
    ev.kind = static_cast<int32_t>(EventKind::StatusChange);
    ev.value = PinStatus::Running;
    c.reporter().progress(-1, "", -1, "a status change without pins");
    rec->event(rec->object, &ev);
    c.reporter().progress(-1, "", -1, "Close without a host callback");
    if (call(DispatcherOpcode::Close, 0, 0, nullptr, 0.0f) != 1) c.fail("record", -1, -1, "Close answered other than 1");
  }

  // With the host: a process call and an event before Open do nothing; then the module opens,
  // selects a process function, takes other event kinds and runs.
  RigOptions o;
  // From here on the module is driven through the host by a Rig and no longer through the bare
  // record.
  o.blockSize = 128;
  Rig rig(c, o);
  if (!rig.ok()) return {};
  c.start(rig);
  // Everything up to rig.open() happens too early on purpose: the inputs are given signals and the
  // pins a Running status, though the module is not open yet.
  rig.setContext("before Open");
  for (int32_t pin : c.streamInputs()) rig.setInputRandom(pin);
  if (!rig.process(0, 0)) return {};
  for (int32_t pin : c.eventPins()) rig.status(pin, PinStatus::Running);
  rig.setContext("");
  if (!rig.open()) return {};
  // Only a warning; the blocks below are run either way.
  if (rig.instance().processFunctionChanges() == 0)
    c.warn("process-function", -1, 0, "Open selected no process function (no ProcessFunctionChanged)");
  // Sends event kinds directly to the instance, bypassing the rig's status calls, with arbitrary
  // payloads. The module has to get through them and still run the blocks that follow.
  for (int32_t kind : {2, 1, 3, 99}) {
    EventRecord ev;
    std::memset(&ev, 0, sizeof ev);
    ev.kind = kind;
    ev.value = 7;
    ev.value2 = 0x12345;
    ev.pinIndex = 0;
    c.reporter().progress(-1, "", 0, "an event of kind " + std::to_string(kind));
    rig.instance().sendEvent(ev);
  }
  for (int32_t pin : c.eventPins()) rig.status(pin, PinStatus::Running);
  rig.runBlocks(6, 2);
  return "record fields, opcodes and Open/Close without a callback; process and events before Open ignored; "
         "open selects a process function";
}

// ---------------------------------------------------------------- driving

// Random status changes on the inputs for one block: none most of the time.
std::vector<Rig::Event> randomEvents(Check& c, Rig& rig, double rate, int32_t most) {
  std::vector<Rig::Event> events;
  const auto pins = c.eventPins();
  // Returns no events when the module has no pins to send them to, or when the draw against `rate`
  // misses.
  if (pins.empty() || !c.rng().chance(rate)) return events;
  // Between 1 and `most` events, each with a random pin, a status from 0 to 2 and an offset inside
  // the block: 0 to 63 for a block of 64. They are not sorted by offset.
  const int64_t n = c.rng().range(1, most);
  for (int64_t i = 0; i < n; ++i)
    events.push_back({pins[static_cast<size_t>(c.rng().range(0, static_cast<int64_t>(pins.size()) - 1))],
                      static_cast<int32_t>(c.rng().range(0, 2)),
                      static_cast<int32_t>(c.rng().range(0, rig.blockSize() - 1))});
  return events;
}

// A fresh rig with in-range settings and random in-range inputs, opened, its inputs reported Running.
std::unique_ptr<Rig> startRig(Check& c, const RigOptions& o, const std::string& context, bool randomChoices = true) {
  // The order matters: settings and input signals are in place before open(), so the module starts
  // from them, and the status reports follow once it can take them. Null means the start failed,
  // and callers go on to their next configuration.
  auto rig = std::make_unique<Rig>(c, o);
  if (!rig->ok()) return nullptr;
  rig->setContext(context);
  if (randomChoices) c.randomChoices(*rig);
  c.start(*rig);
  for (int32_t pin : c.streamInputs()) rig->setInputRandom(pin);
  if (!rig->open()) return nullptr;
  for (int32_t pin : c.streamInputs()) rig->status(pin, PinStatus::Running);
  for (int32_t pin : c.textPins()) rig->status(pin, PinStatus::OneShot);
  // Tested again because the status events above already run module code.
  return rig->ok() ? std::move(rig) : nullptr;
}

// Drives blocks with occasional status changes, and one run-down to Stopped in the middle.
void drive(Check& c, Rig& rig, int32_t blocks, int32_t maxPieces, double eventRate) {
  // Stops at the first block after which the rig is no longer ok.
  for (int32_t b = 0; b < blocks && rig.ok(); ++b) {
    auto events = randomEvents(c, rig, eventRate, 3);
    // The inputs stop at sample 0 of the middle block and resume halfway through the block two
    // later. With 60 blocks, that is block 30 and block 32. Random events may still fall in
    // between.
    if (b == blocks / 2)
      for (int32_t pin : c.streamInputs()) events.push_back({pin, PinStatus::Stopped, 0});
    if (b == blocks / 2 + 2)
      for (int32_t pin : c.streamInputs()) events.push_back({pin, PinStatus::Running, rig.blockSize() / 2});
    if (c.rng().chance(0.05)) rig.changeTransport();
    // The last argument is true in about a fifth of the blocks; it makes the calls go out even if
    // the module has asked to sleep.
    rig.runBlock(events, maxPieces, c.rng().chance(0.2));
  }
}

std::string checkBlockSizes(Check& c) {
  // The two extremes, two odd sizes that no power-of-two vector width divides, and one that
  // changes with the seed.
  const int32_t sizes[] = {1, 17, 2027, static_cast<int32_t>(c.rng().range(2, 4096)), 4096};
  std::string list;
  for (int32_t size : sizes) {
    RigOptions o;
    o.blockSize = size;
    o.extraPins = c.autoDuplicates() ? 2 : 0;
    auto rig = startRig(c, o, "block size " + std::to_string(size));
    if (!rig) continue;
    // Aims at 65536 samples for each size, within limits: size 1 would need 65536 blocks and gets
    // 2000, 2027 gets 32, and 4096 gets the minimum of 16.
    drive(c, *rig, std::clamp(65536 / size, 16, 2000), 1, 0.05);
    list += (list.empty() ? "" : ", ") + std::to_string(size);
  }
  return "block sizes " + list + " driven with whole-block calls";
}

std::string checkBlockSplits(Check& c) {
  int32_t blocks = 0;
  for (int32_t round = 0; round < 3; ++round) {
    RigOptions o;
    o.blockSize = round == 0 ? 1024 : static_cast<int32_t>(c.rng().range(64, 4096));
    o.extraPins = c.autoDuplicates() ? 1 : 0;
    // The third round starts four blocks below 2^31 - 1, so its clock soon passes the range of a
    // signed 32-bit integer. The other rounds start at a random point up to 2^20.
    o.startClock = round == 2 ? 0x7FFFFFFFll - o.blockSize * 4 : static_cast<int64_t>(c.rng().range(0, 1 << 20));
    auto rig = startRig(c, o, "block size " + std::to_string(o.blockSize) + ", split blocks");
    if (!rig) continue;
    drive(c, *rig, 60, 12, 0.3);
    blocks += 60;
  }
  return std::to_string(blocks) + " blocks split at up to 12 random points, with events at split points and a clock "
                                  "crossing 2^31";
}

std::string checkSampleRates(Check& c) {
  const float rates[] = {8000, 11025, 44100, 48000, 96000, 192000, 384000};
  for (float rate : rates) {
    RigOptions o;
    o.sampleRate = rate;
    o.blockSize = static_cast<int32_t>(c.rng().range(128, 1024));
    auto rig = startRig(c, o, numberText(rate) + " Hz");
    if (!rig) continue;
    // About half a second of audio, within limits. At 48000 Hz with blocks of 512 that is 24000 /
    // 512 = 46 blocks; at 8000 Hz with blocks of 1024 it would be 3 and is raised to 8.
    drive(c, *rig, std::clamp(static_cast<int32_t>(rate * 0.5f) / o.blockSize, 8, 400), 2, 0.05);
  }
  return "sample rates 8000, 11025, 44100, 48000, 96000, 192000 and 384000 Hz";
}

// One configuration of the edge check: `apply` sets the value, before Open or while running.
void edgeRun(Check& c, const std::string& context, bool beforeOpen, const std::function<void(Rig&)>& apply,
             int32_t pin, int32_t eventPin, int32_t eventStatus) {
  // Every run gets a rig of its own, so a value such as NaN that lingers in the module's state
  // cannot affect the next run.
  RigOptions o;
  o.blockSize = static_cast<int32_t>(c.rng().range(32, 512));
  Rig rig(c, o);
  if (!rig.ok()) return;
  rig.setContext(context);
  rig.setFocusPin(pin);
  c.start(rig);
  for (int32_t pin : c.streamInputs()) rig.setInputRandom(pin);
  // Applied ahead of open(), so the module meets the value while it sets itself up.
  if (beforeOpen) apply(rig);
  if (!rig.open()) return;
  for (int32_t pin : c.streamInputs()) rig.status(pin, PinStatus::Running);
  if (!beforeOpen) {
    // Two ordinary blocks first, so that the value reaches a module that already has running
    // state.
    if (!rig.runBlocks(2, 2)) return;
    apply(rig);
  }
  // A negative eventPin means the module is not told of the change. Otherwise the event falls a
  // third of the way into the next block, at sample 30 of 90.
  if (eventPin >= 0) rig.status(eventPin, eventStatus, rig.blockSize() / 3);
  if (!rig.runBlocks(2, 2)) return;
  // The run ends with a stop and a restart, because leftovers of the edge value may only surface
  // when the module runs down or wakes again.
  for (int32_t pin : c.streamInputs()) rig.status(pin, PinStatus::Stopped, 1);
  if (!rig.runBlocks(2, 2)) return;
  for (int32_t pin : c.streamInputs()) rig.status(pin, PinStatus::OneShot);
  rig.runBlock({}, 1, true);
}

std::string checkEdgeValues(Check& c) {
  // 1e30 is finite, but its square no longer fits a float; 1e-40 is below the smallest normal
  // float and therefore denormal.
  const double values[] = {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL, 1e30, -1e30, 1e-40, 0.0};
  const auto& lib = *c.library();
  int32_t runs = 0;
  for (int32_t pin : c.streamInputs()) {
    for (double v : values) {
      const std::string ctx = "\"" + c.pinName(pin) + "\" = " + numberText(static_cast<float>(v));
      edgeRun(c, ctx, false, [&](Rig& rig) { rig.setInputConstant(pin, static_cast<float>(v)); }, pin, pin,
              static_cast<int32_t>(c.rng().range(0, 2)));
      ++runs;
    }
  }
  for (int32_t pin : c.settings()) {
    const host::PinInfo* info = lib.hostPin(pin);
    std::vector<double> list(std::begin(values), std::end(values));
    if (info->datatype == PinDatatype::Choice) {
      list.clear();
      // Both start at 0, so the probes just outside lie beyond 0 as well as beyond the list.
      // Values 1, 2 and 5 give lo 0 and hi 5, hence probes at -1 and 6.
      int32_t lo = 0, hi = 0;
      for (const auto& item : info->choices) {
        list.push_back(item.value);
        lo = std::min(lo, item.value);
        hi = std::max(hi, item.value);
      }
      // The probes can coincide with each other or with real items, as lo - 1 and -1 do when lo is
      // 0; each value is tried once.
      for (double v : {lo - 1.0, hi + 1.0, -1.0, 32767.0, -32768.0, 100.0})
        if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    }
    // Settings that are not inputs get their value without an event.
    const int32_t eventPin = info->direction == PinDirection::In ? pin : -1;
    for (double v : list) {
      for (bool beforeOpen : {true, false}) {
        const std::string ctx = "\"" + c.pinName(pin) + "\" = " + numberText(v) + (beforeOpen ? " from Open" : " while running");
        edgeRun(
            c, ctx, beforeOpen, [&](Rig& rig) { rig.setSetting(pin, v); }, pin, eventPin, PinStatus::OneShot);
        ++runs;
      }
    }
  }
  for (int32_t pin : c.textPins()) {
    // Besides the usable file: no name, a file that does not exist, a name of 1004 characters, a
    // directory, and a path made long by 400 slashes.
    const std::vector<std::string> texts = {"", "missing-file-kelvane.wav", c.waveFile(), std::string(1000, 'x') + ".wav",
                                            ".", c.waveFile() + std::string(400, '/')};
    for (const auto& t : texts) {
      // Cut to 40 characters so that the context stays readable in a report.
      const std::string ctx = "\"" + c.pinName(pin) + "\" = \"" + (t.size() > 40 ? t.substr(0, 40) + "..." : t) + "\"";
      edgeRun(
          c, ctx, false, [&](Rig& rig) { rig.setText(pin, t); }, pin, pin, PinStatus::OneShot);
      ++runs;
    }
  }
  return std::to_string(runs) + " runs: every stream input at nan, +-inf, +-1e30, 1e-40 and 0, every setting at those "
                                "values from Open and while running, every choice value and values outside the lists, "
                                "texts empty, missing, too long";
}

std::string checkStatusStorms(Check& c) {
  int32_t events = 0;
  for (int32_t round = 0; round < 3; ++round) {
    RigOptions o;
    o.blockSize = static_cast<int32_t>(c.rng().range(16, 1024));
    // More host pins than declared: duplicates of an AutoDuplicate pin, or pins the kit leaves
    // unbound, whose events it must ignore.
    o.extraPins = c.autoDuplicates() || round == 2 ? static_cast<int32_t>(c.rng().range(1, 3)) : 0;
    o.startClock = static_cast<int64_t>(c.rng().range(0, 0xFFFFFFFFll));
    auto rig = startRig(c, o, "status storm, block size " + std::to_string(o.blockSize) +
                                  (o.extraPins > 0 ? ", " + std::to_string(o.extraPins) + " extra pins" : ""));
    if (!rig) continue;
    auto pins = c.eventPins();
    // Extra pins are numbered directly behind the library's own host pins.
    for (int32_t k = 0; k < o.extraPins; ++k) pins.push_back(c.library()->hostPinCount() + k);
    if (pins.empty()) break;
    for (int32_t b = 0; b < 80 && rig->ok(); ++b) {
      // A rate of 1.0 asks for events in every block, 1 to 12 of them.
      std::vector<Rig::Event> ev = randomEvents(c, *rig, 1.0, 12);
      // randomEvents draws only from the module's own pins, so the extra ones are reached here and
      // in the burst below.
      if (o.extraPins > 0 && c.rng().chance(0.5))
        ev.push_back({pins.back(), static_cast<int32_t>(c.rng().range(0, 2)),
                      static_cast<int32_t>(c.rng().range(0, o.blockSize - 1))});
      if (b % 5 == 0) {  // a burst: many changes at one sample
        const int32_t at = static_cast<int32_t>(c.rng().range(0, o.blockSize - 1));
        // Sixteen changes on random pins at the same sample, cycling through statuses 0, 1 and 2,
        // so one pin may get contradicting changes with no time between them.
        for (int32_t k = 0; k < 16; ++k)
          ev.push_back({pins[static_cast<size_t>(c.rng().range(0, static_cast<int64_t>(pins.size()) - 1))], k % 3, at});
      }
      events += static_cast<int32_t>(ev.size());
      if (c.rng().chance(0.1)) rig->changeTransport();
      rig->runBlock(ev, 3, c.rng().chance(0.3));
    }
  }
  return std::to_string(events) + " status changes in 240 blocks, bursts at one sample included";
}

std::string checkSleepWake(Check& c) {
  RigOptions o;
  o.blockSize = static_cast<int32_t>(c.rng().range(64, 512));
  auto rig = startRig(c, o, "sleep and wake");
  if (!rig) return {};
  int32_t rundowns = 0, slept = 0;
  for (int32_t cycle = 0; cycle < 5 && rig->ok(); ++cycle) {
    rig->setContext("sleep and wake, cycle " + std::to_string(cycle));
    rig->runBlocks(3, 2);
    // Even cycles stop the inputs with Stopped, odd ones with OneShot; both should let the module
    // run down.
    std::vector<Rig::Event> stop;
    for (int32_t pin : c.streamInputs())
      stop.push_back({pin, cycle % 2 == 0 ? PinStatus::Stopped : PinStatus::OneShot, 0});
    rig->runBlock(stop, 2);
    ++rundowns;
    // Read after the stopping block, so a request made within that block is not above it; the
    // asleep() test below covers that case.
    const int32_t before = rig->sleepRequests();
    // Gives the module up to 30 blocks to ask for sleep. One that never asks is not a finding
    // here; it only lowers the number in the summary.
    for (int32_t b = 0; b < 30 && !rig->asleep() && rig->ok(); ++b) rig->runBlock({}, 2);
    if (rig->sleepRequests() > before || rig->asleep()) ++slept;
    rig->runBlocks(3, 1);                       // asleep: the host makes no calls
    for (int32_t b = 0; b < 2; ++b) rig->runBlock({}, 2, true);  // calls arrive anyway
    std::vector<Rig::Event> wake;
    const int32_t at = static_cast<int32_t>(c.rng().range(0, o.blockSize - 1));
    // All inputs wake at one random sample, so the module has to resume partway into a block.
    // Cycle 3 wakes it with OneShot, the others with Running.
    for (int32_t pin : c.streamInputs())
      wake.push_back({pin, cycle == 3 ? PinStatus::OneShot : PinStatus::Running, at});
    rig->runBlock(wake, 2);
  }
  return "asked to sleep in " + std::to_string(slept) + " of " + std::to_string(rundowns) +
         " run-downs; calls while asleep and wake-ups by Running and OneShot";
}

std::string checkBufferMoves(Check& c) {
  int32_t moves = 0;
  for (int32_t round = 0; round < 2; ++round) {
    RigOptions o;
    o.blockSize = static_cast<int32_t>(c.rng().range(32, 1024));
    auto rig = startRig(c, o, "moved buffers, block size " + std::to_string(o.blockSize));
    if (!rig) continue;
    for (int32_t b = 0; b < 40 && rig->ok(); ++b) {
      // Never before the first block, so the module has used the old addresses at least once. One
      // that cached them then goes on to touch the wrong memory.
      if (b > 0 && c.rng().chance(0.4)) {
        rig->moveBuffers();
        ++moves;
      }
      rig->runBlock(randomEvents(c, *rig, 0.2, 2), 3);
    }
  }
  return std::to_string(moves) + " moves of every stream buffer between blocks; old buffers untouched, new ones used";
}

std::string checkInstances(Check& c) {
  // Owns the open instances: erasing an element destroys its rig, and that is how the instances
  // are closed below.
  std::vector<std::unique_ptr<Rig>> rigs;
  int32_t opened = 0;
  const auto openOne = [&]() {
    RigOptions o;
    o.blockSize = static_cast<int32_t>(c.rng().range(16, 600));
    auto rig = startRig(c, o, "instance " + std::to_string(opened));
    // Counts attempts, including starts that failed, so the numbers in the contexts stay unique.
    ++opened;
    if (rig) rigs.push_back(std::move(rig));
  };
  const auto runAll = [&]() {
    for (auto& r : rigs) r->runBlock(randomEvents(c, *r, 0.2, 2), 2);
  };
  // After every opening all instances so far run a block, so a new instance that disturbs the
  // state of the older ones has a chance to show.
  for (int32_t i = 0; i < 12; ++i) {
    openOne();
    runAll();
  }
  // Close in a random order, opening a few more on the way.
  while (!rigs.empty()) {
    // The loop ends because reopening stops at 18 attempts: after the first 12, at most 6 more are
    // made while closing goes on.
    rigs.erase(rigs.begin() + static_cast<std::ptrdiff_t>(c.rng().range(0, static_cast<int64_t>(rigs.size()) - 1)));
    if (opened < 18 && c.rng().chance(0.5)) openOne();
    runAll();
  }
  // Last closed, then first again: shared tables must be rebuilt.
  openOne();
  runAll();
  runAll();
  rigs.clear();
  openOne();
  openOne();
  // Closes the older of two instances while the newer goes on running; shared data must outlast
  // the instance that was opened first.
  rigs.erase(rigs.begin());
  runAll();
  rigs.clear();
  return std::to_string(opened) + " instances opened and closed in random order, interleaved with processing";
}

}  // namespace

// Runs one check by name and sends its summary. A check that gave up early returns an empty text,
// and its findings have gone out by then. The closing count and end records are not written here.
void runCheckBody(const std::string& name, const std::string& library, uint64_t seed, Reporter& reporter) {
  // The last argument is false for the two checks that load the library themselves. Their branches
  // also come before the loaded() test, so they run whatever it would answer.
  Check c(library, seed, reporter, name != "identity" && name != "pin-table");
  std::string summary;
  if (name == "identity") {
    summary = checkIdentity(c, library);
  } else if (name == "pin-table") {
    summary = checkPinTable(c, library);
  } else if (!c.loaded()) {
    // The host could not load the module: reported by Check.
  } else if (name == "lifecycle") {
    summary = checkLifecycle(c, library);
  } else if (name == "block-sizes") {
    summary = checkBlockSizes(c);
  } else if (name == "block-splits") {
    summary = checkBlockSplits(c);
  } else if (name == "sample-rates") {
    summary = checkSampleRates(c);
  } else if (name == "edge-values") {
    summary = checkEdgeValues(c);
  } else if (name == "status-storms") {
    summary = checkStatusStorms(c);
  } else if (name == "sleep-wake") {
    summary = checkSleepWake(c);
  } else if (name == "buffer-moves") {
    summary = checkBufferMoves(c);
  } else if (name == "instances") {
    summary = checkInstances(c);
  } else {
    // An unknown name is reported as a failure, so a misspelled check cannot pass for one that
    // found nothing.
    c.fail("usage", -1, -1, "no check named \"" + name + "\"");
  }
  if (c.processCalls > 0) summary += "; " + std::to_string(c.processCalls) + " process calls watched";
  reporter.summary(summary);
}

}  // namespace validator
