// What the subcommands share.
//
// SIGINT, SIGTERM and SIGHUP stop a command between blocks (or stop the plot program), remove its
// temporary files and end it with 128 + the signal's number. A second signal, or the first once
// kGraceSeconds have passed without the command ending (a module stuck in a call), removes them and
// ends the program at once. A module that ends the program itself (exit) while a command runs is a
// failure too: the temporary files are removed and the status is 1.
#include "command.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "files/temporary_files.h"
#include "host/host_error.h"

namespace patchhost {

namespace fs = std::filesystem;

namespace {

constexpr int kGraceSeconds = 2;

// The first signal's number, 0 before any.
std::atomic<int> signalled{0};
sem_t signalSeen;
// What the program was doing when a module ended it, for the exit handler (set before the command
// starts; null while no command runs).
std::atomic<const char*> activity{nullptr};
std::string activityText;

void say(const char* text) {
  for (size_t n = std::strlen(text); n > 0;) {
    const ssize_t w = write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: no temporary file survives, and the program ends with `status`.
[[noreturn]] void endAtOnce(const char* message, int status) {
  host::stopPlotProgram();
  host::removeTemporaryFiles();
  say("patchhost: ");
  say(message);
  say("\n");
  _exit(status);
}

void onSignal(int sig) {
  int none = 0;
  if (signalled.compare_exchange_strong(none, sig)) {
    host::interruptPlots(sig);
    sem_post(&signalSeen);
    return;
  }
  endAtOnce("interrupted again: stopped at once", 128 + sig);
}

// Ends the program kGraceSeconds after the first signal, if it has not ended by then.
void* watchdog(void*) {
  while (sem_wait(&signalSeen) != 0 && errno == EINTR) {
  }
  timespec rest{kGraceSeconds, 0};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  static char message[80];
  std::snprintf(message, sizeof message, "not stopped within %d s of the signal: stopped at once", kGraceSeconds);
  endAtOnce(message, 128 + signalled.load());
}

void onExit() {
  const char* what = activity.load();
  if (what != nullptr) endAtOnce(what, 1);
}

}  // namespace

int signalNumber() { return signalled.load(); }

bool interrupted() { return signalled.load() != 0; }

void throwInterrupted() { throw host::HostError("interrupted by signal " + std::to_string(signalled.load())); }

Activity::Activity(const std::string& message) {
  activityText = message;
  activity.store(activityText.c_str());
}

Activity::~Activity() { activity.store(nullptr); }

void installHandlers() {
  sem_init(&signalSeen, 0, 0);
  // The watchdog takes no signal itself: they go to the thread that runs the command.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, watchdog, nullptr) == 0) pthread_detach(thread);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  std::atexit(onExit);
  std::at_quick_exit(onExit);
}

std::string defaultPluginDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "plugins";
  return (self.parent_path().parent_path() / "plugins").lexically_normal().string();
}

// A path as the user would like to read it: relative below the current folder, absolute elsewhere.
std::string shown(const std::string& path) {
  std::error_code ec;
  const fs::path rel = fs::path(path).lexically_relative(fs::current_path(ec));
  if (ec || rel.empty() || *rel.begin() == "..") return path;
  return rel.string();
}

void printPlots(const host::PlotFiles& plots) {
  for (const auto& w : plots.waveforms) std::printf("  plot: %s\n", shown(w).c_str());
  if (!plots.spectrum.empty()) std::printf("  plot: %s\n", shown(plots.spectrum).c_str());
}

}  // namespace patchhost
