/*
 * Turns the file and library names of a patch into paths to open, and words the errors for names
 * that lead nowhere. Input files are sought in the patch's folder, then in the output folder;
 * findInputFile() and missingInputFile() must agree on those places. resolveLibrary() returns a
 * regular file's path or throws HostError.
 */
#include "engine/paths.h"

#include <algorithm>
#include <filesystem>

#include "host/instance.h"
#include "host/library.h"
#include "host/text.h"

namespace host {

namespace fs = std::filesystem;

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test goes first: for a shorter string the subtraction would wrap and compare() would
  // throw.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string absolutePath(const std::string& path, const std::string& baseDir) {
  fs::path p(path);
  if (!p.is_absolute()) p = fs::path(baseDir.empty() ? "." : baseDir) / p;
  std::error_code ec;
  const fs::path a = fs::absolute(p, ec);
  return (ec ? p : a).lexically_normal().string();
}

std::string findInputFile(const std::string& name, const std::string& baseDir, const std::string& otherDir) {
  const std::string first = absolutePath(name, baseDir);
  std::error_code ec;
  // When neither place has the file the first path is returned, so a result does not prove that
  // the file exists.
  if (fs::path(name).is_absolute() || otherDir.empty() || fs::exists(first, ec)) return first;
  const std::string second = absolutePath(name, otherDir);
  return fs::exists(second, ec) ? second : first;
}

namespace {

// A folder as an absolute path, without a separator at its end.
std::string folderPath(const std::string& dir) {
  std::error_code ec;
  const fs::path p = fs::absolute(fs::path(dir.empty() ? "." : dir), ec).lexically_normal();
  // Normalizing "/a/b/" keeps the last separator, which leaves an empty file name; the parent path
  // is then "/a/b". A root stays as it is.
  return (p.has_filename() || p == p.root_path() ? p : p.parent_path()).string();
}

}  // namespace

std::string missingInputFile(const std::string& name, const std::string& baseDir, const std::string& otherDir) {
  if (fs::path(name).is_absolute()) return "no file " + name;
  std::string message = "no file " + quote(name) + ": looked for " + absolutePath(name, baseDir) +
                        " (relative to the patch's folder " + folderPath(baseDir) + ")";
  if (!otherDir.empty())
    message += " and " + absolutePath(name, otherDir) + " (relative to the output folder " + folderPath(otherDir) + ")";
  return message;
}

bool namesLibraryFile(const std::string& name) {
  return name.find('/') != std::string::npos || name.find('\\') != std::string::npos || endsWith(name, ".so") ||
         endsWith(name, ".dll");
}

std::vector<std::string> listDeliverables(const std::string& pluginDir) {
  std::vector<std::string> names;
  std::error_code ec;
  // This works as a suffix only while pluginFileName() puts nothing before the name.
  const std::string suffix = pluginFileName("");
  // With the error code nothing is thrown here: a folder that cannot be read gives an empty list,
  // which suits a caller already building an error message.
  for (fs::directory_iterator it(pluginDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (endsWith(file, suffix) && file.size() > suffix.size())
      names.push_back(file.substr(0, file.size() - suffix.size()));
  }
  // Directory order is unspecified; sorting keeps messages and comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string resolveLibrary(const std::string& name, const std::string& pluginDir, const std::string& baseDir) {
  std::error_code ec;
  if (namesLibraryFile(name)) {
    const std::string path = absolutePath(name, baseDir);
    if (!fs::is_regular_file(path, ec))
      throw HostError(
          "no module library file " + path +
          (fs::path(name).is_absolute() ? "" : " (relative to the patch's folder " + folderPath(baseDir) + ")"));
    return path;
  }
  if (name.empty()) throw HostError("the library name is empty");
  const std::string path = pluginPath(pluginDir, name);
  if (fs::is_regular_file(path, ec)) return path;
  // Reached only once the file is known to be missing, to tell an absent folder from a wrong name.
  if (!fs::is_directory(pluginDir, ec))
    throw HostError("no module library " + quote(name) + ": the plug-in folder " + pluginDir + " does not exist");
  throw HostError("no module library " + quote(name) + " in " + pluginDir +
                  " (found: " + joinQuoted(listDeliverables(pluginDir)) + ")");
}

}  // namespace host
