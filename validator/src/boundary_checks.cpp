// The boundary checks: the library loaded directly and its entries called as a host would, without
// the host's own loading (identity, pin table), and the record's life without a host callback.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "checks.h"
#include "host/text.h"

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
  // A failed load does not throw: it leaves handle_ null and the reason in error_. An export that
  // is not found leaves its pointer null without touching error_, so callers have to test the
  // pointers as well as loaded().
  explicit RawLibrary(const std::string& path) {
#if defined(_WIN32)
    // Keeps Windows from putting up a dialog for a missing or unreadable file, which would hold
    // the process until somebody answered it. The mode belongs to the whole process, so the old
    // one is put back right after the load.
    UINT old = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
    SetErrorMode(old);
    if (handle_ == nullptr) error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
#else
    // RTLD_NOW resolves the library's function references at once, so an unresolved one shows up
    // here as a load failure and not in the middle of a later call. RTLD_LOCAL keeps its names out
    // of the lookups of libraries loaded afterwards.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      // dlerror may answer null, and a std::string cannot be built from null, hence the fixed
      // text.
      const char* e = dlerror();
      error_ = e ? e : "dlopen failed";
    }
#endif
    // No lookup with a null handle: on Linux a null handle is RTLD_DEFAULT, so dlsym would search
    // the whole process and could find another library's makeModule.
    if (handle_ == nullptr) return;
    getModuleProperties = reinterpret_cast<GetModulePropertiesEntry>(symbol("getModuleProperties"));
    makeModule = reinterpret_cast<MakeModuleEntry>(symbol("makeModule"));
  }
  // Once the library is unloaded, its entries, static texts and code are gone. Whatever a check
  // returns or keeps for longer has to be copied out before the RawLibrary leaves scope, as
  // checkText does into its std::string.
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

// Whether the library loaded and has makeModule; a "load" failure when not.
bool canMakeModules(Check& c, const RawLibrary& lib) {
  if (lib.loaded() && lib.makeModule != nullptr) return true;
  c.fail("load", -1, -1, "cannot load the library: " + lib.error());
  return false;
}

// Where a text handed over by the module lies: inside the library's own image (static data, as the
// boundary asks) or elsewhere, and whether a terminating zero follows within readable memory.
struct TextPlace {
  bool inImage = false;
  bool terminated = false;
  // Bytes in front of the terminating zero. It counts only together with terminated: a search that
  // found no zero leaves 0 here, or the 1 MiB limit.
  size_t length = 0;
};

#if defined(_WIN32)
// Walks the address space region by region and asks VirtualQuery about each one before reading
// from it, so a text without an end stops at the first unreadable page with terminated still
// false. The anchor is an address known to lie in the library, here one of its exported functions.
// The text must not be null; checkText sees to that.
TextPlace placeText(const char* text, const void* anchor) {
  TextPlace t;
  HMODULE module = nullptr;
  // The UNCHANGED_REFCOUNT flag matters: without it each call would add a reference to the
  // library, and the FreeLibrary in ~RawLibrary would no longer unload it.
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCSTR>(anchor), &module);
  const char* p = text;
  while (true) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(p, &mbi, sizeof mbi) == 0 || mbi.State != MEM_COMMIT) return t;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    // Reading a guard page raises an exception even though its protection bits say readable, so it
    // ends the search like an unreadable one.
    if ((mbi.Protect & readable) == 0 || (mbi.Protect & PAGE_GUARD) != 0) return t;
    // For a mapped image the allocation base is the module's load address, which is also the value
    // of its HMODULE. Only the first region is compared, so the place where the text begins
    // decides.
    if (p == text) t.inImage = mbi.AllocationBase == reinterpret_cast<void*>(module);
    // When no zero turns up, p ends exactly on the next region's first byte and the outer loop
    // queries that one. A text may therefore run across regions with different protection.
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
// Carries the question to findSegments and its answer back, through the void pointer of
// dl_iterate_phdr. segmentEnd left at 0 means the text is not in a readable segment of the
// anchor's object.
struct Segments {
  const void* anchor;
  uintptr_t textAddress;
  bool anchorFound = false;
  uintptr_t segmentEnd = 0;  // end of the segment holding the text, if it is in the anchor's object
};

// Called by dl_iterate_phdr for one loaded object after another. Answering 0 moves on to the next
// object and 1 ends the walk, which happens at the object that holds the anchor.
int findSegments(dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<Segments*>(data);
  bool hasAnchor = false;
  uintptr_t end = 0;
  const auto anchor = reinterpret_cast<uintptr_t>(s->anchor);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Segment addresses in the file are relative to the load base. With base 0x10000, p_vaddr
    // 0x2000 and p_memsz 0x800 the segment covers 0x12000 up to but not including 0x12800.
    // p_memsz, unlike the size in the file, also takes in zero-initialised data.
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
    if (anchor >= lo && anchor < hi) hasAnchor = true;
    // The anchor and the text usually lie in different segments of one object, code and data, so
    // the loop goes through them all before deciding. If this object turns out not to hold the
    // anchor, the end found here is dropped.
    if (s->textAddress >= lo && s->textAddress < hi && (ph.p_flags & PF_R) != 0) end = hi;
  }
  if (!hasAnchor) return 0;
  s->anchorFound = true;
  s->segmentEnd = end;
  return 1;
}

