#include "analysis/plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files/temporary_files.h"
#include "files/wav_file.h"
#include "host/library.h"

extern char** environ;

namespace host {

namespace fs = std::filesystem;

namespace {

// Columns a long waveform is reduced to, a little more than the plot is wide.
constexpr size_t kWaveColumns = 1500;
constexpr int kWidth = 1200;
// Channels in one waveform image; more go on further pages (an image stays well below Cairo's limit
// of 32767 pixels).
constexpr size_t kChannelsPerPage = 64;
// Curves a spectrum names in its key; with more the key is left out.
constexpr size_t kKeyedCurves = 24;

// The running plot program, and the signal that interrupted plotting (0 for none).
std::atomic<pid_t> plotChild{0};
std::atomic<int> plotInterrupt{0};
const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2"};

// A text as a gnuplot single-quoted string (a quote inside is doubled).
std::string gpString(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out + "'";
}

// A file name as a gnuplot double-quoted string: every byte as it is, a backslash, a quote and the
// control characters (a newline, say) escaped.
std::string gpPath(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

const char* colour(size_t i) { return kColours[i % (sizeof kColours / sizeof kColours[0])]; }

class Script {
 public:
  Script() { text_.precision(9); }
  template <typename T>
  Script& operator<<(const T& v) {
    text_ << v;
    return *this;
  }
  // A named data block of x y pairs.
  void block(const std::string& name, const std::vector<std::pair<double, double>>& points) {
    text_ << "$" << name << " << EOD\n";
    for (const auto& p : points) text_ << p.first << " " << p.second << "\n";
    text_ << "EOD\n";
  }
  // A named data block of x low high rows.
  void block(const std::string& name, const std::vector<std::array<double, 3>>& rows) {
    text_ << "$" << name << " << EOD\n";
    for (const auto& r : rows) text_ << r[0] << " " << r[1] << " " << r[2] << "\n";
    text_ << "EOD\n";
  }
  std::string str() const { return text_.str(); }

 private:
  std::ostringstream text_;
};

std::string gnuplotProgram() {
  const char* p = std::getenv("KELVANE_GNUPLOT");
  return p != nullptr && *p != '\0' ? p : "gnuplot";
}

std::string readHead(const std::string& path) {
  std::ifstream f(path);
  std::string text, line;
  while (text.size() < 400 && std::getline(f, line)) {
    if (line.find_first_not_of(" \t^") == std::string::npos) continue;  // gnuplot's caret lines
    text += (text.empty() ? "" : " / ") + line;
  }
  return text;
}

[[noreturn]] void interrupted(const std::string& pngPath) {
  throw HostError(pngPath + ": interrupted by signal " + std::to_string(plotInterrupt.load()));
}

// Runs gnuplot on `script`, whose output goes to a temporary image (which the script sets); the
// image is then renamed to `pngPath`.
void runGnuplot(const std::string& scriptBody, const std::string& pngPath) {
  if (plotInterrupt.load() != 0) interrupted(pngPath);
  const fs::path target(pngPath);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  const std::string scriptPath = temporaryPath(pngPath, "gp");
  const std::string logPath = temporaryPath(pngPath, "log");
  const std::string partial = temporaryPath(pngPath, "png");
  const TemporaryFiles registered({scriptPath, logPath, partial});
  const auto cleanUp = [&] { registered.remove(); };
  {
    std::ofstream script(scriptPath);
    script << "set output " << gpPath(partial) << "\n" << scriptBody << "unset output\n";
    if (!script) {
      const std::string reason = std::strerror(errno);
      cleanUp();
      throw HostError(pngPath + ": cannot write the plot script " + scriptPath + ": " + reason);
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const std::string program = gnuplotProgram();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(scriptPath.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    cleanUp();
    throw HostError(
        pngPath + ": cannot run " + program + " (" + std::strerror(spawned) +
        "); plots need gnuplot with its pngcairo terminal (Debian: gnuplot-nox, see tools/install-deps.sh)");
  }
  // Known to interruptPlots() until it has ended; reaped only after that, so that no other process
  // that might take its number is signalled.
  plotChild.store(pid);
  if (plotInterrupt.load() != 0) kill(pid, SIGTERM);
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  plotChild.store(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (plotInterrupt.load() != 0) {
    cleanUp();
    interrupted(pngPath);
  }
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::file_size(partial, ec) > 0 && !ec;
  if (!ok) {
    const std::string log = readHead(logPath);
    cleanUp();
    throw HostError(pngPath + ": " + program + " failed" + (log.empty() ? std::string() : ": " + log));
  }
  fs::rename(partial, target, ec);
  if (ec) {
    const std::string message = ec.message();
    cleanUp();
    throw HostError(pngPath + ": cannot rename the plot into place: " + message);
  }
  cleanUp();
}

std::string terminal(int width, int height) {
  return "set terminal pngcairo noenhanced size " + std::to_string(width) + "," + std::to_string(height) +
         " font 'DejaVu Sans,10'\n";
}

// Sample values in volts as rows of time, low and high: one row per sample for a short signal, and
// for a long one kWaveColumns rows, each with the extremes of its stretch of samples, so that no peak
// or short pulse is lost. The plot fills between low and high and draws both edges.
std::vector<std::array<double, 3>> waveformRows(const std::vector<float>& stream, double sampleRate) {
  std::vector<std::array<double, 3>> rows;
  const size_t n = stream.size();
  const auto volts = [&](size_t i) { return 10.0 * static_cast<double>(stream[i]); };
  if (n <= 2 * kWaveColumns) {
    for (size_t i = 0; i < n; ++i) rows.push_back({static_cast<double>(i) / sampleRate, volts(i), volts(i)});
    return rows;
  }
  for (size_t c = 0; c < kWaveColumns; ++c) {
    const size_t from = n * c / kWaveColumns, to = n * (c + 1) / kWaveColumns;
    float lo = stream[from], hi = stream[from];
    for (size_t i = from; i < to; ++i) {
      lo = std::min(lo, stream[i]);
      hi = std::max(hi, stream[i]);
    }
    const double t = 0.5 * static_cast<double>(from + to - 1) / sampleRate;
    rows.push_back({t, 10.0 * static_cast<double>(lo), 10.0 * static_cast<double>(hi)});
  }
  return rows;
}

// Points of a curve over bins, thinned for a logarithmic frequency axis from `fromHz` in about 800
// steps. With `peakHold` each step keeps its largest value (a spectrum's tones stay at their height);
// without, the value furthest from 0 (a gain in dB keeps both its resonant peaks and its notches).
std::vector<std::pair<double, double>> logPoints(const std::vector<double>& frequency, const std::vector<double>& value,
                                                 double fromHz, double floor, bool peakHold) {
  std::vector<std::pair<double, double>> points;
  if (frequency.size() < 2) return points;
  const double top = frequency.back();
  const double step = std::log(top / fromHz) / 800.0;
  size_t b = 0;
  while (b < frequency.size() && frequency[b] < fromHz) ++b;
  while (b < frequency.size()) {
    const double edge = frequency[b] * std::exp(step);
    size_t best = b;
    for (; b < frequency.size() && (frequency[b] < edge || b == best); ++b)
      if (peakHold ? value[b] > value[best] : std::fabs(value[b]) > std::fabs(value[best])) best = b;
    points.emplace_back(frequency[best], std::max(value[best], floor));
  }
  return points;
}

std::string formatNumber(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The sound file's channels, one vector each, with their names and which of them sound like audio.
struct Channels {
  std::vector<std::vector<float>> data;
  std::vector<std::string> names;
  // Channels that sound get a spectrum, and a detail of their waveform beside the whole of it.
  std::vector<bool> sounds;
  std::vector<size_t> audio;
};

Channels splitChannels(const AudioData& sound, const std::vector<std::string>& channelNames) {
  const size_t channels = static_cast<size_t>(sound.channels);
  const size_t frames = static_cast<size_t>(sound.frames);
  Channels ch;
  ch.data.assign(channels, std::vector<float>(frames));
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < channels; ++c) ch.data[c][f] = sound.samples[f * channels + c];
  ch.names.resize(channels);
  for (size_t c = 0; c < channels; ++c)
    ch.names[c] =
        c < channelNames.size() && !channelNames[c].empty() ? channelNames[c] : "channel " + std::to_string(c + 1);
  ch.sounds.assign(channels, false);
  for (size_t c = 0; c < channels; ++c) {
    ch.sounds[c] = soundsLikeAudio(ch.data[c], sound.sampleRate);
    if (ch.sounds[c]) ch.audio.push_back(c);
  }
  return ch;
}

// What every waveform page shares: the file's name and heading, its length and rate.
struct WaveLayout {
  std::string title;  // the file name with its heading
  double rate = 0.0;
  double seconds = 0.0;
  size_t channels = 0;
  size_t pages = 1;
  // The detail: 20 ms from the middle of the file, sample by sample.
  size_t detailStart = 0;
  size_t detailLength = 0;
};

// Where a panel goes on its page.
struct PanelPlace {
  double y = 0.0;
  double rowHeight = 0.0;
};

// The detail of channel `c` beside its whole waveform.
void detailPanel(Script& s, const std::vector<float>& stream, size_t c, const WaveLayout& layout,
                 const PanelPlace& place, const std::string& lc) {
  const double rate = layout.rate;
  const std::vector<float> part(stream.begin() + static_cast<std::ptrdiff_t>(layout.detailStart),
                                stream.begin() + static_cast<std::ptrdiff_t>(layout.detailStart + layout.detailLength));
  auto zoom = waveformRows(part, rate);
  const double t0 = static_cast<double>(layout.detailStart) / rate;
  for (auto& r : zoom) r[0] += t0;
  const std::string d = "$d" + std::to_string(c);
  s.block(d.substr(1), zoom);
  char detailTitle[64];
  std::snprintf(detailTitle, sizeof detailTitle, "detail: %.0f ms at %.3f s",
                1000.0 * static_cast<double>(layout.detailLength) / rate, t0);
  s << "set origin 0.72," << place.y << "\nset size 0.28," << place.rowHeight << "\n";
  s << "set title " << gpString(detailTitle) << "\nunset ylabel\nset format x '%.3f'\n";
  s << "set xtics " << static_cast<double>(layout.detailLength) / rate / 4.0 << "\n";
  s << "set xrange [" << t0 << ":" << t0 + static_cast<double>(layout.detailLength) / rate << "]\n";
  s << "plot " << d << " using 1:2 with lines lw 1" << lc << "\nset xtics autofreq\n";
}

// The whole waveform of channel `c` in its row, and its detail beside it when it sounds.
void waveformPanel(Script& s, const Channels& ch, size_t c, const WaveLayout& layout, const PanelPlace& place) {
  const auto rows = waveformRows(ch.data[c], layout.rate);
  double lo = 0.0, hi = 0.0;
  for (const auto& r : rows) {
    if (std::isfinite(r[1])) lo = std::min(lo, r[1]);
    if (std::isfinite(r[2])) hi = std::max(hi, r[2]);
  }
  const double pad = std::max(0.05 * (hi - lo), 0.25);
  const std::string w = "$w" + std::to_string(c), lc = " lc rgb " + gpString(colour(c));
  const bool decimated = rows.size() != ch.data[c].size();
  const bool detail = ch.sounds[c] && decimated;
  s.block(w.substr(1), rows);
  s << "set origin 0," << place.y << "\nset size " << (detail ? 0.72 : 1.0) << "," << place.rowHeight << "\n";
  s << "set title " << gpString(ch.names[c]) << "\nset ylabel 'volts (V)'\nset format x '%g'\n";
  s << "set xrange [0:" << (layout.seconds > 0.0 ? layout.seconds : 1.0) << "]\n";
  s << "set yrange [" << lo - pad << ":" << hi + pad << "]\n";
  if (rows.empty()) s << "plot 0 with lines" << lc << "\n";
  else if (!decimated) s << "plot " << w << " using 1:2 with lines lw 1" << lc << "\n";
  else
    s << "plot " << w << " using 1:2:3 with filledcurves fs solid 0.5 noborder" << lc << ", " << w
      << " using 1:2 with lines lw 1" << lc << ", " << w << " using 1:3 with lines lw 1" << lc << "\n";
  if (detail) detailPanel(s, ch.data[c], c, layout, place, lc);
}

// The script of waveform page `page`: one row per channel, at most kChannelsPerPage channels to an image.
std::string waveformPage(const Channels& ch, const WaveLayout& layout, size_t page) {
  const size_t channels = layout.channels;
  const size_t first = page * kChannelsPerPage, end = std::min(channels, first + kChannelsPerPage);
  const size_t panels = std::max<size_t>(end - first, 1);
  const int panel = channels > 6 ? 150 : 220;
  const int height = 30 + panel * static_cast<int>(panels);
  const double titleSpace = 30.0 / height, rowHeight = (1.0 - titleSpace) / static_cast<double>(panels);
  std::string title = layout.title;
  if (layout.pages > 1)
    title +=
        ", channels " + std::to_string(first + 1) + " to " + std::to_string(end) + " of " + std::to_string(channels);
  Script s;
  s << terminal(kWidth, height);
  s << "set multiplot title " << gpString(title) << "\n";
  s << "set grid\nset xlabel 'time (s)'\nset key off\n";
  for (size_t c = first; c < end; ++c) {
    const PanelPlace place{1.0 - titleSpace - static_cast<double>(c - first + 1) * rowHeight, rowHeight};
    waveformPanel(s, ch, c, layout, place);
  }
  if (channels == 0) s << "plot 0\n";
  s << "unset multiplot\n";
  return s.str();
}

// The script of the spectra of the channels that sound, in one chart.
std::string spectrumScript(const Channels& ch, double rate, const std::string& title) {
  const std::vector<size_t>& audio = ch.audio;
  std::vector<Spectrum> spectra;
  double top = -300.0;
  for (size_t c : audio) {
    spectra.push_back(amplitudeSpectrum(ch.data[c], rate));
    for (size_t b = 1; b < spectra.back().amplitude.size(); ++b) top = std::max(top, spectra.back().decibels(b));
  }
  const double yTop = std::ceil(top / 10.0) * 10.0 + 10.0;
  const double yBottom = yTop - 140.0;
  const double fromHz = std::max(10.0, spectra[0].binHz);
  Script s;
  s << terminal(kWidth, 600);
  s << "set title " << gpString("magnitude spectrum of " + title) << "\n";
  s << "set grid xtics mxtics ytics\nset logscale x 10\nset format x '%g'\n";
  s << "set xlabel 'frequency (Hz)'\nset ylabel 'magnitude (dB re 1 V peak)'\n";
  s << (audio.size() <= kKeyedCurves ? "set key top right\n" : "set key off\n");
  s << "set xrange [" << fromHz << ":" << rate / 2.0 << "]\nset yrange [" << yBottom << ":" << yTop << "]\n";
  std::string plot = "plot ";
  for (size_t k = 0; k < audio.size(); ++k) {
    const Spectrum& sp = spectra[k];
    std::vector<double> db(sp.amplitude.size());
    for (size_t b = 0; b < db.size(); ++b) db[b] = sp.decibels(b);
    s.block("s" + std::to_string(k), logPoints(sp.frequency, db, fromHz, yBottom, true));
    plot += (k ? ", " : "") + std::string("$s") + std::to_string(k) + " with lines lw 1 lc rgb " +
            gpString(colour(audio[k])) + " title " + gpString(ch.names[audio[k]]);
  }
  s << plot << "\n";
  return s.str();
}

}  // namespace

PlotFiles plotSoundFile(const std::string& wavPath, const std::vector<std::string>& channelNames) {
  const auto sound = readSoundFile(wavPath);
  const size_t channels = static_cast<size_t>(sound->channels);
  const size_t frames = static_cast<size_t>(sound->frames);
  const double rate = sound->sampleRate;
  if (!(rate > 0.0)) throw HostError(wavPath + ": the sound file has no sample rate");
  const Channels ch = splitChannels(*sound, channelNames);

  const fs::path path(wavPath);
  const std::string stem = (path.parent_path() / path.stem()).string();
  const double seconds = static_cast<double>(frames) / rate;
  char heading[160];
  std::snprintf(heading, sizeof heading, " (%s Hz, %.3f s)", formatNumber(rate).c_str(), seconds);
  PlotFiles files;

  WaveLayout layout;
  layout.title = path.filename().string() + heading;
  layout.rate = rate;
  layout.seconds = seconds;
  layout.channels = channels;
  layout.pages = std::max<size_t>(1, (channels + kChannelsPerPage - 1) / kChannelsPerPage);
  layout.detailLength = std::min(frames, static_cast<size_t>(std::max(2.0, std::round(0.02 * rate))));
  layout.detailStart = (frames - layout.detailLength) / 2;
  for (size_t page = 0; page < layout.pages; ++page) {
    files.waveforms.push_back(stem + "_waveform" + (page == 0 ? std::string() : "-" + std::to_string(page + 1)) +
                              ".png");
    runGnuplot(waveformPage(ch, layout, page), files.waveforms.back());
  }

  if (!ch.audio.empty()) {
    files.spectrum = stem + "_spectrum.png";
    runGnuplot(spectrumScript(ch, rate, layout.title), files.spectrum);
  }
  return files;
}

void interruptPlots(int signal) noexcept {
  plotInterrupt.store(signal);
  const pid_t child = plotChild.load();
  if (child > 0) kill(child, SIGTERM);
}

void stopPlotProgram() noexcept {
  const pid_t child = plotChild.exchange(0);
  if (child <= 0) return;
  kill(child, SIGKILL);
  siginfo_t ended;
  while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void plotFilterResponse(const FilterResponse& response, const std::string& pngPath, const std::string& title) {
  Script s;
  s << terminal(kWidth, 900);
  s << "set multiplot layout 2,2 title " << gpString(title) << "\n";
  s << "set grid xtics mxtics ytics\nset logscale x 10\nset format x '%g'\n";
  s << "set xlabel 'frequency (Hz)'\nset ylabel 'gain (dB)'\nset key bottom left\n";
  const double fromHz = 20.0;
  const double toHz = std::min(20000.0, response.sampleRate / 2.0);
  // From -60 dB to +20 dB, or higher for a resonant peak.
  double highest = 0.0;
  for (const auto& c : response.curves)
    for (const auto& g : c.gainDb)
      for (size_t b = 0; b < g.size(); ++b)
        if (response.frequency[b] >= fromHz && response.frequency[b] <= toHz && std::isfinite(g[b]))
          highest = std::max(highest, g[b]);
  const double top = std::max(20.0, std::ceil((highest + 5.0) / 10.0) * 10.0);
  s << "set xrange [" << fromHz << ":" << toHz << "]\nset yrange [" << top - 80.0 << ":" << top << "]\n";
  for (int o = 0; o < FilterResponse::kOutputs; ++o) {
    std::string plot = "plot ";
    for (size_t k = 0; k < response.curves.size(); ++k) {
      const std::string name = "r" + std::to_string(o) + "_" + std::to_string(k);
      s.block(name, logPoints(response.frequency, response.curves[k].gainDb[o], fromHz, -200.0, false));
      const double volts = response.curves[k].pitchVolts;
      const std::string label = "Pitch " + formatNumber(volts) + " V (~" +
                                formatNumber(std::round(440.0 * std::pow(2.0, volts - 5.0))) + " Hz)";
      plot += (k ? ", " : "") + std::string("$") + name + " with lines lw 2 lc rgb " + gpString(colour(k)) + " title " +
              gpString(label);
    }
    s << "set title " << gpString(FilterResponse::kOutputNames[o]) << "\n" << plot << "\n";
  }
  s << "unset multiplot\n";
  runGnuplot(s.str(), pngPath);
}

}  // namespace host
