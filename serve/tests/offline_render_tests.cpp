// The page's Render without the network: what a download may fetch, one render at a time, and a
// render's error in the words of `patchhost render`.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include "files/patch_render.h"
#include "files/temporary_files.h"
#include "files/wav_file.h"
#include "offline_render.h"
#include "serve/patch_session.h"
#include "test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The server's thread, played by the test: what the render posts waits here until run.
class Posted {
 public:
  void post(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(f));
    ready_.notify_one();
  }
  // Runs what was posted until a render message of one of the final states arrives.
  json untilEnd(std::vector<json>& messages) {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ready_.wait_for(lock, std::chrono::seconds(60), [&] { return !queue_.empty(); })) return nullptr;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
      if (!messages.empty() && messages.back()["type"] == "render" && messages.back()["state"] != "started" &&
          messages.back()["state"] != "progress")
        return messages.back();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

struct Fixture {
  Posted posted;
  std::vector<json> messages;
  std::unique_ptr<serve::OfflineRender> render = std::make_unique<serve::OfflineRender>(
      [this](std::function<void()> f) { posted.post(std::move(f)); }, [this](const json& m) { messages.push_back(m); });
};

std::string patchText(double duration, const std::string& output) {
  return R"({"sampleRate": 48000, "blockSize": 64, "duration": )" + std::to_string(duration) + R"(,
  "sources": {"osc": {"type": "saw", "frequency": 220, "amplitude": 5}},
  "modules": {"vcf": {"library": "svfilter", "settings": {"Pitch": 4, "Resonance": 1, "Reso is": "Q"}}},
  "wires": [["osc", "vcf.Signal"]],
  "outputs": [{"file": ")" +
         output + R"(", "signals": ["vcf.Lowpass", "osc"]}]})";
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(OfflineRender, OnlyTheFilesTheRenderWroteCanBeFetched) {
  testsupport::ScratchFolder dir("serve-render");
  // An output name that climbs out of the patch's folder is written inside the render's folder.
  const std::string patch = dir.write("patch.json", patchText(0.25, "../../up.wav"));
  serve::PatchSession session({patch, KELVANE_PLUGIN_DIR, "", ""});
  ASSERT_EQ(session.loadError(), "");
  dir.write("secret.txt", "not for the page");
  Fixture f;
  EXPECT_EQ(f.render->file("/render/up.wav").status, 404) << "nothing rendered yet";
  ASSERT_EQ(f.render->start(session), "");
  const json end = f.posted.untilEnd(f.messages);
  ASSERT_EQ(end["state"], "done") << end.dump();
  ASSERT_EQ(end["files"].size(), 1u);
  EXPECT_EQ(end["files"][0]["name"], "up.wav");
  EXPECT_FALSE(fs::exists(dir.path().parent_path().parent_path() / "up.wav"));

  // The bytes `patchhost render` writes for the same patch.
  testsupport::ScratchFolder out("serve-render-out");
  const std::string same = out.write("same.json", patchText(0.25, "up.wav"));
  host::RenderFileOptions options;
  options.pluginDir = KELVANE_PLUGIN_DIR;
  host::renderPatchFile(same, options);
  const serve::FileAnswer got = f.render->file("/render/up.wav");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.type, "audio/wav");
  EXPECT_EQ(got.disposition, "attachment; filename=\"up.wav\"");
  EXPECT_TRUE(got.body == bytesOf((out.path() / "up.wav").string())) << "the exact bytes of patchhost render";
  EXPECT_EQ(f.render->file("/render/up%2ewav").status, 200) << "an escaped name is the same name";

  const std::string folder = f.render->folder();
  const std::string inside = fs::path(folder).filename().string();
  for (const char* path :
       {"/render/", "/render/..", "/render/../secret.txt", "/render/%2e%2e", "/render/%2e%2e%2fsecret.txt",
        "/render/..%2F..%2Fsecret.txt", "/render//etc/passwd", "/render/%2Fetc%2Fpasswd", "/render/1/up.wav",
        "/render/1%2fup.wav", "/render/up.wav%00", "/render/%zz", "/render/up.wa", "/render/UP.WAV", "/renderup.wav"}) {
    const serve::FileAnswer a = f.render->file(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body.find("not for the page"), std::string::npos) << path;
  }
  EXPECT_EQ(f.render->file("/render/" + (fs::path(folder) / "1" / "up.wav").string()).status, 404);
  EXPECT_EQ(f.render->file("/render/" + inside).status, 404);

  // The zoom: a range of the file over at most the columns asked for.
  const json v = f.render->view("up.wav", 0.1, 0.2, 300);
  ASSERT_FALSE(v.is_null());
  EXPECT_EQ(v["columns"], 300);
  EXPECT_EQ(v["min"].size(), 2u);
  EXPECT_NEAR(v["from"].get<double>(), 0.1, 1e-9);
  // Each column is the min and max, in volts, of its 16 frames (4800 frames over 300 columns).
  const auto sound = host::readSoundFile((out.path() / "up.wav").string());
  for (int channel : {0, 1}) {
    for (int column : {0, 1, 150, 299}) {
      float lo = 1e9f, hi = -1e9f;
      for (int i = 4800 + 16 * column; i < 4800 + 16 * (column + 1); ++i) {
        lo = std::min(lo, sound->samples[2 * i + channel]);
        hi = std::max(hi, sound->samples[2 * i + channel]);
      }
      EXPECT_NEAR(v["min"][channel][column].get<double>(), lo * 10.0, 1e-4);
      EXPECT_NEAR(v["max"][channel][column].get<double>(), hi * 10.0, 1e-4);
    }
  }
  // A wide view takes the coarse level for whole runs of frames, the samples at its columns' edges.
  const json wide = f.render->view("up.wav", 0.0, 0.25, 7);
  for (int column = 0; column < 7; ++column) {
    float lo = 1e9f, hi = -1e9f;
    for (int i = 12000 * column / 7; i < 12000 * (column + 1) / 7; ++i) {
      lo = std::min(lo, sound->samples[2 * i]);
      hi = std::max(hi, sound->samples[2 * i]);
    }
    EXPECT_NEAR(wide["min"][0][column].get<double>(), lo * 10.0, 1e-4) << column;
    EXPECT_NEAR(wide["max"][0][column].get<double>(), hi * 10.0, 1e-4) << column;
  }
  EXPECT_EQ(f.render->view("up.wav", 0.0, 1e-4, 300)["columns"], 5) << "never more columns than samples";
  EXPECT_TRUE(f.render->view("other.wav", 0, 1, 10).is_null());

  // A program ended at once (a second Ctrl-C) removes the files it rendered.
  const fs::path rendered = fs::path(folder) / "1" / "up.wav";
  ASSERT_TRUE(fs::exists(rendered));
  EXPECT_EXIT(
      {
        host::removeTemporaryFiles();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(rendered));

  // The folder goes with the server.
  ASSERT_TRUE(fs::exists(folder));
  f.render.reset();
  EXPECT_FALSE(fs::exists(folder));
}

