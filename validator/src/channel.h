// What a check's child process tells the validator, one line per record, tab-separated fields:
//   P pin pinName block context    where the check is now (named in a crash or hang report)
//   F severity kind pin pinName block message   a finding (the first of its kind and severity)
//   C severity kind count          how often a kind was seen with that severity in the whole check
//   S summary                      what the check verified
//   H instance hashes              one instance's outputs, a hash per block in hex, comma-separated
//   D                              the check ran to its end
// Writes go straight to the descriptor (no buffering), so nothing is lost when the module crashes.
// A check that runs in the validator's own process writes the same records to memory.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "validator/validator.h"

namespace validator {

// What the instances of a check gave when each was driven alone in a fresh process, twice: the
// references of the checks that compare outputs (whether a module is deterministic at all is decided
// by fresh processes alone, never by instances that follow one another in one process).
struct FreshRuns {
  enum class Verdict { Same, Differ, Unfinished };
  Verdict verdict = Verdict::Unfinished;
  std::vector<std::vector<uint64_t>> hashes;  // per instance, one hash per block (the first run's)
  // The form a child is handed on its command line, and back.
  std::string text() const;
  static bool parse(const std::string& text, FreshRuns* out);
};

// What a check's child process is asked to do besides running the named check with its seed.
struct ChildTask {
  int32_t alone = -1;  // >= 0: a fresh run; drive only this instance of the check, alone, and report its hashes
  FreshRuns fresh;     // the fresh runs, for the check that compares with them
};

std::string hashListText(const std::vector<uint64_t>& hashes);
bool parseHashList(const std::string& text, std::vector<uint64_t>* out);

class Channel {
 public:
  explicit Channel(intptr_t descriptor) : descriptor_(descriptor) {}
  // Records kept in memory, for a check that runs in the validator's own process.
  explicit Channel(std::string* sink) : sink_(sink) {}
  void write(const std::string& line);

 private:
  intptr_t descriptor_ = -1;  // fd on Linux, HANDLE on Windows
  std::string* sink_ = nullptr;
};

// The child's side: keeps the first finding of each kind and severity and counts the rest.
class Reporter {
 public:
  explicit Reporter(Channel& channel) : channel_(channel) {}
  void progress(int32_t pin, const std::string& pinName, int64_t block, const std::string& context);
  void report(Severity severity, const std::string& kind, int32_t pin, const std::string& pinName, int64_t block,
              const std::string& message);
  void summary(const std::string& text);
  void hashes(int32_t instance, const std::vector<uint64_t>& blockHashes);
  void done();
  int64_t failures() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return failures_;
  }

 private:
  Channel& channel_;
  mutable std::mutex mutex_;               // rigs driven from several threads report through one reporter
  std::map<std::string, int64_t> counts_;  // by severity and kind: "fail<tab>guard"
  int64_t failures_ = 0;
  int32_t lastPin_ = -2;
  int64_t lastBlock_ = -2;
  std::string lastContext_;
};

// Field text without tabs or line breaks.
std::string clean(const std::string& text);

}  // namespace validator
