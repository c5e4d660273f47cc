// The parent side: runs each check in a child process with a time limit, turns what the child wrote
// (channel.h) into findings, and writes the report.
#include "validator/validator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "binary_exports.h"
#include "channel.h"
#include "checks.h"
#include "driver.h"
#include "host/library.h"
#include "registry.h"
#include "validator/call_watch.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// Returns non-zero when LeakSanitizer finds leaks, and unlike the form that ends the process it
// comes back to the caller, so the leak can still be reported as a finding.
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace validator {

namespace {

// runChild puts this first on the child's command line under Windows and isValidationChild looks
// for it there, so both must use this one constant.
const char* const kChildFlag = "--validator-child";

// The splitmix64 step: it spreads each input bit over the whole result, so neighbouring seeds such
// as 1 and 2 give unrelated streams. Changing a constant changes what every recorded seed
// reproduces.
uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Each check draws from its own stream, so that running one check alone repeats it exactly.
uint64_t checkSeed(uint64_t seed, const std::string& name) {
  // Folds the name in byte by byte, xor and then multiply, so the order of the letters counts. The
  // result depends only on the run's seed and the name, not on which other checks were selected.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : name) h = (h ^ ch) * 1099511628211ull;
  return mix(seed ^ h);
}

// Keeps empty parts, so fields stay at their positions: "P\t3\t\t-1\topen" gives five parts with
// an empty third one. An empty line gives one empty part, so the result always has a part 0.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t p = line.find(sep, start);
    parts.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return parts;
}

// Never throws: text without a leading number gives 0, and a value out of range is clamped to the
// limits of the type.
int64_t toInt(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// The start of what a check's process printed is kept for the report; the rest is only counted.
constexpr size_t kKeptOutput = 4096;

// What runChild hands back on either platform. When started is false only startError has a
// meaning; otherwise output goes to readRecords, and the remaining members tell runChildCheck
// whether the child ended as it should.
struct ChildOutcome {
  std::string output;   // the report channel
  std::string streams;  // the start of the child's standard output and error
  int64_t streamBytes = 0;
  bool started = true;
  std::string startError;
  bool timedOut = false;
  std::string ending;  // how it ended when it did not end normally: "signal 11 (SIGSEGV)", "exit code 1"
  bool clean = false;  // exit code 0
};

void runCheckHere(const std::string& name, const std::string& library, uint64_t seed, intptr_t descriptor,
                  const ChildTask& task) {
  Channel channel(descriptor);
  Reporter reporter(channel);
  try {
    runCheckBody(name, library, seed, reporter, task);
  } catch (const std::exception& e) {
    reporter.report(Severity::Failure, "error", -1, "", -1, std::string("the check stopped: ") + e.what());
  }
#if defined(__SANITIZE_ADDRESS__)
  // Every instance is closed and the library unloaded by now: what the module allocated and did not
  // free is unreachable. The sanitizer prints where it was allocated.
  if (__lsan_do_recoverable_leak_check() != 0)
    reporter.report(
        Severity::Failure, "leak", -1, "", -1,
        "memory allocated by the module is not freed after Close (the sanitizer's report is in the check's output)");
#endif
  reporter.done();
}

void keepStreams(ChildOutcome& result, const char* data, size_t n) {
  result.streamBytes += static_cast<int64_t>(n);
  if (result.streams.size() < kKeptOutput)
    result.streams.append(data, std::min(n, kKeptOutput - result.streams.size()));
}

// When a check must end: now + the time limit, which optionsProblem keeps finite and within a day.
std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
  // Written so that NaN, zero, negative and too large values all fall back to the maximum;
  // converting such a value to clock ticks could otherwise overflow.
  const double s = seconds > 0.0 && seconds <= kMaxTimeoutSeconds ? seconds : kMaxTimeoutSeconds;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

#if defined(_WIN32)
// Quotes one argument by the rules the Microsoft C runtime uses to split a command line.
// Backslashes are special only before a quote, so they are held back and counted until the next
// character is known.
std::string quote(const std::string& arg) {
  std::string q = "\"";
  size_t backslashes = 0;
  for (char ch : arg) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    // A run of n backslashes before a quote becomes 2n + 1: n literal ones and one that escapes
    // the quote. Before any other character the run is copied as it is.
    if (ch == '"') q.append(backslashes * 2 + 1, '\\');
    else q.append(backslashes, '\\');
    backslashes = 0;
    q += ch;
  }
  // The closing quote follows, so a trailing run is doubled. A path ending in one backslash would
  // otherwise escape that quote and swallow the rest of the command line.
  q.append(backslashes * 2, '\\');
  return q + "\"";
}

std::string ownExecutable() {
  char path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

std::string exceptionText(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  const char* what = code == 0xC0000005   ? " (access violation)"
                     : code == 0xC000001D ? " (illegal instruction)"
                     : code == 0xC0000094 ? " (integer division by zero)"
                     : code == 0xC00000FD ? " (stack overflow)"
                     : code == 0xC0000409 ? " (stack buffer overrun)"
                     : code == 0x80000003 ? " (breakpoint)"
                                          : "";
  return std::string("exception ") + hex + what;
}

// The child's command line, with the report channel's inherited handle, as CreateProcessA takes it.
std::vector<char> childCommandLine(const std::string& exe, const std::string& name, const ValidationOptions& options,
                                   uint64_t seed, const ChildTask& task, HANDLE channel) {
  std::string command = quote(exe) + " " + kChildFlag + " " + name + " --seed " + std::to_string(seed) + " --channel " +
                        std::to_string(reinterpret_cast<uintptr_t>(channel));
  if (task.alone >= 0) command += " --alone " + std::to_string(task.alone);
  else if (task.fresh.verdict != FreshRuns::Verdict::Unfinished) command += " --fresh " + quote(task.fresh.text());
  command += " " + quote(options.library);
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  return line;
}

// The child runs in a job that dies with this process, so that a hung module never outlives the
// validator, and ending the job on a timeout ends everything the child started. Null when none.
HANDLE createKillingJob() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  return job;
}

ChildOutcome runChild(const std::string& name, const ValidationOptions& options, uint64_t seed, const ChildTask& task) {
  ChildOutcome result;
  SECURITY_ATTRIBUTES sa;
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = TRUE;
  // Two pipes: the report channel, whose inherited handle the child is told on its command line, and
  // the child's standard output and error, where whatever the module prints ends up.
  HANDLE readEnd = nullptr, writeEnd = nullptr, streamsRead = nullptr, streamsWrite = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    result.started = false;
    result.startError = "CreatePipe failed";
    return result;
  }
  if (!CreatePipe(&streamsRead, &streamsWrite, &sa, 0)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    result.started = false;
    result.startError = "CreatePipe failed";
    return result;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(streamsRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = streamsWrite;
  si.hStdError = streamsWrite;
  si.hStdInput = nullptr;
  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  const std::string exe = options.childExecutable.empty() ? ownExecutable() : options.childExecutable;
  std::vector<char> line = childCommandLine(exe, name, options, seed, task, writeEnd);
  HANDLE job = createKillingJob();
  const BOOL ok =
      CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi);
  CloseHandle(writeEnd);
  CloseHandle(streamsWrite);
  if (!ok) {
    CloseHandle(readEnd);
    CloseHandle(streamsRead);
    if (job != nullptr) CloseHandle(job);
    result.started = false;
    result.startError = "cannot start " + exe + " (error " + std::to_string(GetLastError()) + ")";
    return result;
  }
  if (job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  const auto deadline = deadlineAfter(options.timeoutSeconds);
  char buffer[4096];
  const auto drain = [&]() {
    DWORD avail = 0;
    while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      DWORD n = 0;
      if (!ReadFile(readEnd, buffer, avail < sizeof buffer ? avail : sizeof buffer, &n, nullptr) || n == 0) break;
      result.output.append(buffer, n);
    }
    while (PeekNamedPipe(streamsRead, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
      DWORD n = 0;
      if (!ReadFile(streamsRead, buffer, avail < sizeof buffer ? avail : sizeof buffer, &n, nullptr) || n == 0) break;
      keepStreams(result, buffer, n);
    }
  };
  while (true) {
    drain();
    if (WaitForSingleObject(pi.hProcess, 5) == WAIT_OBJECT_0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      if (job != nullptr) TerminateJobObject(job, 1);
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 5000);
      result.timedOut = true;
      break;
    }
  }
  drain();
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(readEnd);
  CloseHandle(streamsRead);
  if (job != nullptr) CloseHandle(job);
  result.clean = code == 0 && !result.timedOut;
  if (code >= 0xC0000000u || code == 0x80000003u) result.ending = exceptionText(code);
  else result.ending = "exit code " + std::to_string(code);
  return result;
}

LONG WINAPI crashFilter(EXCEPTION_POINTERS* info) {
  // Ends the child at once with the exception code: no debugger, no dialog.
  TerminateProcess(GetCurrentProcess(), info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 3);
  return EXCEPTION_EXECUTE_HANDLER;
}
#else
ChildOutcome startFailure(const std::string& error) {
  ChildOutcome result;
  result.started = false;
  result.startError = error;
  return result;
}

// The child's side after fork: standard input from /dev/null, standard output and error into the
// streams pipe, the check run with the report channel; it never returns.
[[noreturn]] void becomeChild(const std::string& name, const ValidationOptions& options, uint64_t seed,
                              const ChildTask& task, const int fds[2], const int streams[2]) {
  // A child never outlives the validator, even when the validator itself is killed.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  close(fds[0]);
  close(streams[0]);
  const int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) dup2(devNull, 0);
  dup2(streams[1], 1);
  dup2(streams[1], 2);
  runCheckHere(name, options.library, seed, fds[1], task);
  std::fflush(nullptr);
  _exit(0);
}

