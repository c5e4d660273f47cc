#include "binary_exports.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace validator {

namespace {

// Bounds-checked little-endian reads: a malformed file gives an error, never a read past the end.
class Reader {
 public:
  explicit Reader(const std::vector<unsigned char>& bytes) : b_(bytes) {}
  // Subtracts instead of adding so that a huge size cannot wrap around: in a file of 100 bytes,
  // offset 90 plus size 2^64-1 would wrap to 89 and pass, while the test against the 10 bytes left
  // fails.
  bool has(uint64_t offset, uint64_t size) const { return offset <= b_.size() && size <= b_.size() - offset; }
  // Tests nothing itself; the range must have passed has() before. Bytes are joined from the last
  // to the first, so 3E 00 read with size 2 gives 0x003E, which is 62.
  uint64_t u(uint64_t offset, int size) const {
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | b_[offset + static_cast<uint64_t>(i)];
    return v;
  }
  // A zero-terminated name at offset; false when it runs off the end of the file.
  bool name(uint64_t offset, std::string* out) const {
    // Comes before the iterator is formed, because moving an iterator past the end is already
    // undefined.
    if (offset >= b_.size()) return false;
    const auto begin = b_.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto end = std::find(begin, b_.end(), 0);
    if (end == b_.end()) return false;
    out->assign(begin, end);
    return true;
  }

 private:
  const std::vector<unsigned char>& b_;
};

ExportTable fail(const std::string& format, const std::string& why, const std::string& machine = "") {
  ExportTable t;
  t.format = format;
  t.machine = machine;
  t.error = why;
  return t;
}

// The known codes are parameters because the two formats number the same processors differently: 3
// and 62 in ELF, 0x14C and 0x8664 in PE.
std::string machineName(uint64_t code, uint64_t i386, uint64_t x8664) {
  if (code == i386) return "i386";
  if (code == x8664) return "x86-64";
  char text[32];
  std::snprintf(text, sizeof text, "machine 0x%llx", static_cast<unsigned long long>(code));
  return text;
}

struct ElfSection {
  uint32_t type, link;
  uint64_t offset, size, entsize;
};

// Where the section headers are, and how to read them in this file's class.
struct ElfSections {
  bool is64;
  uint64_t shoff, shentsize, shnum;

