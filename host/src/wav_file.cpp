/*
 * Loads whole sound files into memory as interleaved floats and writes WAV files block by block,
 * both through libsndfile. Failures become HostError with the path in front. A writer owns its
 * handle from construction until close or destruction, and only close reports an error in
 * finishing the file.
 */
#include "host/wav_file.h"

#include <sndfile.h>

#include <cmath>

#include "host/library.h"

namespace host {

std::shared_ptr<AudioData> readSoundFile(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw HostError(path + ": cannot read the sound file: " + sf_strerror(nullptr));
  auto data = std::make_shared<AudioData>();
  data->sampleRate = info.samplerate;
  data->channels = info.channels;
  // The channel count is tested first because the limit divides by it. With 2 channels the limit
  // is 1073741824 frames, and dividing avoids a product that could overflow.
  if (info.channels <= 0 || info.frames < 0 || info.frames > (int64_t{1} << 31) / info.channels) {
    sf_close(f);
    throw HostError(path + ": the sound file is empty of channels or too long to load");
  }
  data->samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f, data->samples.data(), info.frames);
  sf_close(f);
  data->frames = got > 0 ? got : 0;
  // A short read keeps just the frames that arrived, so the sample count still equals frames times
  // channels.
  data->samples.resize(static_cast<size_t>(data->frames) * static_cast<size_t>(info.channels));
  return data;
}

WavWriter::WavWriter(const std::string& path, double sampleRate, int32_t channels, OutputFormat format)
    : path_(path), channels_(channels) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(sampleRate));
  info.channels = channels;
  info.format = SF_FORMAT_WAV | (format == OutputFormat::Pcm16   ? SF_FORMAT_PCM_16
                                 : format == OutputFormat::Pcm24 ? SF_FORMAT_PCM_24
                                                                 : SF_FORMAT_FLOAT);
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) throw HostError(path + ": cannot write the sound file: " + sf_strerror(nullptr));
  // Integer samples clip at full scale rather than wrap around.
  if (format != OutputFormat::Float32) sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  file_ = f;
}

WavWriter::~WavWriter() {
  // A destructor must not throw, so the result of closing is dropped here.
  if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
}

void WavWriter::write(const float* interleaved, int32_t frames) {
  if (file_ == nullptr || frames <= 0) return;
  SNDFILE* f = static_cast<SNDFILE*>(file_);
  if (sf_writef_float(f, interleaved, frames) != frames)
    throw HostError(path_ + ": cannot write the sound file: " + sf_strerror(f));
}

void WavWriter::close() {
  if (file_ == nullptr) return;
  SNDFILE* f = static_cast<SNDFILE*>(file_);
  // Cleared before closing, so that the destructor does not close the handle again when the throw
  // below happens.
  file_ = nullptr;
  sf_write_sync(f);
  if (sf_close(f) != 0) throw HostError(path_ + ": cannot finish the sound file");
}

}  // namespace host