// Reads the report channel and the child's streams until both close or the time limit passes (then
// the child is killed).
void collectChildOutput(pid_t pid, int channelFd, int streamsFd, double timeoutSeconds, ChildOutcome& result) {
  const auto deadline = deadlineAfter(timeoutSeconds);
  char buffer[4096];
  bool isOpen[2] = {true, true};  // the channel, the streams
  std::chrono::steady_clock::time_point channelClosed;
  while (isOpen[0] || isOpen[1]) {
    const auto now = std::chrono::steady_clock::now();
    // Something the module started may hold the streams open after the child ended: not for long.
    if (!isOpen[0] && now - channelClosed > std::chrono::seconds(1)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd p[2] = {{isOpen[0] ? channelFd : -1, POLLIN, 0}, {isOpen[1] ? streamsFd : -1, POLLIN, 0}};
    const int r = poll(p, 2, static_cast<int>(left.count() < 200 ? left.count() : 200));
    if (r <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (p[k].fd < 0 || p[k].revents == 0) continue;
      const ssize_t n = read(p[k].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // that end closed: the child has ended (or handed its streams on)
        isOpen[k] = false;
        if (k == 0) channelClosed = std::chrono::steady_clock::now();
        continue;
      }
      if (k == 0) result.output.append(buffer, static_cast<size_t>(n));
      else keepStreams(result, buffer, static_cast<size_t>(n));
    }
  }
}

// How the child ended, from its wait status.
void noteEnding(int status, ChildOutcome& result) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* sigName = sig == SIGSEGV   ? "SIGSEGV"
                          : sig == SIGABRT ? "SIGABRT"
                          : sig == SIGFPE  ? "SIGFPE"
                          : sig == SIGILL  ? "SIGILL"
                          : sig == SIGBUS  ? "SIGBUS"
                          : sig == SIGKILL ? "SIGKILL"
                                           : "";
    result.ending = "signal " + std::to_string(sig) + (*sigName ? std::string(" (") + sigName + ")" : "");
  } else if (WIFEXITED(status)) {
    result.ending = "exit code " + std::to_string(WEXITSTATUS(status));
    result.clean = WEXITSTATUS(status) == 0 && !result.timedOut;
  }
}

