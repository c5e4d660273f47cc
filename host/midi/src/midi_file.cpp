// Standard MIDI File reader. Every length and count in the file is checked against the bytes that
// are there before it is used, so a damaged file ends in one MidiFileError naming the place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/library.h"
#include "midi/midi_file.h"

namespace host {

int32_t midiDataBytes(uint8_t status) {
  switch (status & 0xF0) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
    case 0xE0: return 2;
    case 0xC0:
    case 0xD0: return 1;
    default: return 0;
  }
}

namespace {

// Files this large are not songs; the limit keeps a corrupt header from making us read gigabytes.
constexpr size_t kMaxFileBytes = size_t{256} << 20;

// A message or a tempo change at its tick, before the tempo map turns ticks into seconds.
struct TickEvent {
  uint64_t tick;
  uint32_t tempo;  // microseconds per quarter note, for a tempo change
  bool isTempo;
  MidiMessage message;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  [[noreturn]] void fail(size_t at, const std::string& what) const {
    std::string where = track_ > 0 ? "track " + std::to_string(track_) + ", " : std::string();
    throw MidiFileError(where + "byte " + std::to_string(at) + ": " + what);
  }

  uint32_t be(size_t at, int bytes) const {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | data_[at + static_cast<size_t>(i)];
    return v;
  }

  MidiFile read() {
    if (size_ > kMaxFileBytes) throw MidiFileError("the file is larger than 256 MiB");
    if (size_ < 4 || std::memcmp(data_, "MThd", 4) != 0)
      throw MidiFileError("not a Standard MIDI File (it does not start with an MThd header)");
    if (size_ < 14)
      throw MidiFileError("the file is cut short inside the header (" + std::to_string(size_) + " bytes)");
    const uint32_t headerSize = be(4, 4);
    if (headerSize < 6) fail(4, "the MThd header is " + std::to_string(headerSize) + " bytes long; it needs 6");
    if (headerSize > size_ - 8) fail(4, "the MThd header runs past the end of the file");
    MidiFile file;
    file.format = static_cast<int32_t>(be(8, 2));
    const uint32_t declared = be(10, 2);
    file.division = static_cast<int16_t>(be(12, 2));
    if (file.format == 2) fail(8, "format 2 (independent sequences) is not supported; formats 0 and 1 are");
    if (file.format > 2) fail(8, "unknown format " + std::to_string(file.format) + "; formats 0 and 1 are supported");
    if (file.format == 0 && declared != 1) fail(10, "a format 0 file holds one track, not " + std::to_string(declared));
    if (file.division == 0) fail(12, "the division is 0 ticks per quarter note");
    if (file.division < 0) {
      const int fps = -(file.division >> 8);
      if (fps != 24 && fps != 25 && fps != 29 && fps != 30)
        fail(12, "SMPTE division with " + std::to_string(fps) + " frames per second");
      if ((file.division & 0xFF) == 0) fail(12, "SMPTE division with 0 ticks per frame");
    }

    std::vector<TickEvent> events;
    size_t pos = 8 + headerSize;
    while (pos < size_) {
      if (size_ - pos < 8)
        fail(pos, "the file ends inside a chunk header (" + std::to_string(size_ - pos) + " bytes left)");
      const uint32_t length = be(pos + 4, 4);
      const bool isTrack = std::memcmp(data_ + pos, "MTrk", 4) == 0;
      if (length > size_ - pos - 8) {
        if (isTrack) track_ = file.tracks + 1;
        fail(pos + 4, std::string(isTrack ? "the track" : "a chunk") + " declares " + std::to_string(length) +
                          " bytes, but the file ends after " + std::to_string(size_ - pos - 8) + " (is it cut short?)");
      }
      if (isTrack) {
        track_ = ++file.tracks;
        readTrack(pos + 8, pos + 8 + length, file.tracks - 1, events);
        track_ = 0;
      }
      pos += 8 + length;
    }
    if (file.tracks < static_cast<int32_t>(declared))
      throw MidiFileError("the header declares " + std::to_string(declared) + " tracks, but the file holds " +
                          std::to_string(file.tracks) + " (is it cut short?)");
    if (file.format == 0 && file.tracks > 1)
      throw MidiFileError("a format 0 file holds one track, but this one holds " + std::to_string(file.tracks));

    // Tracks merged by tick; equal ticks keep track order, then file order (a stable sort of the
    // tracks read one after another). Tempo changes then apply to every track from their tick on.
    std::stable_sort(events.begin(), events.end(),
                     [](const TickEvent& a, const TickEvent& b) { return a.tick < b.tick; });
    timeEvents(file, events);
    return file;
  }

