// The manual's pieces on the server: only the pictures built in are served, and only a library the
// patch names or a deliverable of the plug-in folder is loaded for its pin table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "manual_files.h"
#include "serve/patch_session.h"
#include "test_support.h"

namespace {

using nlohmann::json;

TEST(ManualFiles, OnlyThePicturesBuiltInAreServed) {
  const serve::PageFile* f = serve::findManualFile("/manual/modules/images/svfilter_panel.svg");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, "image/svg+xml");
  // Read in binary so the comparison covers the file exactly as it lies in the source tree; a
  // picture changed there without a rebuild fails here.
  std::ifstream in(std::string(KELVANE_SOURCE_DIR) + "/docs/modules/images/svfilter_panel.svg", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not two whole
  // pictures.
  EXPECT_TRUE(f->data == bytes.str()) << "the picture's bytes";
  ASSERT_NE(serve::findManualFile("/manual/modules/images/rescaler_sine.png"), nullptr);
  EXPECT_EQ(serve::findManualFile("/manual/modules/images/rescaler_sine.png")->type, "image/png");
  // Each path comes close to a served one: the bare folder, a ".." plain or escaped, a page beside
  // the images, another case, a trailing or doubled slash. A lookup that normalized paths or
  // ignored case would find some of them.
  for (const char* path :
       {"/manual/modules/images/", "/manual/modules/images/../svfilter.md", "/manual/modules/images/..%2Fsvfilter.md",
        "/manual/modules/svfilter.md", "/manual/modules/images/SVFILTER_PANEL.SVG",
        "/manual/../docs/modules/images/svfilter_panel.svg", "/manual/modules/images/svfilter_panel.svg/",
        "/manual/modules/images//etc/passwd"})
    EXPECT_EQ(serve::findManualFile(path), nullptr) << path;
}

TEST(ManualFiles, APinTableComesOnlyFromALibraryThePatchOrThePluginFolderHas) {
  testsupport::ScratchFolder dir("serve-manual");
  // The patch names svfilter alone, so the rescaler table asked for further down can't come from
  // the patch's own modules.
  const std::string patch = dir.write("patch.json", R"({"sampleRate": 48000, "duration": 0.1,
    "sources": {"osc": {"type": "saw", "frequency": 220}},
    "modules": {"vcf": {"library": "svfilter"}}, "wires": [["osc", "vcf.Signal"]],
    "outputs": [{"file": "out.wav", "signals": ["vcf.Lowpass"]}]})");
  const serve::PatchSession session({patch, KELVANE_PLUGIN_DIR, "", ""});
  ASSERT_EQ(session.loadError(), "");
  const json table = serve::manualMessage({{"type", "manual"}, {"library", "svfilter"}}, session);
  ASSERT_EQ(table["type"], "manual") << table.dump();
  const std::string html = table["html"];
  EXPECT_NE(html.find("<table>"), std::string::npos);
  EXPECT_NE(html.find("<code>Tavrisk SVF</code>"), std::string::npos) << html;
  // Matches the whole cell, so the pin's name must stand alone in it, space included.
  EXPECT_NE(html.find("<td><code>Reso is</code></td>"), std::string::npos) << html;
  // A deliverable of the plug-in folder that the patch does not use (the module list's).
  EXPECT_EQ(serve::manualMessage({{"type", "manual"}, {"library", "rescaler"}}, session)["type"], "manual");
  // A path is refused even where its file name is that of a library the patch uses, and a number
  // or null must bring an error reply, not an exception out of manualMessage.
  for (const json& library : {json("/usr/lib/x86_64-linux-gnu/libc.so.6"), json("../plugins/svfilter.so"),
                              json("nosuchmodule"), json(5), json(nullptr)}) {
    const json r = serve::manualMessage({{"type", "manual"}, {"library", library}}, session);
    EXPECT_EQ(r["type"], "error") << library.dump();
  }
}

}  // namespace