ChildOutcome runChild(const std::string& name, const ValidationOptions& options, uint64_t seed, const ChildTask& task) {
  // Two pipes: the report channel, and the child's standard output and error, where whatever the
  // module prints ends up.
  int fds[2], streams[2];
  if (pipe(fds) != 0) return startFailure("pipe failed");
  if (pipe(streams) != 0) {
    close(fds[0]);
    close(fds[1]);
    return startFailure("pipe failed");
  }
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    close(streams[0]);
    close(streams[1]);
    return startFailure("fork failed");
  }
  if (pid == 0) becomeChild(name, options, seed, task, fds, streams);
  close(fds[1]);
  close(streams[1]);
  ChildOutcome result;
  collectChildOutput(pid, fds[0], streams[0], options.timeoutSeconds, result);
  close(fds[0]);
  close(streams[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  noteEnding(status, result);
  return result;
}
#endif

// Turns a check's records (channel.h) into its result; `lastContext` gets where it last was.
struct Records {
  CheckResult result;
  bool done = false;
  int32_t lastPin = -1;
  std::string lastPinName, lastContext;
  int64_t lastBlock = -1;
  std::map<int32_t, std::vector<uint64_t>> hashes;  // H records, by instance
};

Records readRecords(const std::string& name, const std::string& output) {
  Records r;
  r.result.name = name;
  std::map<std::string, int64_t> counts;
  for (const std::string& line : split(output, '\n')) {
    if (line.empty()) continue;
    const auto f = split(line, '\t');
    if (f[0] == "P" && f.size() >= 5) {
      r.lastPin = static_cast<int32_t>(toInt(f[1]));
      r.lastPinName = f[2];
      r.lastBlock = toInt(f[3]);
      r.lastContext = f[4];
    } else if (f[0] == "F" && f.size() >= 7) {
      Finding x;
      x.severity = f[1] == "fail" ? Severity::Failure : Severity::Warning;
      x.kind = f[2];
      x.pin = static_cast<int32_t>(toInt(f[3]));
      x.pinName = f[4];
      x.block = toInt(f[5]);
      x.message = f[6];
      r.result.findings.push_back(x);
    } else if (f[0] == "C" && f.size() >= 4) {
      counts[f[1] + "\t" + f[2]] = toInt(f[3]);
    } else if (f[0] == "S" && f.size() >= 2) {
      r.result.summary = f[1];
    } else if (f[0] == "H" && f.size() >= 3) {
      std::vector<uint64_t> list;
      if (parseHashList(f[2], &list)) r.hashes[static_cast<int32_t>(toInt(f[1]))] = std::move(list);
    } else if (f[0] == "D") {
      r.done = true;
    }
  }
  for (auto& x : r.result.findings) {
    const std::string key = (x.severity == Severity::Failure ? "fail\t" : "warn\t") + x.kind;
    if (counts.count(key) != 0) x.count = counts[key];
  }
  return r;
}

// A check that only reads the file: run here, its records kept in memory.
CheckResult runLocalCheck(const std::string& name, const ValidationOptions& options, uint64_t seed) {
  // Declared before the channel that writes to it, so it is destroyed after it.
  std::string records;
  Channel channel(&records);
  Reporter reporter(channel);
  runCheckBody(name, options.library, seed, reporter);
  reporter.done();
  return readRecords(name, records).result;
}

// How a child ended when it did not finish its check (a crash, a hang, a race), as a finding; false
// when it finished.
bool endingFinding(const ChildOutcome& child, const Records& r, const ValidationOptions& options, Finding* x) {
  if (!child.started) {
    x->kind = "error";
    x->message = "the check could not run: " + child.startError;
    return true;
  }
  if (r.done && child.clean) return false;
  x->kind = child.timedOut ? "hang" : "crash";
  const std::string during = r.lastContext.empty() ? "" : " during " + r.lastContext;
  if (child.timedOut) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", std::min(options.timeoutSeconds, kMaxTimeoutSeconds));
    x->message = std::string("no end after ") + secs + " s" + during;
  } else if (child.streams.find("WARNING: ThreadSanitizer: ") != std::string::npos) {
    // Under ThreadSanitizer (halt_on_error) the first race ends the check: the race is the finding.
    x->kind = "race";
    x->message = "ThreadSanitizer stopped the check" + during + " (its report is in the check's output)";
  } else {
    x->message = "the check's process ended with " + child.ending + during;
  }
  x->pin = r.lastPin;
  x->pinName = r.lastPinName;
  x->block = r.lastBlock;
  return true;
}

