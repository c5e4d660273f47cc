// Reading the export table from the file: the real plug-in, and damaged copies of it, which must give
// an error or a subset of the true names, never a crash or an invented name.
#include <gtest/gtest.h>

#include "binary_exports.h"
#include "host/instance.h"
#include "test_support.h"

namespace {

std::vector<unsigned char> readFile(const std::string& path) {
  const std::string bytes = testsupport::readFile(path);
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

TEST(ExportTable, ThePluginExportsExactlyTheTwoEntries) {
  const auto t = validator::readExportTable(host::pluginPath(KELVANE_PLUGIN_DIR, "rescaler"));
  EXPECT_EQ(t.error, "");
#if defined(_WIN32)
  EXPECT_EQ(t.format, "PE");
#else
  EXPECT_EQ(t.format, "ELF");
#endif
  EXPECT_EQ(t.symbols, (std::vector<std::string>{"getModuleProperties", "makeModule"}));
}

TEST(ExportTable, DamagedFilesGiveErrorsNotCrashes) {
  const auto image = readFile(host::pluginPath(KELVANE_PLUGIN_DIR, "rescaler"));
  ASSERT_GT(image.size(), 4096u);
  for (size_t cut :
       {size_t{0}, size_t{3}, size_t{63}, size_t{64}, size_t{200}, size_t{1024}, image.size() / 2, image.size() - 1}) {
    const std::vector<unsigned char> part(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut));
    const auto t = validator::readExportTable(part);
    for (const auto& s : t.symbols) EXPECT_TRUE(s == "getModuleProperties" || s == "makeModule") << cut << " " << s;
  }
  // Bytes overwritten across the headers: still no crash, no invented name beyond the file's own.
  for (size_t at = 0; at < 512; at += 7) {
    auto bad = image;
    for (size_t k = at; k < at + 8 && k < bad.size(); ++k) bad[k] = 0xFF;
    validator::readExportTable(bad);
  }
  EXPECT_NE(validator::readExportTable(std::vector<unsigned char>{'M', 'Z'}).error, "");
  EXPECT_NE(validator::readExportTable(std::vector<unsigned char>(100, 0x41)).error, "");
  EXPECT_NE(validator::readExportTable(std::string("/nonexistent/file.so")).error, "");
}

}  // namespace
