/*
 * Turns a check's progress, findings and totals into tab-separated lines. Reporter holds its mutex
 * while it updates its state and writes, so records from several threads do not mix; Channel takes
 * no lock itself. Text fields pass through clean, since a stray tab or line break would shift
 * fields or split a record.
 */
#include "channel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace validator {

// Each such character becomes one space, so the length stays the same: "a\r\nb" gives two spaces
// between a and b.
std::string clean(const std::string& text) {
  std::string s = text;
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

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
    // Any other error drops the rest of the record; the caller is not told.
    if (n <= 0) return;
#endif
    done += static_cast<size_t>(n);
  }
}

void Reporter::progress(int32_t pin, const std::string& pinName, int64_t block, const std::string& context) {
  std::lock_guard<std::mutex> hold(mutex_);
  // pinName is not compared: a change of name alone writes nothing.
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
  // Counted before the repeat test, so failures_ includes findings whose text is not sent.
  if (severity == Severity::Failure) ++failures_;
  if (counts_[kind]++ > 0) return;
  channel_.write(std::string("F\t") + (severity == Severity::Failure ? "fail" : "warn") + "\t" + clean(kind) + "\t" +
                 std::to_string(pin) + "\t" + clean(pinName) + "\t" + std::to_string(block) + "\t" + clean(message));
}

void Reporter::summary(const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  channel_.write("S\t" + clean(text));
}

void Reporter::done() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& c : counts_) channel_.write("C\t" + clean(c.first) + "\t" + std::to_string(c.second));
  channel_.write("D");
}

}  // namespace validator