// The references of a check that compares with fresh processes: each of its instances driven alone,
// twice, each time in a child process of its own with the check's seed. A run that does not finish
// ends them (and is `problem`).
FreshRuns freshRuns(const CheckDef& def, const ValidationOptions& options, uint64_t seed,
                    std::vector<Finding>* problems) {
  FreshRuns fresh;
  fresh.verdict = FreshRuns::Verdict::Same;
  for (int32_t k = 0; k < def.freshInstances; ++k) {
    std::vector<uint64_t> runs[2];
    for (auto& run : runs) {
      ChildTask task;
      task.alone = k;
      const ChildOutcome child = runChild(def.name, options, seed, task);
      const Records r = readRecords(def.name, child.output);
      Finding x;
      if (endingFinding(child, r, options, &x) || r.hashes.count(k) == 0) {
        if (x.message.empty()) x.message = "gave no outputs";
        x.message = "a fresh run of instance " + std::to_string(k) + " alone: " + x.message;
        problems->push_back(x);
        fresh.verdict = FreshRuns::Verdict::Unfinished;
        fresh.hashes.clear();
        return fresh;
      }
      run = r.hashes.at(k);
    }
    if (runs[0] != runs[1]) fresh.verdict = FreshRuns::Verdict::Differ;
    fresh.hashes.push_back(runs[0]);
  }
  return fresh;
}