// Unlike the Windows version this one stays within a single segment: a text in the image has to
// end before its own segment does, and a neighbouring segment is not searched.
TextPlace placeText(const char* text, const void* anchor) {
  TextPlace t;
  Segments s{anchor, reinterpret_cast<uintptr_t>(text)};
  dl_iterate_phdr(&findSegments, &s);
  if (s.segmentEnd != 0) {
    t.inImage = true;
    const char* end = reinterpret_cast<const char*>(s.segmentEnd);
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
  // strnlen answers the limit itself when it meets no zero, so a count of 1048576 means
  // unterminated and 1048575 is the longest text accepted.
  t.terminated = n < (1u << 20);
  t.length = n;
  return t;
}
#endif

// Checks one text the module handed over. Returns the text when it is usable.
bool checkText(Check& c, const char* what, const char* text, const void* anchor, bool mayBeEmpty, int32_t pin,
               std::string* out) {
  // Has to come first, because placeText reads through the pointer.
  if (text == nullptr) {
    c.fail("text", pin, -1, std::string(what) + " is null");
    return false;
  }
  const TextPlace place = placeText(text, anchor);
  if (!place.terminated) {
    c.fail("text", pin, -1, std::string(what) + " has no terminating zero inside the library's image");
    return false;
  }
  // Only a warning: a terminated text outside the image can still be read, so the checks go on
  // with it.
  if (!place.inImage) c.warn("text-place", pin, -1, std::string(what) + " does not lie in the library's static data");
  out->assign(text, place.length);
  // An empty text is reported but still gives true. The return value says whether *out was filled,
  // not whether the text was free of findings; on false *out is left as it was.
  if (!mayBeEmpty && out->empty()) c.fail("text", pin, -1, std::string(what) + " is empty");
  return true;
}

// Stands in for the host where a module gets a callback but no host is behind it: every request is
// answered with 0.
intptr_t MK_CALL nullHost(PluginRecord*, int32_t, int32_t, int32_t, void*, float) { return 0; }

// ---------------------------------------------------------------- identity

}  // namespace

// Findings go to the Check while the returned string is only the summary. It comes back empty when
// the library or one of its entries is missing; later findings do not stop the run, so one pass
// can report several.
std::string checkIdentity(Check& c, const std::string& path) {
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
  // Any address inside the library would serve as anchor; the entry is at hand and known to belong
  // to it.
  const void* anchor = reinterpret_cast<const void*>(lib.getModuleProperties);
  ModuleProperties props;
  // A pattern instead of zeros, so that a field the module set to 0 can be told from one it never
  // wrote. The untouched copy in sentinel is what the later comparisons are made against.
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

  ModuleProperties again;
  // Zeros this time, not the pattern: a text pointer the module never writes would read 0xCD bytes
  // in the first answer and null in this one, and so show up as a difference.
  std::memset(&again, 0, sizeof again);
  lib.getModuleProperties(0, &again);
  // Compares addresses, not contents. The same words rebuilt in a new buffer count as other texts,
  // since a host may hold on to the first pointers.
  if (again.id != props.id || again.name != props.name || again.about != props.about)
    c.fail("identity", -1, -1,
           "a second getModuleProperties(0) handed over other texts: identity texts must be static");

  // Starts from the pattern again, so that the bytes index 1 must leave alone can be compared with
  // the sentinel afterwards.
  ModuleProperties other = sentinel;
  c.reporter().progress(-1, "", -1, "getModuleProperties(1)");
  const int32_t answer1 = lib.getModuleProperties(1, &other);
  if (answer1 != 0)
    c.fail("identity", -1, -1, "getModuleProperties(1) answered " + std::to_string(answer1) + ", not 0");
  if (other.sdkVersion != props.sdkVersion)
    c.fail("identity", -1, -1,
           "getModuleProperties(1) wrote sdkVersion " + std::to_string(other.sdkVersion) + " (index 0 writes " +
               std::to_string(props.sdkVersion) + ")");
  // Covers just the bytes in front of sdkVersion, which is the one field that index 1 is meant to
  // write.
  if (std::memcmp(&other, &sentinel, offsetof(ModuleProperties, sdkVersion)) != 0)
    c.fail("identity", -1, -1, "getModuleProperties(1) wrote more than sdkVersion");

  // The only accepted pair is (0, 1). Each pair here breaks it in one place: an index past the
  // end, a kind above and a kind below 1, and a negative index.
  const struct { int32_t index, kind; } refused[] = {{1, 1}, {0, 2}, {0, 0}, {-1, 1}};
  for (const auto& r : refused) {
    c.reporter().progress(-1, "", -1, "makeModule(" + std::to_string(r.index) + ", " + std::to_string(r.kind) + ")");
    PluginRecord* rec = lib.makeModule(r.index, r.kind, &nullHost, 1);
    if (rec != nullptr) {
      c.fail(
          "identity", -1, -1,
          "makeModule(" + std::to_string(r.index) + ", " + std::to_string(r.kind) + ") made a module; only (0, 1) may");
      c.reporter().progress(-1, "", -1, "Close of the module makeModule should have refused");
      // A module made against the rule still gets its Close while the library is loaded; lib is
      // unloaded when this function returns.
      if (rec->dispatcher) rec->dispatcher(rec, static_cast<int32_t>(DispatcherOpcode::Close), 0, 0, nullptr, 0.0f);
    }
  }
  return "id \"" + host::cp1252ToUtf8(id) + "\", name \"" + host::cp1252ToUtf8(name) + "\", sdkVersion " +
         std::to_string(props.sdkVersion) + "; texts terminated in static data; other indexes and kinds refused";
}

