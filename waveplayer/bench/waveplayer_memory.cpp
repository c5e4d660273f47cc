// Peak resident memory while the wave player plays a 10-second and a 10-minute stereo 24-bit file
// from start to end: the player streams through its window, so the two differ by far less than
// 1 MiB. Each length runs in a fresh process of its own (peak memory only ever grows), started by
// this program; with a number of seconds as its argument it measures that one length.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/instance.h"
#include "host/library.h"

namespace {

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

void put(std::FILE* f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}

// Writes the file through a small buffer, so that writing it costs no memory of its own.
std::string writeFile(long seconds) {
  const std::string path = "/tmp/waveplayer_memory_" + std::to_string(seconds) + "s.wav";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::exit(2);
  const uint32_t frames = static_cast<uint32_t>(seconds * 44100);
  const uint32_t dataBytes = frames * 6;
  std::fwrite("RIFF", 1, 4, f);
  put(f, 36 + dataBytes, 4);
  std::fwrite("WAVEfmt ", 1, 8, f);
  put(f, 16, 4);
  put(f, 1, 2);
  put(f, 2, 2);
  put(f, 44100, 4);
  put(f, 44100 * 6, 4);
  put(f, 6, 2);
  put(f, 24, 2);
  std::fwrite("data", 1, 4, f);
  put(f, dataBytes, 4);
  std::vector<uint8_t> block(6 * 4096);
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = frames - done < 4096 ? frames - done : 4096;
    for (uint32_t i = 0; i < 6 * n; ++i) block[i] = static_cast<uint8_t>((done * 6 + i) * 2654435761u >> 24);
    std::fwrite(block.data(), 1, 6 * n, f);
    done += n;
  }
  std::fclose(f);
  return path;
}

int measure(long seconds) {
  const std::string path = writeFile(seconds);
  auto lib = host::ModuleLibrary::load(host::pluginPath(KELVANE_PLUGIN_DIR, "waveplayer"));
  host::InstanceOptions o;
  o.blockSize = 256;
  host::ModuleInstance m(lib, o);
  m.setLogging(false);
  m.open();
  m.setValue(m.pin("Repeat"), 0);
  m.sendStatus(m.pin("Repeat"), PinStatus::OneShot);
  m.setText(m.pin("Wave File in"), path);
  m.sendStatus(m.pin("Wave File in"), PinStatus::OneShot);
  m.fill(m.pin("Gate"), 1.0f);
  const long before = statusKiB("VmHWM:");
  const int64_t samples = static_cast<int64_t>(seconds) * 44100 + 1024;
  for (int64_t done = 0; done < samples; done += o.blockSize) m.process(0, o.blockSize);
  const float end = m.buffer(m.pin("File Pos", PinDirection::Out))[o.blockSize - 1];
  std::printf("%ld %ld %.6f\n", before, statusKiB("VmHWM:"), end);
  std::remove(path.c_str());
  return 0;
}

// Runs this program for one length and reads its peak (KiB) from its output.
long child(const char* self, long seconds, long& before, double& end) {
  int fd[2];
  if (pipe(fd) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    close(fd[0]);
    const std::string arg = std::to_string(seconds);
    execl(self, self, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fd[1]);
  char text[256] = {};
  ssize_t got = 0, n;
  while ((n = read(fd[0], text + got, sizeof text - 1 - static_cast<size_t>(got))) > 0) got += n;
  close(fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long peak = -1;
  if (std::sscanf(text, "%ld %ld %lf", &before, &peak, &end) != 3) return -1;
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strtol(argv[1], nullptr, 10) > 0) return measure(std::strtol(argv[1], nullptr, 10));
  long before10 = 0, before600 = 0;
  double end10 = 0, end600 = 0;
  const long peak10 = child("/proc/self/exe", 10, before10, end10);
  const long peak600 = child("/proc/self/exe", 600, before600, end600);
  std::printf("peak resident memory playing 10 s:  %ld KiB (%ld KiB before playing; File Pos at the end %.4f)\n",
              peak10, before10, end10);
  std::printf("peak resident memory playing 600 s: %ld KiB (%ld KiB before playing; File Pos at the end %.4f)\n",
              peak600, before600, end600);
  const long diff = peak600 - peak10;
  std::printf("difference: %ld KiB (%s 1 MiB)\n", diff, (diff < 1024 && diff > -1024) ? "below" : "NOT below");
  return (peak10 > 0 && peak600 > 0 && diff < 1024 && diff > -1024) ? 0 : 1;
}
