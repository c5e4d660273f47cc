#include "files/temporary_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/host_error.h"

namespace host {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- temporary files

namespace {

constexpr int kSlots = 64;

}  // namespace

// The lists of live TemporaryFiles objects. A list is complete before it is published here and is
// withdrawn before it is freed; once removal has started no list is freed any more (the program is
// ending), so a handler on any thread reads only lists that stay valid.
struct TemporaryFiles::Registered {
  const char* const* names;
  size_t count;
};

namespace {

std::atomic<const TemporaryFiles::Registered*> slots[kSlots];
std::atomic<bool> removing{false};

}  // namespace

TemporaryFiles::TemporaryFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {
  for (const auto& p : paths_) names_.push_back(p.c_str());
  entry_ = std::make_unique<const Registered>(Registered{names_.data(), names_.size()});
  for (int i = 0; i < kSlots; ++i) {
    const Registered* empty = nullptr;
    if (slots[i].compare_exchange_strong(empty, entry_.get())) {
      slot_ = i;
      return;
    }
  }
  throw HostError("too many temporary files at once");
}

TemporaryFiles::~TemporaryFiles() {
  slots[slot_].exchange(nullptr);
  if (removing.load()) {
    // Another thread is removing the files and ending the program; it may still read the list.
    for (;;) pause();
  }
}

void TemporaryFiles::remove() const {
  std::error_code ec;
  for (const auto& p : paths_) fs::remove(p, ec);
}

void removeTemporaryFiles() noexcept {
  removing.store(true);
  for (auto& slot : slots) {
    const TemporaryFiles::Registered* entry = slot.load();
    if (entry == nullptr) continue;
    for (size_t i = 0; i < entry->count; ++i) unlink(entry->names[i]);
  }
}

std::string temporaryPath(const std::string& target, const std::string& tag) {
  const fs::path p(target);
  const std::string name = p.filename().string();
  const std::string suffix = "." + std::to_string(getpid()) + "-" + tag + ".partial";
  // Names are at most 255 bytes; the start of the target's name is kept (cut between characters of
  // UTF-8) so that a leftover shows whose it was.
  size_t keep = std::min(name.size(), suffix.size() + 1 < 255 ? 255 - 1 - suffix.size() : size_t{0});
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return (p.parent_path() / ("." + name.substr(0, keep) + suffix)).string();
}

// ---------------------------------------------------------------- all or none

namespace {

// Exchanges two names atomically where the file system can; elsewhere with a third name between.
int exchange(const std::string& a, const std::string& b) {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  const std::string between = a + "~";
  if (rename(b.c_str(), between.c_str()) != 0) return -1;
  if (rename(a.c_str(), b.c_str()) != 0) {
    const int err = errno;
    rename(between.c_str(), b.c_str());
    errno = err;
    return -1;
  }
  return rename(between.c_str(), a.c_str());
}

// Moves `a` to the free name `b`.
int moveToFree(const std::string& a, const std::string& b) {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  struct stat st;
  if (lstat(b.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(a.c_str(), b.c_str());
}

class SignalHold {
 public:
  SignalHold() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &saved_);
  }
  ~SignalHold() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

void replaceFiles(const std::vector<std::pair<std::string, std::string>>& moves) {
  const SignalHold hold;
  // After a target is done its temporary name holds the previous file, if there was one.
  std::vector<bool> existed;
  for (size_t i = 0; i < moves.size(); ++i) {
    const auto& [temporary, target] = moves[i];
    struct stat st;
    const bool exists = lstat(target.c_str(), &st) == 0;
    if ((exists ? exchange(temporary, target) : moveToFree(temporary, target)) == 0) {
      existed.push_back(exists);
      continue;
    }
    const std::string reason = std::strerror(errno);
    for (size_t j = i; j-- > 0;) {
      if (existed[j]) exchange(moves[j].first, moves[j].second);
      else rename(moves[j].second.c_str(), moves[j].first.c_str());
    }
    throw HostError("cannot put " + target + " in place: " + reason + "; no output file was replaced");
  }
  for (size_t i = 0; i < moves.size(); ++i)
    if (existed[i]) unlink(moves[i].first.c_str());
}

}  // namespace host