  ElfSection at(const Reader& r, uint64_t i) const {
    const uint64_t s = shoff + i * shentsize;
    ElfSection sec;
    sec.type = static_cast<uint32_t>(r.u(s + 4, 4));
    sec.offset = is64 ? r.u(s + 0x18, 8) : r.u(s + 0x10, 4);
    sec.size = is64 ? r.u(s + 0x20, 8) : r.u(s + 0x14, 4);
    sec.link = static_cast<uint32_t>(r.u(is64 ? s + 0x28 : s + 0x18, 4));
    sec.entsize = is64 ? r.u(s + 0x38, 8) : r.u(s + 0x24, 4);
    return sec;
  }
};

// Adds the exported names of one dynamic symbol table to `symbols`; the reason when it cannot.
std::string readElfDynSym(const Reader& r, const ElfSections& h, const ElfSection& sym,
                          std::vector<std::string>& symbols) {
  if (sym.link >= h.shnum) return "dynamic symbol table without a string table";
  const ElfSection str = h.at(r, sym.link);
  const bool is64 = h.is64;
  const uint64_t entsize = is64 ? 24 : 16;
  if (sym.entsize != entsize || !r.has(sym.offset, sym.size) || !r.has(str.offset, str.size))
    return "malformed dynamic symbol table";
  for (uint64_t e = 1; e < sym.size / entsize; ++e) {  // entry 0 is the null symbol
    const uint64_t s = sym.offset + e * entsize;
    const uint64_t nameOff = r.u(s, 4);
    const uint64_t info = is64 ? r.u(s + 4, 1) : r.u(s + 12, 1);
    const uint64_t other = is64 ? r.u(s + 5, 1) : r.u(s + 13, 1);
    const uint64_t shndx = is64 ? r.u(s + 6, 2) : r.u(s + 14, 2);
    const uint64_t bind = info >> 4, visibility = other & 3;
    const bool visible = (bind == 1 || bind == 2 || bind == 10) && (visibility == 0 || visibility == 3);
    if (shndx == 0 || !visible) continue;  // undefined, local or hidden
    std::string name;
    if (nameOff >= str.size || !r.name(str.offset + nameOff, &name)) return "symbol name out of bounds";
    symbols.push_back(name);
  }
  return "";
}

// Defined symbols of .dynsym with global or weak binding and default or protected visibility: what
// the dynamic linker lets another object find. Section headers locate the table and its strings.
ExportTable readElf(const std::vector<unsigned char>& bytes) {
  Reader r(bytes);
  if (!r.has(0, 64)) return fail("ELF", "file too short for an ELF header");
  const bool is64 = bytes[4] == 2;
  if (bytes[4] != 1 && !is64) return fail("ELF", "unknown ELF class");
  if (bytes[5] != 1) return fail("ELF", "not a little-endian ELF file");
  const std::string machine = machineName(r.u(0x12, 2), 3, 62);
  const ElfSections h{is64, is64 ? r.u(0x28, 8) : r.u(0x20, 4), r.u(is64 ? 0x3A : 0x2E, 2), r.u(is64 ? 0x3C : 0x30, 2)};
  if (h.shoff == 0 || h.shnum == 0 || h.shentsize < (is64 ? 64u : 40u) || !r.has(h.shoff, h.shnum * h.shentsize))
    return fail("ELF", "no readable section header table", machine);
  constexpr uint32_t kDynSym = 11;
  ExportTable t;
  t.format = "ELF";
  t.machine = machine;
  bool found = false;
  for (uint64_t i = 0; i < h.shnum; ++i) {
    const ElfSection sym = h.at(r, i);
    if (sym.type != kDynSym) continue;
    found = true;
    const std::string error = readElfDynSym(r, h, sym, t.symbols);
    if (!error.empty()) return fail("ELF", error, machine);
  }
  if (!found) return fail("ELF", "no dynamic symbol table", machine);
  std::sort(t.symbols.begin(), t.symbols.end());
  return t;
}

// Names of the export directory; exports by ordinal only count as a nameless "#ordinal".
ExportTable readPe(const std::vector<unsigned char>& bytes) {
  Reader r(bytes);
  // Within the 0x40 bytes readExportTable has made sure of. The offset read here can point
  // anywhere and is tested next.
  const uint64_t pe = r.u(0x3C, 4);
  if (!r.has(pe, 24) || r.u(pe, 4) != 0x00004550) return fail("PE", "no PE signature");
  const std::string machine = machineName(r.u(pe + 4, 2), 0x14C, 0x8664);
  const uint64_t sections = r.u(pe + 6, 2);
  const uint64_t optSize = r.u(pe + 20, 2);
  const uint64_t opt = pe + 24;
  if (!r.has(opt, optSize) || optSize < 2) return fail("PE", "truncated optional header", machine);
  const uint64_t magic = r.u(opt, 2);
  uint64_t dirs;
  // The 64-bit optional header has its directories 16 bytes further on.
  if (magic == 0x10B) {
    dirs = opt + 96;
  } else if (magic == 0x20B) {
    dirs = opt + 112;
  } else {
    return fail("PE", "unknown optional header", machine);
  }
  ExportTable t;
  t.format = "PE";
  t.machine = machine;
  if (dirs + 8 > opt + optSize) return t;  // no data directories: nothing exported
  const uint64_t exportRva = r.u(dirs, 4);
  if (exportRva == 0) return t;
  const uint64_t sectionTable = opt + optSize;
  if (!r.has(sectionTable, sections * 40)) return fail("PE", "truncated section table", machine);
  // Turns an address in the loaded image into a file offset. With a section at va 0x2000, rawSize
  // 0x600 and raw 0x1400, address 0x2010 becomes 0x1410; 0x2700 is refused, as the file holds no
  // bytes for it.
  const auto fileOffset = [&](uint64_t rva, uint64_t* off) {
    for (uint64_t i = 0; i < sections; ++i) {
      const uint64_t s = sectionTable + i * 40;
      const uint64_t vsize = r.u(s + 8, 4), va = r.u(s + 12, 4), rawSize = r.u(s + 16, 4), raw = r.u(s + 20, 4);
      const uint64_t span = std::max(vsize, rawSize);
      if (rva >= va && rva < va + span && rva - va < rawSize) {
        *off = raw + (rva - va);
        return true;
      }
    }
    return false;
  };
  uint64_t dir = 0;
  if (!fileOffset(exportRva, &dir) || !r.has(dir, 40)) return fail("PE", "export directory outside the file", machine);
  const uint64_t functions = r.u(dir + 20, 4), names = r.u(dir + 24, 4);
  const uint64_t namesRva = r.u(dir + 32, 4);
  uint64_t namesOff = 0;
  if (names > 0 && (!fileOffset(namesRva, &namesOff) || !r.has(namesOff, names * 4)))
    return fail("PE", "export name table outside the file", machine);
  for (uint64_t i = 0; i < names; ++i) {
    uint64_t nameOff = 0;
    std::string name;
    if (!fileOffset(r.u(namesOff + i * 4, 4), &nameOff) || !r.name(nameOff, &name))
      return fail("PE", "export name outside the file", machine);
    t.symbols.push_back(name);
  }
  // Entries of the address table that no name designates are exports by ordinal only.
  uint64_t eat = 0, live = 0;
  // With 5 slots, one of them 0, and 3 names, live is 4 and one "#ordinal" is added. If the
  // address table cannot be read, live stays 0 and none is.
  if (functions > 0 && fileOffset(r.u(dir + 28, 4), &eat) && r.has(eat, functions * 4))
    for (uint64_t i = 0; i < functions; ++i) live += r.u(eat + i * 4, 4) != 0 ? 1 : 0;
  for (uint64_t i = names; i < live; ++i) t.symbols.push_back("#ordinal");
  std::sort(t.symbols.begin(), t.symbols.end());
  return t;
}

}  // namespace

ExportTable readExportTable(const std::vector<unsigned char>& image) {
  if (image.size() >= 4 && std::memcmp(image.data(),
                                       "\x7f"
                                       "ELF",
                                       4) == 0)
    return readElf(image);
  if (image.size() >= 0x40 && image[0] == 'M' && image[1] == 'Z') return readPe(image);
  return fail("", "neither an ELF nor a PE file");
}

ExportTable readExportTable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("", "cannot open the file");
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return readExportTable(bytes);
}

}  // namespace validator
