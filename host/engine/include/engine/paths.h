// Path rules: how a patch's library names and input file names become files.
#pragma once

#include <string>
#include <vector>

namespace host {

// Whether a library name is a path (it has a slash or a backslash, or ends in .so or .dll) rather
// than a deliverable name.
bool namesLibraryFile(const std::string& name);
// The library a patch names: a path (see namesLibraryFile; relative to baseDir), or a deliverable
// name in pluginDir. Throws HostError listing the deliverables found when there is none.
std::string resolveLibrary(const std::string& name, const std::string& pluginDir, const std::string& baseDir);
// Deliverable names in a plug-in folder, sorted.
std::vector<std::string> listDeliverables(const std::string& pluginDir);
// `path` made absolute, taken relative to `baseDir` when it is relative.
std::string absolutePath(const std::string& path, const std::string& baseDir);
// An input file a patch names: relative to `baseDir`, or else to `otherDir` (where earlier renders
// wrote their outputs) when it is only there. The first candidate when neither holds it.
std::string findInputFile(const std::string& name, const std::string& baseDir, const std::string& otherDir);
// The message for an input file that findInputFile did not find: the name and every path looked at,
// with the folder it was taken relative to.
std::string missingInputFile(const std::string& name, const std::string& baseDir, const std::string& otherDir);

}  // namespace host