CheckResult runChildCheck(const CheckDef& def, const ValidationOptions& options, uint64_t seed) {
  ChildTask task;
  std::vector<Finding> problems;
  if (def.freshInstances > 0) task.fresh = freshRuns(def, options, seed, &problems);
  const ChildOutcome child = runChild(def.name, options, seed, task);
  Records r = readRecords(def.name, child.output);
  CheckResult& result = r.result;
  result.output = child.streams;
  result.outputBytes = child.streamBytes;
  Finding x;
  if (endingFinding(child, r, options, &x)) result.findings.insert(result.findings.begin(), x);
  // A fresh run's failure, unless the check itself failed the same way.
  for (const auto& p : problems) {
    bool seen = false;
    for (const auto& f : result.findings) seen = seen || f.kind == p.kind;
    if (!seen) result.findings.push_back(p);
  }
  return result;
}

const char* severityText(Severity s) {
  return s == Severity::Failure ? "fail" : s == Severity::Warning ? "warn" : "pass";
}

}  // namespace

// Worked out from the findings at each call, so a severity changed later, as validate does for
// strict runs, counts at once. No findings means Pass, one Failure decides, and anything else is a
// Warning.
Severity CheckResult::result() const {
  Severity s = Severity::Pass;
  for (const auto& f : findings) {
    if (f.severity == Severity::Failure) return Severity::Failure;
    s = Severity::Warning;
  }
  return s;
}

// Counts checks, not findings: a check with three failures adds one.
int ValidationReport::failed() const {
  int n = 0;
  for (const auto& c : checks) n += c.result() == Severity::Failure ? 1 : 0;
  return n;
}

