/*
 * Turns a check's findings into one-line records and hands them to a descriptor or an in-memory
 * string. Reporter cleans each text field, builds a record under its mutex and passes it to
 * Channel::write, so records from several threads don't mix and its counters stay consistent.
 * FreshRuns::text and FreshRuns::parse are a matching pair built on the hash list functions, so a
 * change to one form must be made on both sides.
 */
#include "channel.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#include <cerrno>
#endif

namespace validator {

std::string clean(const std::string& text) {
  std::string s = text;
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

// Hex digits without prefix or padding: {10, 255} gives "a,ff", and an empty list gives "".
std::string hashListText(const std::vector<uint64_t>& hashes) {
  std::string t;
  char hex[20];
  for (uint64_t h : hashes) {
    std::snprintf(hex, sizeof hex, "%" PRIx64, h);
    t += (t.empty() ? "" : ",") + std::string(hex);
  }
  return t;
}

// Empty text is an empty list. On failure, out keeps the items read before the bad one.
bool parseHashList(const std::string& text, std::vector<uint64_t>* out) {
  out->clear();
  size_t start = 0;
  while (start < text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    char* end = nullptr;
    const uint64_t h = std::strtoull(item.c_str(), &end, 16);
    // Sixteen hex digits fill 64 bits, so the length limit keeps strtoull from overflowing; *end
    // refuses an item with anything after the number.
    if (item.empty() || item.size() > 16 || *end != '\0') return false;
    out->push_back(h);
    start = comma + 1;
  }
  return true;
}

// "same", "differ" or "unfinished", then ";" and each instance's hash list.
std::string FreshRuns::text() const {
  std::string t = verdict == Verdict::Same ? "same" : verdict == Verdict::Differ ? "differ" : "unfinished";
  for (const auto& h : hashes) t += ";" + hashListText(h);
  return t;
}

bool FreshRuns::parse(const std::string& text, FreshRuns* out) {
  *out = FreshRuns{};
  size_t start = 0;
  // The bound is <= so that an empty last part still counts: "same;" is one instance with no
  // hashes, while "same" has no instances.
  for (bool first = true; start <= text.size(); first = false) {
    const size_t semi = std::min(text.find(';', start), text.size());
    const std::string part = text.substr(start, semi - start);
    start = semi + 1;
    if (first) {
      if (part == "same") out->verdict = Verdict::Same;
      else if (part == "differ") out->verdict = Verdict::Differ;
      else if (part == "unfinished") out->verdict = Verdict::Unfinished;
      else return false;
      continue;
    }
    out->hashes.emplace_back();
    if (!parseHashList(part, &out->hashes.back())) return false;
  }
  return true;
}

// A write may take only part of the data, so the loop goes on from done. A signal's interruption
// is retried; any other error drops the rest of the record without telling the caller.
void Channel::write(const std::string& line) {
  const std::string data = line + "\n";
  if (sink_ != nullptr) {
    *sink_ += data;
    return;
  }
  size_t done = 0;
  while (done < data.size()) {
#if defined(_WIN32)
    DWORD n = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(descriptor_), data.data() + done, static_cast<DWORD>(data.size() - done),
                   &n, nullptr))
      return;
#else
    const ssize_t n = ::write(static_cast<int>(descriptor_), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
#endif
    done += static_cast<size_t>(n);
  }
}

void Reporter::progress(int32_t pin, const std::string& pinName, int64_t block, const std::string& context) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Only a changed position is written. The stored pin and block start at -2, so a first call with
  // -1 for both still goes out.
  if (pin == lastPin_ && block == lastBlock_ && context == lastContext_) return;
  lastPin_ = pin;
  lastBlock_ = block;
  lastContext_ = context;
  channel_.write("P\t" + std::to_string(pin) + "\t" + clean(pinName) + "\t" + std::to_string(block) + "\t" +
                 clean(context));
}

void Reporter::report(Severity severity, const std::string& kind, int32_t pin, const std::string& pinName,
                      int64_t block, const std::string& message) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (severity == Severity::Failure) ++failures_;
  // Failures and warnings are kept apart: a failure after a warning of its kind is still reported.
  const std::string level = severity == Severity::Failure ? "fail" : "warn";
  // The count rises for repeats too, but only the first passes. The key is already tab-separated,
  // ready for done() to print as two fields.
  if (counts_[level + "\t" + clean(kind)]++ > 0) return;
  channel_.write("F\t" + level + "\t" + clean(kind) + "\t" + std::to_string(pin) + "\t" + clean(pinName) + "\t" +
                 std::to_string(block) + "\t" + clean(message));
}

void Reporter::summary(const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  channel_.write("S\t" + clean(text));
}

void Reporter::hashes(int32_t instance, const std::vector<uint64_t>& blockHashes) {
  std::lock_guard<std::mutex> hold(mutex_);
  channel_.write("H\t" + std::to_string(instance) + "\t" + hashListText(blockHashes));
}

void Reporter::done() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Totals are known only now, so they precede the final D.
  for (const auto& c : counts_) channel_.write("C\t" + c.first + "\t" + std::to_string(c.second));
  channel_.write("D");
}

}  // namespace validator
