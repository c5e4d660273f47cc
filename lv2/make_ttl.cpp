// kelvane-lv2-ttl BUNDLE BINARY NAME...: writes manifest.ttl and NAME.ttl into the bundle folder,
// from the module libraries NAME.so already in it. Each file is written whole or not at all.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "host/library.h"
#include "ttl.h"

namespace {

void writeFile(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temporary = path.string() + ".part";
  {
    std::ofstream out(temporary, std::ios::binary);
    out << text;
    out.close();
    if (!out) throw host::HostError(temporary.string() + ": cannot write");
  }
  std::filesystem::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: kelvane-lv2-ttl BUNDLE BINARY NAME...\n";
    return 1;
  }
  const std::filesystem::path bundle = argv[1];
  const std::string binary = argv[2];
  std::vector<std::string> names(argv + 3, argv + argc);
  try {
    for (const auto& name : names) {
      const auto library = host::ModuleLibrary::load((bundle / host::pluginFileName(name)).string());
      writeFile(bundle / (name + ".ttl"), lv2bridge::pluginTtl(*library, name));
    }
    writeFile(bundle / "manifest.ttl", lv2bridge::manifestTtl(names, binary));
  } catch (const std::exception& e) {
    std::cerr << "kelvane-lv2-ttl: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