int ValidationReport::warned() const {
  int n = 0;
  for (const auto& c : checks) n += c.result() == Severity::Warning ? 1 : 0;
  return n;
}

const std::vector<std::string>& checkNames() {
  // Built once on first use and kept for the whole run, so the returned reference stays valid; the
  // order is the registry's.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& c : checkRegistry()) v.push_back(c.name);
    return v;
  }();
  return names;
}

ValidationReport validate(const ValidationOptions& options) {
  ValidationReport report;
  report.library = options.library;
  report.seed = options.seed;
  for (int k = 0; k < kCallKinds; ++k)
    (callKindWatched(static_cast<CallKind>(k)) ? report.watched : report.unwatched)
        .push_back(callKindName(static_cast<CallKind>(k)));
  report.watchNote = watchNote();
  // A library for another platform cannot be loaded here: one finding that names the right validator,
  // not a failure from every check.
  const std::string mismatch = platformMismatch(options.library);
  if (!mismatch.empty()) {
    CheckResult r;
    r.name = "exports";
    Finding f;
    f.kind = "platform";
    f.message = mismatch;
    r.findings.push_back(f);
    report.checks.push_back(std::move(r));
    return report;
  }
  for (const auto& def : checkRegistry()) {
    const std::string name = def.name;
    if (!options.checks.empty()) {
      bool wanted = false;
      for (const auto& c : options.checks) wanted = wanted || c == name;
      if (!wanted) continue;
    }
    const uint64_t seed = checkSeed(options.seed, name);
    CheckResult r = def.inChild ? runChildCheck(def, options, seed) : runLocalCheck(name, options, seed);
    if (options.strict)
      for (auto& f : r.findings)
        if (f.kind == callKindTag(CallKind::File) && f.severity == Severity::Warning) {
          f.severity = Severity::Failure;
          f.message += " (a failure with --strict)";
        }
    report.checks.push_back(std::move(r));
  }
  return report;
}

