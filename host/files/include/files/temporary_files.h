// The temporary-file transaction of every output the host writes: each file is written under a
// temporary name beside its place, and all of them are put in place at the end, all or none; a
// signal handler can remove the temporary files of a program that is being ended.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host {

// A temporary name beside `target`, in the same folder, unique to this process and `tag`, that stays
// within the file system's limit on a name's length however long the target's name is.
std::string temporaryPath(const std::string& target, const std::string& tag);

// Puts each temporary file in the place of its target, all or none: when one fails, those already
// put in place are put back, every target is as it was, and HostError says which failed and why. The
// previous files are removed once all have succeeded. Signals are held back while it runs.
void replaceFiles(const std::vector<std::pair<std::string, std::string>>& temporaryAndTarget);

// Temporary files that must not outlive the program, however it ends: while an object of this class
// lives, its files are removed by removeTemporaryFiles(), which a signal handler, an exit handler or
// a watchdog thread may call at any moment. The object does not remove them itself.
class TemporaryFiles {
 public:
  // Throws HostError when too many lists are registered at once.
  explicit TemporaryFiles(std::vector<std::string> paths);
  ~TemporaryFiles();
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;

  const std::vector<std::string>& paths() const { return paths_; }
  // Removes the files that exist (not async-signal-safe).
  void remove() const;

  // The list of names a signal handler reads.
  struct Registered;

 private:
  std::vector<std::string> paths_;
  std::vector<const char*> names_;
  std::unique_ptr<const Registered> entry_;  // what the slot publishes
  int slot_ = -1;
};

// Removes every file of every live TemporaryFiles, for good: afterwards the program must end (a
// TemporaryFiles destroyed after this waits for that). Async-signal-safe.
void removeTemporaryFiles() noexcept;

}  // namespace host