 private:
  // A variable-length quantity: at most four bytes, within the track.
  uint32_t vlq(size_t& pos, size_t end, const char* what) const {
    uint32_t v = 0;
    const size_t start = pos;
    for (int i = 0; i < 4; ++i) {
      if (pos >= end) fail(start, std::string("the track ends inside ") + what + " (is it cut short?)");
      const uint8_t b = data_[pos++];
      v = (v << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) return v;
    }
    fail(start, std::string(what) + " is longer than four bytes");
  }

  void readTrack(size_t pos, size_t end, int32_t, std::vector<TickEvent>& out) {
    uint64_t tick = 0;
    uint8_t running = 0;
    while (pos < end) {
      tick += vlq(pos, end, "a delta time");
      if (pos >= end) fail(pos, "the track ends after a delta time, without its event (is it cut short?)");
      const size_t at = pos;
      uint8_t status = data_[pos];
      if (status < 0x80) {
        if (running == 0) fail(at, "a data byte (" + hex(status) + ") where an event starts, with no running status");
        status = running;
      } else {
        ++pos;
      }
      if (status < 0xF0) {
        running = status;
        readChannelMessage(pos, end, at, status, tick, out);
        continue;
      }
      // SysEx and meta events cancel running status.
      running = 0;
      if (status == 0xF0 || status == 0xF7) {
        readSysEx(pos, end, at, status, tick, out);
        continue;
      }
      if (status != 0xFF) fail(at, "status byte " + hex(status) + " does not belong in a MIDI file");
      if (readMetaEvent(pos, end, at, tick, out)) return;
    }
  }

  // A channel message's data bytes, from `pos` on; `at` is where its event starts.
  void readChannelMessage(size_t& pos, size_t end, size_t at, uint8_t status, uint64_t tick,
                          std::vector<TickEvent>& out) const {
    const int32_t n = midiDataBytes(status);
    if (end - pos < static_cast<size_t>(n))
      fail(at, "the track ends inside a " + hex(status) + " message (is it cut short?)");
    MidiMessage m;
    m.status = status;
    m.data1 = data_[pos];
    m.data2 = n == 2 ? data_[pos + 1] : 0;
    if (m.data1 >= 0x80 || (n == 2 && m.data2 >= 0x80))
      fail(at, "a " + hex(status) + " message with a data byte of 0x80 or more");
    pos += static_cast<size_t>(n);
    out.push_back({tick, 0, false, m});
  }

  // A SysEx event (F0) or an escape (F7) after its status byte.
  void readSysEx(size_t& pos, size_t end, size_t at, uint8_t status, uint64_t tick, std::vector<TickEvent>& out) const {
    const uint32_t length = vlq(pos, end, "a SysEx length");
    if (length > end - pos) fail(at, "a SysEx event runs past the end of the track (is it cut short?)");
    // An escape (F7) holding a real-time message or a Song Position Pointer: the transport's.
    if (status == 0xF7) {
      const uint8_t first = length > 0 ? data_[pos] : 0;
      if (length == 1 && (first == 0xF8 || first == 0xFA || first == 0xFB || first == 0xFC))
        out.push_back({tick, 0, false, {first, 0, 0}});
      else if (length == 3 && first == 0xF2 && data_[pos + 1] < 0x80 && data_[pos + 2] < 0x80)
        out.push_back({tick, 0, false, {first, data_[pos + 1], data_[pos + 2]}});
    }
    pos += length;
  }

  // A meta event after its FF; true at the End of Track, after which nothing in the chunk is read.
  bool readMetaEvent(size_t& pos, size_t end, size_t at, uint64_t tick, std::vector<TickEvent>& out) const {
    if (pos >= end) fail(at, "the track ends inside a meta event (is it cut short?)");
    const uint8_t type = data_[pos++];
    const uint32_t length = vlq(pos, end, "a meta event length");
    if (length > end - pos) fail(at, "a meta event runs past the end of the track (is it cut short?)");
    if (type == 0x51) {
      if (length != 3) fail(at, "a Set Tempo event of " + std::to_string(length) + " bytes; it has 3");
      const uint32_t tempo = be(pos, 3);
      if (tempo == 0) fail(at, "a Set Tempo event of 0 microseconds per quarter note");
      out.push_back({tick, tempo, true, {}});
    }
    pos += length;
    if (type == 0x2F) {  // End of Track: what follows in the chunk is not read
      out.push_back({tick, 0, false, {}});
      return true;
    }
    return false;
  }