namespace {

// What a check's process printed, for a report: at most `lines` lines of at most 160 characters,
// control characters shown as '?', and how much is left out.
std::vector<std::string> outputLines(const CheckResult& c, size_t lines) {
  std::vector<std::string> shown;
  std::string line;
  size_t used = 0;
  bool cut = false;
  // Once the limit is reached the next line is not stored; cut is set instead, which also ends the
  // loop below.
  const auto flush = [&]() {
    if (shown.size() == lines) {
      cut = true;
      return;
    }
    shown.push_back(line);
    line.clear();
  };
  for (size_t i = 0; i < c.output.size() && !cut; ++i) {
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and the test for
    // control characters would turn every accented letter into '?'.
    const unsigned char ch = static_cast<unsigned char>(c.output[i]);
    used = i + 1;
    if (ch == '\n') {
      flush();
    } else if (ch == '\r') {
    } else if (line.size() < 160) {
      line += ch == '\t' ? ' ' : ch < 0x20 || ch == 0x7F ? '?' : static_cast<char>(ch);
    }
  }
  if (!cut && !line.empty()) flush();
  if (cut) --used;
  // Measured against everything the process printed, not only the part that was kept: with 10000
  // bytes printed and all 4096 kept ones gone through without a cut, the last line says 5904 more.
  const int64_t left = c.outputBytes - static_cast<int64_t>(used);
  if (left > 0) shown.push_back("... (" + std::to_string(left) + " more bytes)");
  return shown;
}

struct FindingCounts {
  int failures = 0, warnings = 0;
};

FindingCounts countFindings(const ValidationReport& report) {
  FindingCounts n;
  for (const auto& c : report.checks)
    for (const auto& f : c.findings) (f.severity == Severity::Failure ? n.failures : n.warnings) += 1;
  return n;
}

// Texts from the module are CP1252: JSON carries them as UTF-8.
std::string jsonText(const std::string& t) { return host::cp1252ToUtf8(t); }

nlohmann::ordered_json jsonCheck(const CheckResult& c, uint64_t seed) {
  nlohmann::ordered_json check;
  check["name"] = c.name;
  check["result"] = severityText(c.result());
  check["summary"] = jsonText(c.summary);
  check["findings"] = nlohmann::ordered_json::array();
  for (const auto& f : c.findings)
    check["findings"].push_back({{"severity", severityText(f.severity)},
                                 {"kind", jsonText(f.kind)},
                                 {"message", jsonText(f.message)},
                                 {"pin", f.pin},
                                 {"pinName", jsonText(f.pinName)},
                                 {"block", f.block},
                                 {"count", f.count},
                                 {"seed", seed}});
  std::string shown;
  for (const auto& l : outputLines(c, 40)) shown += l + "\n";
  check["output"] = jsonText(shown);
  check["outputBytes"] = c.outputBytes;
  return check;
}

void writeJsonReport(const ValidationReport& report, const FindingCounts& counts, std::ostream& out) {
  nlohmann::ordered_json doc;
  doc["library"] = jsonText(report.library);
  doc["seed"] = report.seed;
  doc["checks"] = nlohmann::ordered_json::array();
  for (const auto& c : report.checks) doc["checks"].push_back(jsonCheck(c, report.seed));
  doc["summary"] = {
      {"checks", report.checks.size()}, {"failed", report.failed()},
      {"warned", report.warned()},      {"passed", static_cast<int>(report.checks.size()) - report.failed()},
      {"failures", counts.failures},    {"warnings", counts.warnings}};
  doc["watched"] = {{"calls", report.watched}, {"notWatched", report.unwatched}, {"how", report.watchNote}};
  doc["result"] = report.failed() ? "fail" : "pass";
  out << doc.dump(2) << "\n";
}

void writeFindingLine(const CheckResult& c, const Finding& f, uint64_t seed, std::ostream& out) {
  out << (f.severity == Severity::Failure ? "FAIL  " : "WARN  ") << c.name << " [" << f.kind
      << "]: " << host::cp1252ToUtf8(f.message);
  if (f.count > 1) out << " (" << f.count << " times)";
  out << " | pin ";
  if (f.pin >= 0) out << f.pin << (f.pinName.empty() ? "" : " \"" + host::cp1252ToUtf8(f.pinName) + "\"");
  else out << "-";
  out << " | block ";
  if (f.block >= 0) out << f.block;
  else out << "-";
  out << " | seed " << seed << "\n";
}

// One check: its pass line, its failures, then its warnings, then what its process printed.
void writeTextCheck(const CheckResult& c, uint64_t seed, std::ostream& out) {
  if (c.result() != Severity::Failure) out << "PASS  " << c.name << ": " << host::cp1252ToUtf8(c.summary) << "\n";
  for (const auto& f : c.findings)
    if (f.severity == Severity::Failure) writeFindingLine(c, f, seed, out);
  for (const auto& f : c.findings)
    if (f.severity == Severity::Warning) writeFindingLine(c, f, seed, out);
  if (c.outputBytes > 0) {
    out << "      " << c.name << " printed " << c.outputBytes << " bytes on stdout and stderr:\n";
    for (const auto& l : outputLines(c, 12)) out << "      > " << host::cp1252ToUtf8(l) << "\n";
  }
}

std::string joinedOrNothing(const std::vector<std::string>& v) {
  std::string t;
  for (const auto& x : v) t += (t.empty() ? "" : ", ") + x;
  return t.empty() ? std::string("nothing") : t;
}

void writeTextReport(const ValidationReport& report, const FindingCounts& counts, std::ostream& out) {
  out << "validating " << report.library << " (seed " << report.seed << ")\n";
  for (const auto& c : report.checks) writeTextCheck(c, report.seed, out);
  out << "watched in process calls: " << joinedOrNothing(report.watched) << " (" << report.watchNote << ")";
  if (!report.unwatched.empty()) out << "; not watched: " << joinedOrNothing(report.unwatched);
  out << "\n";
  out << "summary: " << report.checks.size() << " checks, " << report.checks.size() - report.failed() << " passed, "
      << report.failed() << " failed; " << counts.failures << " failure(s), " << counts.warnings << " warning(s); seed "
      << report.seed << "\n";
}

}  // namespace