namespace {

// ---------------------------------------------------------------- pin table

bool parseWhole(const std::string& text, bool integer, double* value) {
  // True only when the whole text is one number, with spaces allowed after it: "12 " gives 12,
  // while "12x" and "" are refused. On false *value keeps what it held.
  const char* s = text.c_str();
  char* end = nullptr;
  // Base 10 makes strtol stop at the x of "0x10", so that text is refused as an integer. strtod
  // takes it, and takes "inf" and "nan" as well, which is why the callers for numbers add an
  // isfinite test.
  const double v = integer ? static_cast<double>(std::strtol(s, &end, 10)) : std::strtod(s, &end);
  // No digits were consumed. Without this test an empty text would pass as 0, since end would
  // already stand on the terminating zero.
  if (end == s) return false;
  while (*end == ' ') ++end;
  if (*end != '\0') return false;
  *value = v;
  return true;
}

// One property as the pin rules see it: its answer, and its texts once checked.
struct PinView {
  int32_t index = 0;
  int32_t count = 0;  // properties in the table
  // Points into the vector made by readPinTable, so that vector must outlive the view and must not
  // grow meanwhile.
  const PinProperties* q = nullptr;
  std::string name, who;  // who: "property 3 \"Gain\"", for messages
  std::string def, text;  // the default and the datatype text, when present and terminated
  // False both for a null pointer and for a text that checkText refused. The rules thus treat an
  // unterminated text as absent, its own finding having been made already.
  bool hasDef = false, hasText = false;
  bool knownDirection = false, knownType = false;
  // A plain cast that also accepts numbers outside the enumeration, so knownType has to be
  // consulted before the result is relied on.
  PinDatatype type() const { return static_cast<PinDatatype>(q->datatype); }
};

// What the rules gather over the whole table.
struct PinTally {
  std::map<std::string, int32_t> names;  // "direction:name" -> property
  // Raised by the datatype rules and read for the summary. A pin of unknown datatype reaches none
  // of those rules, so the two counts can add up to less than the table's size.
  int32_t streams = 0, settings = 0;
};

using PinRuleCheck = void (*)(Check& c, const PinView& p, PinTally& tally);

// One rule of the pin table, applied to every property in order; the first finding of each kind is
// the one reported. `datatype`: the rule is about pins of that (known) datatype alone, or every pin.
struct PinRule {
  int32_t datatype;
  PinRuleCheck check;
};

void ruleDirection(Check& c, const PinView& p, PinTally&) {
  if (!p.knownDirection)
    c.fail("pin-direction", p.index, -1, p.who + ": unknown direction " + std::to_string(p.q->direction));
}

void ruleDatatype(Check& c, const PinView& p, PinTally&) {
  if (!p.knownType) c.fail("pin-datatype", p.index, -1, p.who + ": unknown datatype " + std::to_string(p.q->datatype));
}

void ruleFlags(Check& c, const PinView& p, PinTally&) {
  const int32_t flags = p.q->flags;
  const int32_t known = PinFlag::AutoDuplicate | PinFlag::FileName | PinFlag::NoPinObject | PinFlag::KeepPinObject;
  if ((flags & ~known) != 0)
    c.warn("pin-flags", p.index, -1, p.who + ": unknown flags " + std::to_string(flags & ~known));
  if ((flags & PinFlag::AutoDuplicate) != 0 && p.index != p.count - 1)
    c.fail("pin-flags", p.index, -1, p.who + ": AutoDuplicate on a property that is not the last");
  if ((flags & PinFlag::FileName) != 0 && p.type() != PinDatatype::Text)
    c.fail("pin-flags", p.index, -1, p.who + ": FileName on a pin that is not Text");
}

void ruleOutputs(Check& c, const PinView& p, PinTally&) {
  // knownType keeps a pin with an unknown datatype from getting a second finding for the same
  // number.
  if (p.q->direction == 1 && p.knownType && p.type() != PinDatatype::Stream)
    c.warn("pin-direction", p.index, -1, p.who + ": an output that is not a stream");
}

void ruleNames(Check& c, const PinView& p, PinTally& tally) {
  // The name is empty when it was null, unterminated or really empty, and checkText has reported
  // each of these, so such pins are not compared with one another.
  if (p.name.empty() || !p.knownDirection) return;
  // The direction is part of the key, so an input and an output may share a name: "0:Signal" and
  // "1:Signal" do not clash.
  const std::string key = std::to_string(p.q->direction) + ":" + p.name;
  if (tally.names.count(key) != 0)
    c.warn("pin-name", p.index, -1,
           p.who + ": same name and direction as property " + std::to_string(tally.names[key]));
  // The later property replaces the earlier one. With one name at 2, 5 and 7, property 5 is
  // compared with 2, and property 7 with 5.
  tally.names[key] = p.index;
}

// The choice list, through the host's own parser: every item labelled, a value after each '=', the
// values 16-bit and distinct, the default one of them.
void ruleChoices(Check& c, const PinView& p, PinTally& tally) {
  // Counted before the early return, so that a choice without a list still appears among the
  // settings of the summary.
  ++tally.settings;
  if (!p.hasText || host::trim(p.text).empty()) {
    c.fail("choice-list", p.index, -1, p.who + ": a choice without a choice list");
    return;
  }
  std::set<int32_t> values;
  const auto items = host::parseChoiceList(p.text);
  for (size_t k = 0; k < items.size(); ++k) {
    const host::ChoiceItem& item = items[k];
    if (item.label.empty())
      c.fail("choice-list", p.index, -1, p.who + ": choice item " + std::to_string(k) + " has no label");
    // The parser keeps the whole item as the label when no whole number follows its '='.
    if (item.label.find('=') != std::string::npos)
      c.fail("choice-list", p.index, -1,
             p.who + ": choice item \"" + item.label + "\" has an '=' but no number after it");
    if (item.value < -32768 || item.value > 32767)
      c.fail("choice-list", p.index, -1,
             p.who + ": choice value " + std::to_string(item.value) + " does not fit 16 bits");
    // insert tells in second whether the value was new. A repeated value is reported and the loop
    // carries on, so the set is complete for the default test below.
    if (!values.insert(item.value).second)
      c.fail("choice-list", p.index, -1, p.who + ": choice value " + std::to_string(item.value) + " appears twice");
  }
  double v = 0.0;
  // No default and an empty default differ here: a null pointer leads to the test for 0, while ""
  // is parsed, fails and is reported. A default such as "1.5" fails too, because the integer parse
  // stops at the point.
  if (!p.hasDef) {
    if (values.count(0) == 0)
      c.warn("pin-default", p.index, -1,
             p.who + ": no default, and 0 (what the member starts at) is none of the list's values");
  } else if (!parseWhole(host::trim(p.def), true, &v)) {
    c.fail("pin-default", p.index, -1, p.who + ": default \"" + p.def + "\" is not a choice value");
  } else if (values.count(static_cast<int32_t>(v)) == 0) {
    c.fail("pin-default", p.index, -1, p.who + ": default " + p.def + " is none of the list's values");
  }
}

// Shared by Float, Int and Bool. "0.5" passes for Float and is refused for the other two, which
// need a whole number. A default that is present but empty is refused for all three.
void ruleNumberDefault(Check& c, const PinView& p, PinTally& tally) {
  ++tally.settings;
  const bool integer = p.type() != PinDatatype::Float;
  double v = 0.0;
  // isfinite is needed on top of the parse: strtod reads "inf" and "nan" as numbers, and turns a
  // value too large for a double into infinity.
  if (p.hasDef && (!parseWhole(host::trim(p.def), integer, &v) || !std::isfinite(v)))
    c.fail("pin-default", p.index, -1,
           p.who + ": default \"" + p.def + "\" is not a valid " + (integer ? "integer" : "number"));
}

void ruleStreamDefault(Check& c, const PinView& p, PinTally& tally) {
  ++tally.streams;
  double v = 0.0;
  // A blank default is let through for a stream, unlike for the numeric settings.
  if (p.hasDef && !host::trim(p.def).empty() && (!parseWhole(host::trim(p.def), false, &v) || !std::isfinite(v)))
    c.fail("pin-default", p.index, -1, p.who + ": default \"" + p.def + "\" is not a number of volts");
}

// A stream's datatype text, when it has one, is a hint of four numbers.
void ruleStreamHint(Check& c, const PinView& p, PinTally&) {
  if (!p.hasText || p.text.empty()) return;
  int numbers = 0;
  bool good = true;
  double v = 0.0;
  size_t s = 0;
  // Each turn takes the item from s up to the next comma, or up to the end for the last one.
  // "0,10,0,5" gives four good items. "0,10,0," gives four as well, but the last is empty and
  // clears good. Once good is false the items are still counted but no longer parsed.
  while (true) {
    const size_t comma = p.text.find(',', s);
    const std::string item = p.text.substr(s, comma == std::string::npos ? std::string::npos : comma - s);
    good = good && parseWhole(host::trim(item), false, &v);
    ++numbers;
    if (comma == std::string::npos) break;
    // After a trailing comma s equals the text's length. substr allows that and gives an empty
    // item, so the comma does not go unnoticed.
    s = comma + 1;
  }
  if (!good || numbers != 4)
    c.warn("pin-hint", p.index, -1, p.who + ": stream hint \"" + p.text + "\" is not four numbers");
}

void ruleTextSetting(Check&, const PinView&, PinTally& tally) { ++tally.settings; }

// Not one of the datatype numbers viewPin knows, so a rule for every pin cannot be mistaken for a
// rule about one datatype.
constexpr int32_t kAnyDatatype = -1;

// The rules, in the order they are applied to each property.
const PinRule kPinRules[] = {
    {kAnyDatatype, &ruleDirection},
    {kAnyDatatype, &ruleDatatype},
    {kAnyDatatype, &ruleFlags},
    {kAnyDatatype, &ruleOutputs},
    {kAnyDatatype, &ruleNames},
    {static_cast<int32_t>(PinDatatype::Choice), &ruleChoices},
    {static_cast<int32_t>(PinDatatype::Float), &ruleNumberDefault},
    {static_cast<int32_t>(PinDatatype::Int), &ruleNumberDefault},
    {static_cast<int32_t>(PinDatatype::Bool), &ruleNumberDefault},
    {static_cast<int32_t>(PinDatatype::Stream), &ruleStreamDefault},
    {static_cast<int32_t>(PinDatatype::Stream), &ruleStreamHint},
    {static_cast<int32_t>(PinDatatype::Text), &ruleTextSetting},
};

// The module object's dispatcher, asked for one property.
intptr_t queryPin(PluginRecord* rec, int32_t index, PinProperties* p) {
  // Clearing first gives padding and fields the module leaves alone the same bytes in every query.
  // The memcmp in viewPin depends on it, and so does readPinTable, which reuses one record for all
  // indexes and must not carry values over from the previous property.
  std::memset(p, 0, sizeof *p);
  return rec->dispatcher(rec, static_cast<int32_t>(DispatcherOpcode::GetPinProperties), index, 0, p, 0.0f);
}

// Every property up to the first that answers 0 (at most 4096).
std::vector<PinProperties> readPinTable(Check& c, PluginRecord* rec) {
  PinProperties p;
  // Index -1 is outside any table, so a module that only tests the upper bound is caught here.
  if (queryPin(rec, -1, &p) != 0) c.fail("pin-answers", -1, -1, "GetPinProperties(-1) answered a property");
  constexpr int32_t kMax = 4096;
  std::vector<PinProperties> table;
  for (int32_t i = 0; i < kMax; ++i) {
    c.reporter().progress(i, "", -1, "GetPinProperties(" + std::to_string(i) + ")");
    const intptr_t answer = queryPin(rec, i, &p);
    if (answer == 0) break;
    // Any answer but 0 still counts as a property: a 2 gives a warning and the entry is kept.
    if (answer != 1) c.warn("pin-answers", i, -1, "GetPinProperties answered " + std::to_string(answer) + ", not 1");
    table.push_back(p);
  }
  // The table fills up only when none of the indexes 0 to 4095 answered 0. A module with exactly
  // 4096 properties is reported as well, because index 4096 is never asked.
  if (table.size() == static_cast<size_t>(kMax)) c.fail("pin-answers", -1, -1, "GetPinProperties never answers 0");
  return table;
}

// One property asked again (the same answer), its texts checked, and what the rules see of it.
PinView viewPin(Check& c, PluginRecord* rec, const void* anchor, const std::vector<PinProperties>& table, int32_t i) {
  PinView v;
  v.index = i;
  v.count = static_cast<int32_t>(table.size());
  v.q = &table[static_cast<size_t>(i)];
  const PinProperties& q = *v.q;
  PinProperties second;
  c.reporter().progress(i, "", -1, "GetPinProperties(" + std::to_string(i) + "), asked again");
  queryPin(rec, i, &second);
  // Compares the whole record byte by byte, pointers included, so the texts and the member must be
  // at the same addresses in both answers.
  if (std::memcmp(&second, &q, sizeof q) != 0)
    c.fail("pin-answers", i, -1, "property " + std::to_string(i) + " answers differently to a second query");
  const std::string label = "property " + std::to_string(i);
  checkText(c, (label + " name").c_str(), q.name, anchor, false, i, &v.name);
  // Built straight after the name check, because the checks of the default and the datatype text
  // use it in their messages. With a refused or empty name it is just "property 3".
  v.who = label + (v.name.empty() ? "" : " \"" + host::cp1252ToUtf8(v.name) + "\"");
  v.hasDef =
      q.defaultValue != nullptr && checkText(c, (v.who + " default").c_str(), q.defaultValue, anchor, true, i, &v.def);
  v.hasText = q.datatypeText != nullptr &&
              checkText(c, (v.who + " datatype text").c_str(), q.datatypeText, anchor, true, i, &v.text);
  v.knownDirection = q.direction == 0 || q.direction == 1 || q.direction == 3;
  v.knownType =
      q.datatype == 0 || q.datatype == 1 || q.datatype == 4 || q.datatype == 5 || q.datatype == 6 || q.datatype == 8;
  return v;
}

// Members belong to each object: two objects must give distinct variables, and no two properties
// one member. An opened object answers as the fresh one did (the tables are static).
void checkSecondObject(Check& c, const RawLibrary& lib, const std::vector<PinProperties>& table) {
  c.reporter().progress(-1, "", -1, "makeModule for a second object");
  // The first object has not been closed yet, so both objects' members exist at the same time.
  // Otherwise the second could be given the first one's memory, and equal addresses would prove
  // nothing.
  PluginRecord* other = lib.makeModule(0, 1, &nullHost, 2);
  if (other == nullptr || other->dispatcher == nullptr) return;
  c.reporter().progress(-1, "", -1, "Open of the second object");
  other->dispatcher(other, static_cast<int32_t>(DispatcherOpcode::Open), 0, 0, nullptr, 0.0f);
  std::map<void*, int32_t> members;
  for (int32_t i = 0; i < static_cast<int32_t>(table.size()); ++i) {
    const PinProperties& q = table[static_cast<size_t>(i)];
    PinProperties p;
    c.reporter().progress(i, "", -1, "GetPinProperties(" + std::to_string(i) + ") after Open");
    if (queryPin(other, i, &p) == 0) {
      c.fail("pin-answers", i, -1, "property " + std::to_string(i) + " is gone after Open");
      continue;
    }
    // Texts are compared by address, as static tables give every object the same pointers. The
    // variable is left out because it has to differ between objects; it gets its own test below.
    if (p.direction != q.direction || p.datatype != q.datatype || p.name != q.name ||
        p.defaultValue != q.defaultValue || p.datatypeText != q.datatypeText || p.flags != q.flags)
      c.fail("pin-answers", i, -1, "property " + std::to_string(i) + " answers differently after Open");
    // A property without a member has nothing to compare, and several of them would otherwise look
    // like duplicates under the null key.
    if (q.variable == nullptr) continue;
    if (p.variable == q.variable)
      c.fail("pin-member", i, -1,
             "property " + std::to_string(i) +
                 " designates the same member in two module objects (a static shared by all instances)");
    // Looks for sharing within the first object, whose addresses are the keys. If properties 2 and
    // 6 designate one address, 6 is reported as sharing with 2.
    if (members.count(q.variable) != 0)
      c.fail("pin-member", i, -1,
             "property " + std::to_string(i) + " designates the same member as property " +
                 std::to_string(members[q.variable]));
    members[q.variable] = i;
  }
  c.reporter().progress(-1, "", -1, "Close of the second object");
  other->dispatcher(other, static_cast<int32_t>(DispatcherOpcode::Close), 0, 0, nullptr, 0.0f);
}

}  // namespace

