// What the test programs share: module libraries loaded once per program, a library's identity and
// pin table checked against the kit's pin descriptions, the bits of a float, NaN and infinity, whole
// files, and (on Linux) running a command.
//
// KELVANE_PLUGIN_DIR and KELVANE_FIXTURE_DIR are the folders kelvane_add_test gives every test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#if !defined(_WIN32)
#include <sys/wait.h>

#include <cstdio>
#endif

#include "host/instance.h"
#include "host/library.h"
#include "modulekit/module_base.h"

namespace testsupport {

// ---- module libraries ----

// The library at `path`, loaded the first time it is asked for and kept for the whole program.
inline std::shared_ptr<host::ModuleLibrary> loadOnce(const std::string& path) {
  static std::map<std::string, std::shared_ptr<host::ModuleLibrary>> loaded;
  auto& lib = loaded[path];
  if (!lib) lib = host::ModuleLibrary::load(path);
  return lib;
}

#ifdef KELVANE_PLUGIN_DIR
// A deliverable of the plug-in folder ("rescaler"), loaded once.
inline std::shared_ptr<host::ModuleLibrary> deliverable(const std::string& name) {
  return loadOnce(host::pluginPath(KELVANE_PLUGIN_DIR, name));
}
#endif

#ifdef KELVANE_FIXTURE_DIR
// A module that only tests load ("patchprobe"), loaded once.
inline std::shared_ptr<host::ModuleLibrary> fixture(const std::string& name) {
  return loadOnce(host::pluginPath(KELVANE_FIXTURE_DIR, name));
}
#endif

// ---- identity and pin tables ----

// The id, name and kit revision a library reports.
inline void expectIdentity(const host::ModuleLibrary& lib, const char* id, const char* name, int32_t sdkVersion) {
  EXPECT_EQ(lib.identity().id, id);
  EXPECT_EQ(lib.identity().name, name);
  EXPECT_EQ(lib.identity().sdkVersion, sdkVersion);
}

// One pin as the host read it, against the kit's description of it; `index` is its place in the
// module's table and so its host pin.
inline void expectPin(const host::PinInfo& p, const modulekit::PinSpec& e, size_t index) {
  SCOPED_TRACE(e.name);
  EXPECT_EQ(p.name, e.name);
  EXPECT_EQ(p.hostPin, static_cast<int32_t>(index));
  EXPECT_EQ(p.direction, e.direction);
  EXPECT_EQ(p.datatype, e.datatype);
  EXPECT_EQ(p.hasDefault, e.defaultValue != nullptr);
  if (e.defaultValue != nullptr) {
    EXPECT_EQ(p.defaultValue, e.defaultValue);
  }
  EXPECT_EQ(p.hasDatatypeText, e.datatypeText != nullptr);
  if (e.datatypeText != nullptr) {
    EXPECT_EQ(p.datatypeText, e.datatypeText);
  }
  EXPECT_EQ(p.flags, e.flags);
  EXPECT_TRUE(p.hasVariable);
}

// The whole pin table a library reports, pin by pin, and no more pins than `expected`.
template <size_t N>
void expectPins(const host::ModuleLibrary& lib, const modulekit::PinSpec (&expected)[N]) {
  ASSERT_EQ(lib.pins().size(), N);
  for (size_t i = 0; i < N; ++i) expectPin(lib.pins()[i], expected[i], i);
}

// ---- numbers ----

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kNaNd = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfd = std::numeric_limits<double>::infinity();

// The bit pattern of a value, for comparisons that must hold to the last bit (and tell -0 from 0).
inline uint32_t bitsOf(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
inline uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// ---- files ----

// Every byte of a file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fresh folder for one test, removed with everything in it when the object goes (permissions a
// test took away are given back first). Its name joins `prefix`, the clock and a counter, so that
// tests running at the same time in several processes never share one.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix) {
    static std::atomic<unsigned> made{0};
    path_ = std::filesystem::temp_directory_path() /
            (prefix + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             std::to_string(made++));
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `name` in the folder, making the folders on the way; returns the file's path.
  std::string write(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// ---- commands ----

#if !defined(_WIN32)
struct CommandResult {
  int status;          // exit status; -1 when it ended by a signal or could not be started
  std::string output;  // stdout and stderr together
};

// Runs a shell command line with its stderr joined to its stdout, and waits for it.
inline CommandResult runCommand(const std::string& commandLine) {
  const std::string command = commandLine + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  CommandResult r{-1, ""};
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}
#endif

}  // namespace testsupport