void writeReport(const ValidationReport& report, bool json, std::ostream& out) {
  const FindingCounts counts = countFindings(report);
  if (json) writeJsonReport(report, counts, out);
  else writeTextReport(report, counts, out);
}

// Returns an empty string when the options can be used, otherwise the text for the user.
std::string optionsProblem(const ValidationOptions& options) {
  if (options.library.empty()) return "no LIBRARY given";
  // Phrased as the negation of the valid range, so that NaN, for which every comparison is false,
  // is refused too.
  if (!(options.timeoutSeconds > 0.0 && options.timeoutSeconds <= kMaxTimeoutSeconds)) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", options.timeoutSeconds);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", kMaxTimeoutSeconds);
    return std::string("--timeout ") + text + " is not a number of seconds above 0 and at most " + limit;
  }
  for (const auto& c : options.checks) {
    bool known = false;
    for (const auto& n : checkNames()) known = known || n == c;
    if (!known) {
      std::string names;
      for (const auto& n : checkNames()) names += " " + n;
      return "no check named \"" + c + "\"; checks:" + names;
    }
  }
  return "";
}

int runValidation(const ValidationOptions& given, std::ostream& out, std::ostream& err) {
  // A copy, because a seed may be filled in below. Exit codes: 2 for unusable options, 1 when a
  // check failed, 0 otherwise, warnings included.
  ValidationOptions options = given;
  const std::string problem = optionsProblem(options);
  if (!problem.empty()) {
    err << "kelvane-validate: " << problem << "\n";
    return 2;
  }
  if (!options.seedGiven) {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    // Kept below one thousand million so that it is short to type again; the report shows it, and
    // so a run with a chosen seed can be repeated.
    options.seed = mix(static_cast<uint64_t>(now)) % 1000000000ull;
  }
  const ValidationReport report = validate(options);
  writeReport(report, options.json, out);
  out.flush();
  return report.failed() > 0 ? 1 : 0;
}

int runValidation(const ValidationOptions& options, std::ostream& out) {
  return runValidation(options, out, std::cerr);
}

bool isValidationChild(int argc, char** argv) { return argc >= 2 && std::strcmp(argv[1], kChildFlag) == 0; }

int runValidationChild(int argc, char** argv) {
  // --validator-child CHECK --seed N --channel HANDLE [--alone K | --fresh RUNS] LIBRARY
  if (argc < 8 || argc % 2 != 0 || std::strcmp(argv[3], "--seed") != 0 || std::strcmp(argv[5], "--channel") != 0)
    return 2;
  const uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  const intptr_t channel = static_cast<intptr_t>(std::strtoull(argv[6], nullptr, 10));
  ChildTask task;
  for (int i = 7; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--alone") == 0) task.alone = static_cast<int32_t>(std::strtol(argv[i + 1], nullptr, 10));
    else if (std::strcmp(argv[i], "--fresh") != 0 || !FreshRuns::parse(argv[i + 1], &task.fresh)) return 2;
  }
  const char* library = argv[argc - 1];
#if defined(_WIN32)
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(&crashFilter);
  runCheckHere(argv[2], library, seed, channel, task);
  // No static destructors, as after fork() on Linux: the module's state may be broken. What the
  // module printed through the shared C runtime is flushed first.
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), 0);
  return 0;
#else
  runCheckHere(argv[2], library, seed, channel, task);
  std::fflush(nullptr);
  _exit(0);
#endif
}

}  // namespace validator