std::string checkPinTable(Check& c, const std::string& path) {
  c.reporter().progress(-1, "", -1, "loading the library");
  RawLibrary lib(path);
  if (!canMakeModules(c, lib)) return {};
  c.reporter().progress(-1, "", -1, "makeModule(0, 1)");
  // This object is never opened and has no callback: its property table has to be readable
  // straight after makeModule.
  PluginRecord* rec = lib.makeModule(0, 1, nullptr, 0);
  if (rec == nullptr || rec->dispatcher == nullptr) {
    c.fail("pins", -1, -1, "makeModule(0, 1) made no module with a dispatcher");
    return {};
  }
  const void* anchor = reinterpret_cast<const void*>(lib.makeModule);
  const std::vector<PinProperties> table = readPinTable(c, rec);
  PinTally tally;
  for (int32_t i = 0; i < static_cast<int32_t>(table.size()); ++i) {
    const PinView view = viewPin(c, rec, anchor, table, i);
    for (const PinRule& rule : kPinRules)
      if (rule.datatype == kAnyDatatype || (view.knownType && rule.datatype == view.q->datatype))
        rule.check(c, view, tally);
  }
  // Must come before the Close below, since it compares the second object's members with addresses
  // from this one.
  checkSecondObject(c, lib, table);
  c.reporter().progress(-1, "", -1, "Close");
  const intptr_t closed = rec->dispatcher(rec, static_cast<int32_t>(DispatcherOpcode::Close), 0, 0, nullptr, 0.0f);
  if (closed != 1) c.fail("pins", -1, -1, "Close answered " + std::to_string(closed) + ", not 1");
  return std::to_string(table.size()) + " properties (" + std::to_string(tally.streams) + " streams, " +
         std::to_string(tally.settings) +
         " settings): directions and datatypes known, texts terminated, choice lists "
         "parse, defaults valid, answers stable and the same after Open, members distinct per object";
}

