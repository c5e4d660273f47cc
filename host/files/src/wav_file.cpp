/*
 * Reads a whole sound file into memory as interleaved floats, and writes WAV files piece by piece
 * through libsndfile. The writer picks plain WAV or RF64 once, in its constructor, from the
 * expected length; write() then refuses samples that would outgrow a plain WAV. The writer keeps
 * the descriptor itself, so that once libsndfile has completed the header, close() can still clear
 * the time stamp and sync the file. Call close() to learn of late failures: the destructor only
 * releases what is left and reports nothing.
 */
#include "files/wav_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "host/host_error.h"

namespace host {

namespace {

struct CloseSndfile {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// Room for everything in a plain WAV file but its samples: RIFF and WAVE, "fmt " (extensible, 40
// bytes), "fact", "PEAK" (8 bytes a channel) and the data chunk's head, with margin.
int64_t headerAllowance(int32_t channels) { return 1024 + 8 * int64_t{channels}; }

constexpr int64_t kRiffLimit = 0xFFFFFFFFLL;

uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// libsndfile stamps the PEAK chunk with the time of writing; the stamp is set to 0 here. The chunk
// is in the header, before the data chunk.
bool clearPeakTimeStamp(int fd) {
  unsigned char head[12];
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return false;
  off_t at = 12;
  // The bound ends the walk even when odd chunk sizes would keep it going.
  for (int chunks = 0; chunks < 64; ++chunks) {
    unsigned char chunk[8];
    if (pread(fd, chunk, sizeof chunk, at) != static_cast<ssize_t>(sizeof chunk)) return true;  // no PEAK chunk
    if (std::memcmp(chunk, "data", 4) == 0) return true;
    if (std::memcmp(chunk, "PEAK", 4) == 0) {
      const unsigned char zero[4] = {0, 0, 0, 0};
      return pwrite(fd, zero, sizeof zero, at + 12) == static_cast<ssize_t>(sizeof zero);  // after the version
    }
    // An odd-sized chunk is followed by one pad byte that its size does not count: size 5 moves
    // `at` on by 8 + 5 + 1 = 14.
    const uint32_t size = le32(chunk + 4);
    at += 8 + static_cast<off_t>(size) + (size & 1);
  }
  return true;
}

}  // namespace

std::shared_ptr<AudioData> readSoundFile(const std::string& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, CloseSndfile> f(sf_open(path.c_str(), SFM_READ, &info));
  if (f == nullptr) throw HostError(path + ": cannot read the sound file: " + sf_strerror(nullptr));
  auto data = std::make_shared<AudioData>();
  data->sampleRate = info.samplerate;
  data->channels = info.channels;
  // The channel test comes first because the division relies on it. The limit is 2^31 samples in
  // all, so 1073741824 frames in stereo, and the product below cannot overflow.
  if (info.channels <= 0 || info.frames < 0 || info.frames > (int64_t{1} << 31) / info.channels)
    throw HostError(path + ": the sound file is empty of channels or too long to load");
  data->samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f.get(), data->samples.data(), info.frames);
  f.reset();
  // A file cut short gives fewer frames than its header promises; the buffer then shrinks to what
  // was read.
  data->frames = got > 0 ? got : 0;
  data->samples.resize(static_cast<size_t>(data->frames) * static_cast<size_t>(info.channels));
  return data;
}

int32_t bytesPerSample(WavFormat format) {
  switch (format) {
    case WavFormat::Pcm16: return 2;
    case WavFormat::Pcm24: return 3;
    case WavFormat::Float32: return 4;
  }
  return 4;
}

bool needsRf64(int64_t frames, int32_t channels, WavFormat format) {
  if (frames <= 0 || channels <= 0) return false;
  const int64_t frameBytes = int64_t{channels} * bytesPerSample(format);
  // Dividing the limit avoids multiplying a huge frame count. Stereo Float32: (4294967295 - 1040)
  // / 8 = 536870781 frames still fit a plain WAV, one more needs RF64.
  return frames > (kRiffLimit - headerAllowance(channels)) / frameBytes;
}

WavWriter::WavWriter(const std::string& path, double sampleRate, int32_t channels, WavFormat format,
                     int64_t expectedFrames)
    : path_(path), channels_(channels), format_(format), rf64_(needsRf64(expectedFrames, channels, format)) {
  const std::string failed = path + ": cannot write the sound file: ";
  if (channels < 1 || channels > kMaxWavChannels)
    throw HostError(failed + std::to_string(channels) + " channels; a WAV file holds 1 to " +
                    std::to_string(kMaxWavChannels));
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(sampleRate));
  info.channels = channels;
  info.format = (rf64_ ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | (format == WavFormat::Pcm16   ? SF_FORMAT_PCM_16
                                                            : format == WavFormat::Pcm24 ? SF_FORMAT_PCM_24
                                                                                         : SF_FORMAT_FLOAT);
  if (!sf_format_check(&info))
    throw HostError(failed + "libsndfile cannot write this format (rate " + std::to_string(info.samplerate) + " Hz)");
  // Opened for reading too, since clearPeakTimeStamp() reads the chunks back through this
  // descriptor. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) throw HostError(failed + std::strerror(errno));
  SNDFILE* f = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
  if (f == nullptr) {
    // No destructor runs for an object whose constructor throws, so the descriptor is closed by
    // hand here.
    const std::string reason = sf_strerror(nullptr);
    ::close(fd_);
    fd_ = -1;
    throw HostError(failed + reason);
  }
  // Integer samples clip at full scale rather than wrap around.
  if (format != WavFormat::Float32) sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  file_.reset(f);
}

void WavWriter::CloseFile::operator()(void* file) const { sf_close(static_cast<SNDFILE*>(file)); }

WavWriter::~WavWriter() {
  // libsndfile goes first: closing it still writes through fd_.
  file_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void WavWriter::write(const float* interleaved, int32_t frames) {
  if (file_ == nullptr || frames <= 0) return;
  SNDFILE* f = static_cast<SNDFILE*>(file_.get());
  if (!rf64_ && needsRf64(frames_ + frames, channels_, format_))
    throw HostError(path_ + ": cannot write the sound file: more samples than a WAV file holds (4 GiB)");
  errno = 0;
  if (sf_writef_float(f, interleaved, frames) != frames) {
    // Saved at once, because the calls that build the message may change errno.
    const int err = errno;
    const std::string reason = sf_strerror(f);
    throw HostError(path_ + ": cannot write the sound file: " + reason +
                    (err != 0 ? std::string(" (") + std::strerror(err) + ")" : ""));
  }
  frames_ += frames;
}

void WavWriter::close() {
  if (file_ == nullptr) return;
  // Both handles leave the object before anything can fail, so a throw below cannot lead the
  // destructor to close them again.
  SNDFILE* f = static_cast<SNDFILE*>(file_.release());
  const int fd = fd_;
  fd_ = -1;
  sf_write_sync(f);
  std::string problem;
  // The order matters: sf_close() completes the header, then the stamp is patched, then fsync()
  // covers both. The first problem is the one reported, and the descriptor is closed in every
  // case.
  if (sf_close(f) != 0) {
    problem = sf_strerror(nullptr);
  } else if (errno = 0; format_ == WavFormat::Float32 && !clearPeakTimeStamp(fd)) {
    // A short read or an unexpected header sets no errno, so EIO stands in for it.
    problem = std::strerror(errno != 0 ? errno : EIO);
  } else if (::fsync(fd) != 0) {
    problem = std::strerror(errno);
  }
  if (::close(fd) != 0 && problem.empty()) problem = std::strerror(errno);
  if (!problem.empty()) throw HostError(path_ + ": cannot finish the sound file: " + problem);
}

}  // namespace host
