/*
 * Renders the patch to files on a worker thread and serves the latest result to the pages:
 * envelopes for zooming, spectra and the files themselves. message() takes the pages' requests,
 * and start() copies what the worker needs, so that later edits do not reach a render under way.
 * The worker reads the cancel flag directly but hands its progress and its end to post_, where
 * finish() swaps the new result in. Each render has its own numbered folder, and the previous one
 * stays available until a new one succeeds.
 */
#include "offline_render.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "analysis/signal_analysis.h"
#include "files/patch_json.h"
#include "files/patch_render.h"
#include "files/temporary_files.h"
#include "files/wav_file.h"
#include "host/host_error.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace serve {

namespace {

// The envelope's coarse level: min and max of every run of this many frames.
constexpr int64_t kLevelFrames = 256;

// Rounds to a multiple of step, which keeps the numbers sent to the pages short: 3.14159 at a step
// of 0.1 gives about 3.1.
double rounded(double v, double step) { return std::round(v / step) * step; }

// "%2e%2e" -> ".."; false for a malformed escape.
bool percentDecode(std::string_view in, std::string& out) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both hex digits must be there: "%2e" passes with i = 0 and size 3, while "%2" is malformed.
    if (i + 2 >= in.size()) return false;
    const int h = hex(in[i + 1]), l = hex(in[i + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

// Each output's file under its last name in the render's folder, a name taken twice made unique.
void outputsInto(host::PatchDescription& d) {
  std::set<std::string> taken;
  for (auto& o : d.outputs) {
    // Dropping the directories keeps every output inside the render's folder: "mix/a.wav" becomes
    // "a.wav".
    const fs::path last = fs::path(o.file).filename();
    std::string name = last.string();
    if (name.empty() || name == "." || name == "..") continue;  // the render refuses it, naming the place
    const std::string stem = last.stem().string(), extension = last.extension().string();
    // Counts up until the name is free, checking suffixed names as well: three outputs called
    // a.wav become a.wav, a-2.wav and a-3.wav.
    for (int n = 2; taken.count(name) > 0; ++n) name = stem + "-" + std::to_string(n) + extension;
    taken.insert(name);
    o.file = name;
  }
}

}  // namespace

// What a render wrote: per file its samples (for the zoom) and their coarse level.
struct OfflineRender::Result {
  struct File {
    std::string name, path;
    std::vector<std::string> signals;
    host::RenderedFile rendered;
    std::shared_ptr<const host::AudioData> sound;
    std::vector<float> levelMin, levelMax;  // per channel, per kLevelFrames frames: [block * channels + c]
  };
  std::string folder;
  std::vector<File> files;
  std::vector<std::string> warnings;

  const File* find(const std::string& name) const {
    for (const auto& f : files)
      if (f.name == name) return &f;
    return nullptr;
  }
};

namespace {

// Fills the coarse level that rangeOf() reads in place of samples. The last block may be short:
// 600 frames make 3 blocks, the third covering frames 512 to 599.
void buildLevel(OfflineRender::Result::File& f) {
  const host::AudioData& a = *f.sound;
  const size_t channels = static_cast<size_t>(a.channels);
  const int64_t blocks = (a.frames + kLevelFrames - 1) / kLevelFrames;
  f.levelMin.assign(static_cast<size_t>(blocks) * channels, 0.0f);
  f.levelMax.assign(static_cast<size_t>(blocks) * channels, 0.0f);
  for (int64_t b = 0; b < blocks; ++b) {
    for (size_t c = 0; c < channels; ++c) {
      // A block without a finite sample keeps +inf and -inf, which change nothing when rangeOf()
      // merges them with min and max.
      float lo = INFINITY, hi = -INFINITY;
      for (int64_t i = b * kLevelFrames; i < std::min(a.frames, (b + 1) * kLevelFrames); ++i) {
        const float v = a.samples[static_cast<size_t>(i) * channels + c];
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      f.levelMin[static_cast<size_t>(b) * channels + c] = lo;
      f.levelMax[static_cast<size_t>(b) * channels + c] = hi;
    }
  }
}

// Min and max of channel `c` over frames [from, to), of its finite samples (none: +inf, -inf).
void rangeOf(const OfflineRender::Result::File& f, size_t c, int64_t from, int64_t to, float& lo, float& hi) {
  const host::AudioData& a = *f.sound;
  const size_t channels = static_cast<size_t>(a.channels);
  lo = INFINITY;
  hi = -INFINITY;
  const auto raw = [&](int64_t s, int64_t e) {
    for (int64_t i = s; i < e; ++i) {
      const float v = a.samples[static_cast<size_t>(i) * channels + c];
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  };
  // Only blocks wholly inside the range may come from the level; the edges are read sample by
  // sample. Frames 100 to 1000 give firstBlock 1 and endBlock 3: blocks 1 and 2 from the level,
  // 100 to 255 and 768 to 999 raw.
  const int64_t firstBlock = (from + kLevelFrames - 1) / kLevelFrames, endBlock = to / kLevelFrames;
  // With fewer than two whole blocks the level saves little, and firstBlock may even lie beyond
  // endBlock, as for frames 10 to 20 (1 and 0), where the split below would read outside the
  // range.
  if (endBlock - firstBlock < 2) return raw(from, to);
  raw(from, firstBlock * kLevelFrames);
  for (int64_t b = firstBlock; b < endBlock; ++b) {
    lo = std::min(lo, f.levelMin[static_cast<size_t>(b) * channels + c]);
    hi = std::max(hi, f.levelMax[static_cast<size_t>(b) * channels + c]);
  }
  raw(endBlock * kLevelFrames, to);
}

// Min and max per column for each channel over a span of seconds, clamped to the file. The answer
// carries the span really used, since the edges move outward to whole frames.
json envelope(const OfflineRender::Result::File& f, double fromSeconds, double toSeconds, int columns) {
  const host::AudioData& a = *f.sound;
  const double rate = a.sampleRate;
  int64_t from =
      static_cast<int64_t>(std::floor(std::clamp(fromSeconds, 0.0, static_cast<double>(a.frames) / rate) * rate));
  int64_t to = static_cast<int64_t>(std::ceil(std::clamp(toSeconds, 0.0, static_cast<double>(a.frames) / rate) * rate));
  from = std::clamp<int64_t>(from, 0, a.frames);
  to = std::clamp<int64_t>(to, from, a.frames);
  const int64_t n = to - from;
  // Never more columns than frames, so that every column covers at least one. An empty span gives
  // 0 columns, and the loop that divides by cols does not run.
  const int64_t cols = std::max<int64_t>(0, std::min<int64_t>(columns, n));
  json mins = json::array(), maxs = json::array();
  for (size_t c = 0; c < static_cast<size_t>(a.channels); ++c) {
    json lo = json::array(), hi = json::array();
    for (int64_t k = 0; k < cols; ++k) {
      float l, h;
      // Both edges come from the same formula, so columns neither overlap nor leave gaps: 10
      // frames in 4 columns split at 0, 2, 5, 7 and 10.
      rangeOf(f, c, from + k * n / cols, from + (k + 1) * n / cols, l, h);
      // A column without a finite sample is null: no line there.
      lo.push_back(std::isfinite(l) ? json(rounded(static_cast<double>(l) * 10.0, 1e-4)) : json(nullptr));
      // Samples are scaled by 10 on the way out: a stored 0.5 is sent as 5.
      hi.push_back(std::isfinite(h) ? json(rounded(static_cast<double>(h) * 10.0, 1e-4)) : json(nullptr));
    }
    mins.push_back(lo);
    maxs.push_back(hi);
  }
  return {{"file", f.name},
          {"from", static_cast<double>(from) / rate},
          {"to", static_cast<double>(to) / rate},
          {"columns", cols},
          {"min", mins},
          {"max", maxs}};
}

// Each channel's spectrum as the probes compute theirs (FFTW, Hann, here Welch's average over the
// whole file), in dB re 1 V peak, the bins taken four by four.
json spectra(const OfflineRender::Result::File& f) {
  const host::AudioData& a = *f.sound;
  const size_t channels = static_cast<size_t>(a.channels);
  json db = json::array();
  double binHz = 0.0;
  std::vector<float> one(static_cast<size_t>(a.frames));
  for (size_t c = 0; c < channels; ++c) {
    for (size_t i = 0; i < one.size(); ++i) {
      const float v = a.samples[i * channels + c];
      // One NaN or infinity would spread through the whole transform, so such samples count as
      // silence here.
      one[i] = std::isfinite(v) ? v : 0.0f;
    }
    const host::Spectrum s = host::amplitudeSpectrum(one, a.sampleRate, 8192);
    const size_t group = 4;
    json row = json::array();
    for (size_t b = 0; b < s.amplitude.size(); b += group) {
      // Each group keeps its loudest bin, so a narrow peak survives the thinning. The start value
      // also bounds the result from below: silence, whose level would be minus infinity, is sent
      // as -300.
      double top = -300.0;
      for (size_t k = b; k < std::min(b + group, s.amplitude.size()); ++k) top = std::max(top, s.decibels(k));
      row.push_back(rounded(top, 0.1));
    }
    // The width is that of a group, so row entry i starts at i * binHz.
    binHz = s.binHz * group;
    db.push_back(row);
  }
  return {{"binHz", binHz}, {"db", db}};
}

// The files' envelopes over 1000 columns and their spectra: made on the render's thread.
json doneMessage(const OfflineRender::Result& result) {
  json files = json::array();
  for (const auto& f : result.files) {
    const host::AudioData& a = *f.sound;
    files.push_back(
        {{"name", f.name},
         {"signals", f.signals},
         {"channels", a.channels},
         {"frames", a.frames},
         {"sampleRate", a.sampleRate},
         {"seconds", f.rendered.seconds},
         {"peakVolts", f.rendered.peakVolts},
         {"rmsVolts", f.rendered.rmsVolts},
         {"view", envelope(f, 0.0, static_cast<double>(a.frames) / a.sampleRate, OfflineRender::kFirstColumns)},
         {"spectrum", spectra(f)}});
  }
  return {{"type", "render"}, {"state", "done"}, {"files", files}, {"warnings", result.warnings}};
}

}  // namespace

OfflineRender::OfflineRender(std::function<void(std::function<void()>)> post,
                             std::function<void(const json&)> broadcast)
    : post_(std::move(post)), broadcast_(std::move(broadcast)) {}

// The worker uses this object's members, so it is told to stop and joined before anything is taken
// down. The folder with all renders goes last, and a failure to remove it is ignored.
OfflineRender::~OfflineRender() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
  latest_.reset();
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

// Only raises the flag; the worker sees it when the render next asks, and finish() then tells the
// pages. Without a render under way it does nothing.
void OfflineRender::cancel() {
  if (running_) cancel_ = true;
}

// Answers "render", "renderStop" and, for any other type, "renderView". A null result means there
// is nothing to reply: a started or stopped render is reported through broadcast_ instead. The
// caller must pass a message with a string "type".
json OfflineRender::message(const json& m, const PatchSession& session) {
  const std::string type = m["type"];
  if (type == "render") {
    const std::string refused = start(session);
    if (!refused.empty()) return {{"type", "error"}, {"message", refused}};
    return nullptr;
  }
  if (type == "renderStop") {
    if (!running_) return {{"type", "error"}, {"message", "no render is under way"}};
    cancel();
    return nullptr;
  }
  // renderView
  if (!m.contains("file") || !m["file"].is_string() || !m.contains("from") || !m["from"].is_number() ||
      !m.contains("to") || !m["to"].is_number())
    return {{"type", "error"}, {"message", "\"renderView\" needs \"file\" (a name), \"from\" and \"to\" (seconds)"}};
  int columns = kFirstColumns;
  if (m.contains("columns")) {
    // The range is checked as a 64-bit number before the value is narrowed to int, so a huge count
    // is refused and not wrapped round.
    if (!m["columns"].is_number_integer() || m["columns"].get<int64_t>() < 1 ||
        m["columns"].get<int64_t>() > kMaxColumns)
      return {{"type", "error"}, {"message", "\"columns\" is 1 to " + std::to_string(kMaxColumns)}};
    columns = m["columns"].get<int>();
  }
  const double from = m["from"].get<double>(), to = m["to"].get<double>();
  // Written as !(to > from) so that equal times are refused along with reversed ones.
  if (!std::isfinite(from) || !std::isfinite(to) || !(to > from))
    return {{"type", "error"}, {"message", "\"renderView\": \"to\" must be after \"from\""}};
  json v = view(m["file"], from, to, columns);
  if (v.is_null()) return {{"type", "error"}, {"message", "no rendered file \"" + m["file"].get<std::string>() + "\""}};
  return v;
}

// Returns why the render cannot start, or an empty string once the worker runs.
std::string OfflineRender::start(const PatchSession& session) {
  if (running_) return "a render is under way; wait for it to end, or stop it, before rendering again";
  if (!session.loadError().empty()) return session.loadError();
  if (folder_.empty()) {
    std::string pattern = (fs::temp_directory_path() / "patchhost-serve-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name afterwards. The
    // folder is made at the first render and shared by later ones.
    if (mkdtemp(pattern.data()) == nullptr)
      return "no temporary folder for the render: " + std::string(std::strerror(errno));
    folder_ = pattern;
  }
  // Assigning to a std::thread that is still joinable ends the program, so the finished one is
  // joined first. The wait is short: running_ is cleared by finish(), which the worker posts as
  // its last act.
  if (worker_.joinable()) worker_.join();  // the last render's thread, done
  const SessionOptions& options = session.options();
  const std::string text = session.document().dump();
  const std::string dir = (fs::path(folder_) / std::to_string(++renders_)).string();
  running_ = true;
  // Lowered only after the join, so a stop meant for the last render cannot end this one.
  cancel_ = false;
  progress_ = {{"type", "render"}, {"state", "started"}, {"done", 0}, {"total", 0}};
  broadcast_(progress_);
  // Options, document text and folder are captured by value: the session may be edited or reloaded
  // while the worker runs, and the worker must not touch it.
  worker_ = std::thread([this, options, text, dir] {
    auto result = std::make_shared<Result>();
    result->folder = dir;
    std::string error;
    json done;
    try {
      const std::string patchPath = options.patchPath;
      const std::string baseDir = fs::absolute(fs::path(patchPath)).parent_path().string();
      host::PatchDescription d = host::parsePatchText(text, patchPath, baseDir, options.pluginDir, options.outDir);
      outputsInto(d);
      std::vector<std::vector<std::string>> signals;
      // Copied now because the description is moved into renderPatch() below. The signals are
      // matched to the rendered files by position.
      for (const auto& o : d.outputs) signals.push_back(o.signals);
      host::RenderFileOptions r;
      r.outDir = dir;
      r.pluginDir = options.pluginDir;
      r.cancelled = [this] { return cancel_.load(); };
      r.warning = [&](const std::string& w) { result->warnings.push_back(w); };
      // Set a second back so that the first report is not held up by the 50 ms limit.
      auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
      r.progress = [&](int64_t done, int64_t total) {
        const auto now = std::chrono::steady_clock::now();
        // At most one report every 50 ms keeps a fast render from flooding the pages; the last
        // one, with done equal to total, always goes out.
        if (done < total && now - last < std::chrono::milliseconds(50)) return;
        last = now;
        post_([this, done, total] {
          progress_ = {{"type", "render"}, {"state", "progress"}, {"done", done}, {"total", total}};
          broadcast_(progress_);
        });
      };
      const std::vector<host::RenderedFile> files = host::renderPatch(std::move(d), patchPath, r);
      for (size_t i = 0; i < files.size(); ++i) {
        Result::File f;
        f.path = files[i].path;
        f.name = fs::path(f.path).filename().string();
        f.signals = i < signals.size() ? signals[i] : std::vector<std::string>{};
        f.rendered = files[i];
        // The file is read back into memory, so zooming later needs no disk access.
        f.sound = host::readSoundFile(f.path);
        buildLevel(f);
        result->files.push_back(std::move(f));
      }
      // Envelopes and spectra are computed before posting, which keeps the heavy work off the
      // thread that runs the posted functions.
      done = doneMessage(*result);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A stop that arrives too late to interrupt anything leaves error empty, and the render then
    // counts as done.
    const bool cancelled = cancel_.load() && !error.empty();
    post_([this, result, done, error, cancelled] { finish(result, done, error, cancelled); });
  });
  return "";
}

// Ends a render, successful or not. After an error or a stop only the new folder is removed;
// latest_ stays as it was, so the pages can go on zooming into the previous result.
void OfflineRender::finish(std::shared_ptr<Result> result, const json& done, const std::string& error, bool cancelled) {
  running_ = false;
  if (!error.empty()) {
    std::error_code ec;
    fs::remove_all(result->folder, ec);
    json m = {{"type", "render"}, {"state", cancelled ? "cancelled" : "error"}};
    m["message"] = cancelled ? "the render was stopped" : error;
    return broadcast_(m);
  }
  // The previous render's files make way for these.
  if (latest_ != nullptr) {
    std::error_code ec;
    fs::remove_all(latest_->folder, ec);
  }
  latest_ = result;
  latestDone_ = done;
  // A program ended at once (a second Ctrl-C) still removes them.
  std::vector<std::string> paths;
  for (const auto& f : result->files) paths.push_back(f.path);
  // The old guard is released before a new one is made, so that its place can be used again.
  kept_.reset();
  try {
    kept_ = std::make_unique<host::TemporaryFiles>(paths);
  } catch (const host::HostError&) {
    // no slot left: they are removed when the server ends, as every time
  }
  broadcast_(done);
}

// What a page that joins late must be told: the latest finished result first, then the progress of
// a render under way, in the order the other pages saw them.
std::vector<json> OfflineRender::forNewPage() const {
  std::vector<json> r;
  if (latest_ != nullptr) r.push_back(latestDone_);
  if (running_) r.push_back(progress_);
  return r;
}

// Null when nothing has been rendered or the name is unknown; message() turns that into an error.
json OfflineRender::view(const std::string& name, double from, double to, int columns) const {
  if (latest_ == nullptr) return nullptr;
  const Result::File* f = latest_->find(name);
  if (f == nullptr) return nullptr;
  json v = envelope(*f, from, to, std::clamp(columns, 1, kMaxColumns));
  v["type"] = "renderView";
  return v;
}

// Answers a download under "/render/". The reply starts out as a 404 and becomes a 200 only once
// the bytes are read, so each early return is a proper refusal. The name is percent-decoded before
// the lookup: "/render/my%20mix.wav" finds "my mix.wav".
FileAnswer OfflineRender::file(std::string_view path) const {
  FileAnswer a;
  a.status = 404;
  a.type = "text/plain; charset=utf-8";
  a.body = "not found: no such file of the latest render\n";
  const std::string_view prefix = "/render/";
  std::string name;
  if (path.substr(0, prefix.size()) != prefix || !percentDecode(path.substr(prefix.size()), name)) return a;
  // Only a name the latest render wrote: the request never becomes a path.
  const Result::File* f = latest_ == nullptr ? nullptr : latest_->find(name);
  if (f == nullptr) return a;
  std::ifstream in(f->path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return a;
  a.status = 200;
  a.type = "audio/wav";
  a.body = bytes.str();
  std::string quoted;
  // A quote, backslash or control character would break the quoted header value, so each becomes
  // "_": a"b.wav is offered as a_b.wav. Without the unsigned cast, UTF-8 bytes could be negative
  // and count as control characters.
  for (char c : name) quoted += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  a.disposition = "attachment; filename=\"" + quoted + "\"";
  return a;
}

}  // namespace serve