// ---------------------------------------------------------------- lifecycle

namespace {

// For opcodes that have an enumerator. checkOpcodesWithoutCallback calls the dispatcher directly
// where it sends bare numbers.
intptr_t dispatch(PluginRecord* rec, DispatcherOpcode op, int32_t index, int32_t value, void* pointer, float opt) {
  return rec->dispatcher(rec, static_cast<int32_t>(op), index, value, pointer, opt);
}

// The fields of a record makeModule(0, 1, nullptr, 4242) just gave.
void checkNewRecord(Check& c, const PluginRecord* rec) {
  if (rec->version != 1) c.fail("record", -1, -1, "record version is " + std::to_string(rec->version) + ", not 1");
  if (rec->hostHandle != 4242) c.fail("record", -1, -1, "record hostHandle does not keep makeModule's handle");
  if (rec->object == nullptr) c.fail("record", -1, -1, "record object is null");
  if (rec->reserved0 != 0 || rec->reserved1[0] != 0 || rec->reserved1[1] != 0 || rec->reserved1[2] != 0 ||
      rec->reserved1[3] != 0)
    c.fail("record", -1, -1, "the record's reserved words are not 0");
  // These are the values before any setter has run, so this has to precede
  // checkOpcodesWithoutCallback, which sets 48000 and 512. Comparing floats exactly is fine, as
  // 44100 has an exact float representation.
  if (rec->sampleRate != 44100.0f || rec->blockSize != 1024)
    c.fail("record", -1, -1,
           "a new record holds " + numberText(rec->sampleRate) + " Hz and " + std::to_string(rec->blockSize) +
               " samples, not 44100 and 1024");
}

void checkProcessInfo(Check& c, PluginRecord* rec, const ModuleProperties& props) {
  // The answer is a pointer carried in the intptr_t, with 0 for none.
  const intptr_t info = dispatch(rec, DispatcherOpcode::GetProcessInfo, 0, 0, nullptr, 0.0f);
  if (props.sdkVersion == 2100) {
    if (info != 0) c.fail("record", -1, -1, "GetProcessInfo answered a record in the 2100 revision");
  } else if (info == 0) {
    c.fail("record", -1, -1, "GetProcessInfo answered 0");
  } else {
    const auto* pi = reinterpret_cast<const ProcessInfo*>(info);
    // The order of the tests matters: selection is compared with null before its function is read.
    // That function must be the very one the record's process entry holds.
    if (pi->one != 1 || pi->size != 16 || pi->zero != 0 || pi->selection == nullptr ||
        pi->selection->function != rec->process)
      c.fail("record", -1, -1, "GetProcessInfo's record is not {1, 16, the current selection, 0}");
  }
}

void checkOpcodesWithoutCallback(Check& c, PluginRecord* rec) {
  c.reporter().progress(-1, "", -1, "dispatcher opcodes without a host callback");
  // Each setter gets a decoy in the argument it should ignore. Here a module reading the integer
  // would store 7 instead of 48000; in SetBlockSize one reading the float would store 3 instead of
  // 512.
  if (dispatch(rec, DispatcherOpcode::SetSampleRate, 0, 7, nullptr, 48000.0f) != 0 || rec->sampleRate != 48000.0f)
    c.fail("record", -1, -1, "SetSampleRate did not take the rate from its float argument");
  if (dispatch(rec, DispatcherOpcode::SetBlockSize, 0, 512, nullptr, 3.0f) != 0 || rec->blockSize != 512)
    c.fail("record", -1, -1, "SetBlockSize did not take the size from its value argument");
  for (int32_t op : {4, 5, 7, 9, 10, 11, 14, 15, 16, 17, 18, 19, 20, 21, 64, -1}) {
    c.reporter().progress(-1, "", -1, "dispatcher opcode " + std::to_string(op));
    if (rec->dispatcher(rec, op, 0, 0, nullptr, 0.0f) != 0)
      c.fail("record", -1, -1, "unknown dispatcher opcode " + std::to_string(op) + " answered non-zero");
  }
  if (dispatch(rec, DispatcherOpcode::Resume, 0, 0, nullptr, 0.0f) != 0 ||
      dispatch(rec, DispatcherOpcode::Resume, 1, 0, nullptr, 0.0f) != 0 ||
      dispatch(rec, DispatcherOpcode::Notify, 0, 0, nullptr, 0.0f) != 0)
    c.fail("record", -1, -1, "Resume or Notify answered non-zero");
}

void openAndCloseWithoutCallback(Check& c, PluginRecord* rec) {
  c.reporter().progress(-1, "", -1, "Open without a host callback");
  // Read directly before Open, so that a difference afterwards can only come from that call.
  const FpState before = readFpState();
  dispatch(rec, DispatcherOpcode::Open, 0, 0, nullptr, 0.0f);
  if (readFpState() != before) {
    c.fail("fp-state", -1, -1,
           "Open changed the floating-point control state: " + describeFpChange(before, readFpState()));
    // Puts the old state back, so that one finding does not change the arithmetic of everything
    // that runs later in this process. The message has to be built first, as it reads the changed
    // state.
    writeFpState(before);
  }
  if (rec->process == nullptr)
    c.fail("process-function", -1, -1, "the process entry is null after Open without a host callback");
  EventRecord ev;
  std::memset(&ev, 0, sizeof ev);
  ev.kind = static_cast<int32_t>(EventKind::StatusChange);
  ev.value = PinStatus::Running;
  c.reporter().progress(-1, "", -1, "a status change without pins");
  // Called without a null test, because lifecycleWithoutCallback goes no further when one of the
  // record's three entries is missing.
  rec->event(rec->object, &ev);
  c.reporter().progress(-1, "", -1, "Close without a host callback");
  // Close comes last, and the record is not touched again after it.
  if (dispatch(rec, DispatcherOpcode::Close, 0, 0, nullptr, 0.0f) != 1)
    c.fail("record", -1, -1, "Close answered other than 1");
}

// Without a host callback every request answers 0: the module must still open and close. False when
// the check cannot go on.
bool lifecycleWithoutCallback(Check& c, const std::string& path) {
  c.reporter().progress(-1, "", -1, "loading the library");
  RawLibrary lib(path);
  if (!canMakeModules(c, lib)) return false;
  ModuleProperties props;
  // If getModuleProperties is missing, sdkVersion stays 0 and checkProcessInfo expects a record,
  // as it does for every revision other than 2100.
  std::memset(&props, 0, sizeof props);
  if (lib.getModuleProperties) lib.getModuleProperties(0, &props);
  c.reporter().progress(-1, "", -1, "makeModule without a host callback");
  PluginRecord* rec = lib.makeModule(0, 1, nullptr, 4242);
  if (rec == nullptr || rec->dispatcher == nullptr || rec->process == nullptr || rec->event == nullptr) {
    c.fail("record", -1, -1, "makeModule(0, 1) gave no record with its three entries");
    return false;
  }
  // The order is fixed: the fresh fields are read before the opcodes change them, and Close inside
  // the last step ends the record's use.
  checkNewRecord(c, rec);
  checkProcessInfo(c, rec, props);
  checkOpcodesWithoutCallback(c, rec);
  openAndCloseWithoutCallback(c, rec);
  return true;
}

// With the host: a process call and an event before Open do nothing; then the module opens,
// selects a process function, takes other event kinds and runs. False when the check cannot go on.
bool lifecycleWithHost(Check& c) {
  RigOptions o;
  o.blockSize = 128;
  Rig rig(c, o);
  if (!rig.ok()) return false;
  c.start(rig);
  rig.setContext("before Open");
  for (int32_t pin : c.streamInputs()) rig.setInputRandom(pin);
  if (!rig.process(0, 0)) return false;
  // Sent before Open, where they are to have no effect; the same status is therefore sent again
  // after Open, ahead of the blocks that run.
  for (int32_t pin : c.eventPins()) rig.status(pin, PinStatus::Running);
  rig.setContext("");
  if (!rig.open()) return false;
  // The module is expected to announce its choice during Open, so a count of 0 at this point means
  // it announced none.
  if (rig.instance().processFunctionChanges() == 0)
    c.warn("process-function", -1, 0, "Open selected no process function (no ProcessFunctionChanged)");
  // The value fields are filled with non-zero numbers so that a module acting on them has
  // something to act on. No answer is judged here; the blocks run below show whether the module
  // still works.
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
  return true;
}

}  // namespace

std::string checkLifecycle(Check& c, const std::string& path) {
  // The second half is skipped when the first cannot go on; findings alone do not stop it. The
  // first half's own RawLibrary has already been released by the time the second begins.
  if (!lifecycleWithoutCallback(c, path) || !lifecycleWithHost(c)) return {};
  return "record fields, opcodes and Open/Close without a callback; process and events before Open ignored; "
         "open selects a process function";
}

}  // namespace validator