TEST(OfflineRender, ASecondRenderWhileOneRunsIsRefusedAndStopEndsIt) {
  testsupport::ScratchFolder dir("serve-render-two");
  const std::string patch = dir.write("patch.json", patchText(3600, "long.wav"));
  serve::PatchSession session({patch, KELVANE_PLUGIN_DIR, "", ""});
  ASSERT_EQ(session.loadError(), "");
  Fixture f;
  ASSERT_EQ(f.render->start(session), "");
  EXPECT_TRUE(f.render->running());
  const json second = f.render->message({{"type", "render"}}, session);
  EXPECT_EQ(second["type"], "error");
  EXPECT_EQ(second["message"], "a render is under way; wait for it to end, or stop it, before rendering again");
  EXPECT_TRUE(f.render->message({{"type", "renderStop"}}, session).is_null());
  const json end = f.posted.untilEnd(f.messages);
  EXPECT_EQ(end["state"], "cancelled") << end.dump();
  EXPECT_EQ(end["message"], "the render was stopped");
  EXPECT_FALSE(f.render->running());
  EXPECT_EQ(f.render->file("/render/long.wav").status, 404) << "a stopped render leaves no file";
  EXPECT_TRUE(fs::is_empty(f.render->folder())) << "nor its temporary files";
  // Then a render may start again.
  EXPECT_EQ(f.render->message({{"type", "renderStop"}}, session)["message"], "no render is under way");
  ASSERT_EQ(f.render->start(session), "");
  f.render->cancel();
  EXPECT_EQ(f.posted.untilEnd(f.messages)["state"], "cancelled");
}

TEST(OfflineRender, AnErrorIsSaidAsPatchhostRenderSaysIt) {
  testsupport::ScratchFolder dir("serve-render-error");
  {
    host::WavWriter w((dir.path() / "in.wav").string(), 48000, 1);
    const float samples[64] = {};
    w.write(samples, 64);
    w.close();
  }
  const std::string patch = dir.write("patch.json", R"({"sampleRate": 48000, "duration": 0.1,
    "sources": {"take": {"type": "wav", "file": "in.wav"}},
    "outputs": [{"file": "out.wav", "signals": ["take"]}]})");
  serve::PatchSession session({patch, KELVANE_PLUGIN_DIR, "", ""});
  ASSERT_EQ(session.loadError(), "");
  // The input goes missing after serve read the patch: the render finds it gone.
  fs::remove(dir.path() / "in.wav");
  std::string expected;
  try {
    host::RenderFileOptions options;
    options.pluginDir = KELVANE_PLUGIN_DIR;
    host::renderPatchFile(patch, options);
  } catch (const host::HostError& e) {
    expected = e.what();
  }
  ASSERT_NE(expected, "");
  Fixture f;
  ASSERT_EQ(f.render->start(session), "");
  const json end = f.posted.untilEnd(f.messages);
  EXPECT_EQ(end["state"], "error");
  EXPECT_EQ(end["message"], expected);
  EXPECT_NE(expected.find("in.wav"), std::string::npos) << expected;

  // A patch serve could not load: its message, and no render.
  const std::string bad = dir.write("bad.json", "{\"sampleRate\": 48000,");
  serve::PatchSession broken({bad, KELVANE_PLUGIN_DIR, "", ""});
  EXPECT_EQ(f.render->start(broken), broken.loadError());
  EXPECT_FALSE(f.render->running());
}

}  // namespace