  // Seconds from ticks through the tempo map (120 beats per minute until the first Set Tempo).
  void timeEvents(MidiFile& file, const std::vector<TickEvent>& events) const {
    double secondsPerTick = 0.0;
    const bool smpte = file.division < 0;
    if (smpte) {
      const int fps = -(file.division >> 8);
      const double rate = fps == 29 ? 30000.0 / 1001.0 : fps;
      secondsPerTick = 1.0 / (rate * (file.division & 0xFF));
    } else {
      secondsPerTick = 500000.0 / (1.0e6 * file.division);
    }
    uint64_t segmentTick = 0;
    double segmentSeconds = 0.0;
    for (const TickEvent& e : events) {
      const double seconds = segmentSeconds + static_cast<double>(e.tick - segmentTick) * secondsPerTick;
      file.seconds = seconds;
      if (e.isTempo) {
        if (smpte) continue;  // SMPTE time does not follow the tempo
        segmentTick = e.tick;
        segmentSeconds = seconds;
        secondsPerTick = static_cast<double>(e.tempo) / (1.0e6 * file.division);
      } else if (e.message.status != 0) {
        file.events.push_back({seconds, e.message});
      }
    }
  }

  static std::string hex(uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
  }

  const uint8_t* data_;
  size_t size_;
  int32_t track_ = 0;
};

}  // namespace

MidiFile parseMidiFile(const uint8_t* data, size_t size) {
  if (size == 0) throw MidiFileError("the file is empty");
  return Reader(data, size).read();
}

namespace {

#ifdef _WIN32
constexpr int kOpenFlags = O_RDONLY | O_BINARY;
#else
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
#endif

// Closes a descriptor when it goes.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// The file's bytes, its kind and size checked before anything is read: a device or a FIFO is no
// song (and /dev/zero or a FIFO without a writer would never end), and nothing past the limit is read.
std::vector<uint8_t> readRegularFile(const std::string& path) {
  // Kind and size through std::filesystem: 64-bit sizes on every target.
  std::error_code ec;
  const std::filesystem::file_status kind = std::filesystem::status(path, ec);
  if (ec) throw HostError(path + ": cannot open the MIDI file: " + ec.message());
  if (std::filesystem::is_directory(kind)) throw HostError(path + ": is a folder");
  if (!std::filesystem::is_regular_file(kind)) throw HostError(path + ": not a regular file");
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) throw HostError(path + ": cannot open the MIDI file: " + ec.message());
  if (size > kMaxFileBytes) throw HostError(path + ": the file is larger than 256 MiB");
  struct stat st {};
  // Non-blocking, so that a FIFO put in its place since the check cannot hold the open.
  const Descriptor in{open(path.c_str(), kOpenFlags)};
  if (in.fd < 0) throw HostError(path + ": cannot open the MIDI file: " + std::strerror(errno));
  if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw HostError(path + ": not a regular file");
  std::vector<uint8_t> bytes;
  // At most one byte past the limit, to tell a file that grew since the check.
  const size_t most = kMaxFileBytes + 1;
  bytes.resize(std::min(static_cast<size_t>(size) + 1, most));
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() >= most) break;
      bytes.resize(std::min(bytes.size() * 2, most));
    }
    const auto n =
        ::read(in.fd, bytes.data() + got, static_cast<unsigned>(std::min<size_t>(bytes.size() - got, 1u << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw HostError(path + ": cannot read the MIDI file: " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxFileBytes) throw HostError(path + ": the file is larger than 256 MiB");
  bytes.resize(got);
  return bytes;
}

}  // namespace

MidiFile readMidiFile(const std::string& path) {
  const std::vector<uint8_t> bytes = readRegularFile(path);
  try {
    return parseMidiFile(bytes.data(), bytes.size());
  } catch (const MidiFileError& e) {
    throw HostError(path + ": " + e.what());
  }
}

}  // namespace host
