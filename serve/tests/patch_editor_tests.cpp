// Building a patch as the page of `patchhost serve` does, without the network: edits the patch loader
// refuses, Undo and Redo, and Save (its format, its atomic replacement, a file changed on disk, the
// names Save As takes).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "files/patch_render.h"
#include "serve/patch_editor.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

serve::SessionOptions optionsFor(const std::string& patch) { return {patch, KELVANE_PLUGIN_DIR, "", ""}; }

// Applies an edit that must be taken.
serve::EditResult edit(serve::PatchEditor& e, const json& m) {
  try {
    return e.apply(m);
  } catch (const serve::EditError& err) {
    ADD_FAILURE() << m.dump() << ": " << err.what();
    return {};
  }
}

// The example rescaler_sine.json, step by step as a user builds it.
const json kBuild[] = {
    {{"type", "setPatch"}, {"duration", 2}},
    {{"type", "add"}, {"kind", "source"}, {"source", "sine"}, {"name", "osc"}},
    {{"type", "add"}, {"kind", "module"}, {"library", "rescaler"}},
    {{"type", "rename"}, {"from", "rescaler1"}, {"to", "rescale"}},
    {{"type", "connect"}, {"from", "osc"}, {"to", "rescale.Input"}},
    {{"type", "setOutputs"},
     {"outputs", json::array({{{"file", "rescaler_sine.wav"}, {"signals", {"osc", "rescale.Output"}}}})}},
};

void build(serve::PatchEditor& e) {
  for (const json& m : kBuild) edit(e, m);
  // Knobs: through the session in serve; here their documents straight into the history.
  json doc = e.document();
  doc["sources"]["osc"]["frequency"] = 220;
  doc["sources"]["osc"]["amplitude"] = 5;
  e.recordSet("osc.frequency", doc);
  const std::pair<const char*, int> settings[] = {{"In Low", -5}, {"In High", 5}, {"Out Low", 0}, {"Out High", 10}};
  for (const auto& [pin, value] : settings) {
    doc["modules"]["rescale"]["settings"][pin] = value;
    e.recordSet(std::string("rescale.") + pin, doc);
  }
}

const char* kSaved = R"({
  "sampleRate": 44100,
  "blockSize": 256,
  "duration": 2,
  "sources": {
    "osc": {"type": "sine", "frequency": 220, "amplitude": 5}
  },
  "modules": {
    "rescale": {
      "library": "rescaler",
      "settings": {"In High": 5, "In Low": -5, "Out High": 10, "Out Low": 0}
    }
  },
  "wires": [
    ["osc", "rescale.Input"]
  ],
  "outputs": [
    {"file": "rescaler_sine.wav", "signals": ["osc", "rescale.Output"]}
  ]
}
)";

TEST(PatchEditor, ANewFileIsAnEmptyPatchAndTheBuiltPatchSavesInAFixedOrder) {
  testsupport::ScratchFolder dir("serve-editor");
  const std::string file = (dir.path() / "new.json").string();
  serve::PatchEditor e(optionsFor(file));
  EXPECT_TRUE(e.created());
  EXPECT_EQ(e.loadError(), "");
  EXPECT_EQ(e.document(), json::parse(R"({"sampleRate": 44100, "blockSize": 256, "duration": 10.0})"));
  EXPECT_FALSE(fs::exists(file)) << "nothing is written before Save";
  build(e);
  edit(e, {{"type", "save"}});
  EXPECT_EQ(testsupport::readFile(file), kSaved);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no temporary file is left";

  // The saved file renders as the example does, bit for bit.
  host::RenderFileOptions options;
  options.pluginDir = KELVANE_PLUGIN_DIR;
  options.outDir = (dir.path() / "built").string();
  host::renderPatchFile(file, options);
  options.outDir = (dir.path() / "example").string();
  host::renderPatchFile(std::string(KELVANE_SOURCE_DIR) + "/examples/rescaler_sine.json", options);
  EXPECT_TRUE(testsupport::readFile(dir.path() / "built" / "rescaler_sine.wav") ==
              testsupport::readFile(dir.path() / "example" / "rescaler_sine.wav"));

  // Loaded again and saved unchanged: the same bytes.
  serve::PatchEditor again(optionsFor(file));
  ASSERT_EQ(again.loadError(), "");
  edit(again, {{"type", "save"}});
  EXPECT_EQ(testsupport::readFile(file), kSaved);
}

TEST(PatchEditor, WiringAndAddsThePatchFormatRefusesAreNotMade) {
  testsupport::ScratchFolder dir("serve-editor");
  serve::PatchEditor e(optionsFor((dir.path() / "p.json").string()));
  for (const json& m : kBuild) edit(e, m);
  edit(e, {{"type", "add"}, {"kind", "module"}, {"library", "rescaler"}, {"name", "two"}});
  edit(e, {{"type", "connect"}, {"from", "rescale.Output"}, {"to", "two.Input"}});
  const std::pair<json, const char*> refused[] = {
      {{{"from", "rescale.Output"}, {"to", "two.Output"}}, "no stream input \"Output\""},  // output to output
      {{{"from", "rescale.Input"}, {"to", "two.Input"}}, "has no output \"Input\""},       // input to input
      {{{"from", "osc"}, {"to", "two.Inptu"}}, "no stream input \"Inptu\""},               // unknown pin
      {{{"from", "nothing.Output"}, {"to", "two.Input"}}, "nothing"},                      // unknown module
      {{{"from", "two.Output"}, {"to", "rescale.Input"}}, "wiring loop"},                  // a cycle
      {{{"from", "two.Output"}, {"to", "osc"}}, "a wire goes to \"module.pin\""},          // into a source
      {{{"from", "rescale.Output"}, {"to", "two.In Low"}}, "no stream input \"In Low\""},  // a setting
  };
  for (const auto& [wire, why] : refused) {
    const json before = e.document();
    json m = wire;
    m["type"] = "connect";
    try {
      e.apply(m);
      ADD_FAILURE() << "taken: " << wire.dump();
    } catch (const serve::EditError& err) {
      EXPECT_NE(std::string(err.what()).find(why), std::string::npos) << wire.dump() << ": " << err.what();
    }
    EXPECT_EQ(e.document(), before) << wire.dump();
  }
  // A new wire into a wired input replaces the old one, and says so; an output feeds any number.
  const serve::EditResult r = edit(e, {{"type", "connect"}, {"from", "osc"}, {"to", "two.Input"}});
  EXPECT_NE(r.note.find("was wired from \"rescale.Output\""), std::string::npos) << r.note;
  EXPECT_EQ(e.document()["wires"], json::parse(R"([["osc", "rescale.Input"], ["osc", "two.Input"]])"));
  // Names as the format takes them.
  EXPECT_THROW(e.apply({{"type", "rename"}, {"from", "two"}, {"to", "a.b"}}), serve::EditError);
  EXPECT_THROW(e.apply({{"type", "rename"}, {"from", "two"}, {"to", "osc"}}), serve::EditError);
  // Only the libraries of the module list are loaded, and sound files inside the patch's folder.
  const json refusedAdds[] = {
      {{"kind", "module"}, {"library", "nosuchmodule"}},
      {{"kind", "module"}, {"library", std::string(KELVANE_PLUGIN_DIR) + "/rescaler.so"}},
      {{"kind", "source"}, {"source", "wav"}, {"file", "/etc/hostname"}},
      {{"kind", "source"}, {"source", "wav"}, {"file", "../x.wav"}},
      {{"kind", "source"}, {"source", "wav"}, {"file", "missing.wav"}},
      {{"kind", "source"}, {"source", "whistle"}},
  };
  for (json m : refusedAdds) {
    m["type"] = "add";
    EXPECT_THROW(e.apply(m), serve::EditError) << m.dump();
  }
  // A sound file in the folder is taken; a link to one outside is not.
  testsupport::ScratchFolder outside("serve-editor-outside");
  host::RenderFileOptions options;
  options.pluginDir = KELVANE_PLUGIN_DIR;
  const std::string take =
      dir.write("take.json", R"({"duration": 0.01, "sources": {"c": {"type": "constant", "value": 1}},
                        "outputs": [{"file": "take.wav", "signal": "c", "format": "pcm16"}]})");
  host::renderPatchFile(take, options);
  fs::copy_file(dir.path() / "take.wav", outside.path() / "far.wav");
  fs::create_symlink(outside.path() / "far.wav", dir.path() / "far.wav");
  EXPECT_EQ(edit(e, {{"type", "add"}, {"kind", "source"}, {"source", "wav"}, {"file", "take.wav"}}).name, "wav1");
  EXPECT_THROW(e.apply({{"type", "add"}, {"kind", "source"}, {"source", "wav"}, {"file", "far.wav"}}),
               serve::EditError);
}

TEST(PatchEditor, UndoToTheEmptyPatchAndRedoToTheFullOne) {
  testsupport::ScratchFolder dir("serve-editor");
  serve::PatchEditor e(optionsFor((dir.path() / "p.json").string()));
  const json empty = e.document();
  build(e);
  const json full = e.document();
  // A rename follows into the wires, the outputs and the settings; delete takes the wires along.
  edit(e, {{"type", "rename"}, {"from", "rescale"}, {"to", "r"}});
  EXPECT_EQ(e.document()["wires"], json::parse(R"([["osc", "r.Input"]])"));
  EXPECT_EQ(e.document()["outputs"][0]["signals"], json::parse(R"(["osc", "r.Output"])"));
  EXPECT_EQ(e.document()["modules"]["r"]["settings"]["Out High"], 10);
  edit(e, {{"type", "delete"}, {"name", "osc"}});
  EXPECT_FALSE(e.document().contains("wires"));
  EXPECT_EQ(e.document()["outputs"][0]["signals"], json::parse(R"(["r.Output"])"));
  edit(e, {{"type", "undo"}});
  edit(e, {{"type", "undo"}});
  EXPECT_EQ(e.document(), full);
  int steps = 0;
  while (e.state()["canUndo"]) {
    edit(e, {{"type", "undo"}});
    ++steps;
  }
  EXPECT_EQ(e.document(), empty);
  // Six edits and five knobs (the source's two members in one move, each setting its own).
  EXPECT_EQ(steps, 11);
  EXPECT_THROW(e.apply({{"type", "undo"}}), serve::EditError);
  for (int i = 0; i < steps; ++i) edit(e, {{"type", "redo"}});
  EXPECT_EQ(e.document(), full);
  edit(e, {{"type", "redo"}});
  edit(e, {{"type", "redo"}});
  EXPECT_FALSE(e.state()["canRedo"]);
  EXPECT_FALSE(e.document().contains("sources")) << "the rename and the delete redone";
  // A new edit ends what Redo could bring back.
  edit(e, {{"type", "undo"}});
  edit(e, {{"type", "setPatch"}, {"blockSize", 64}});
  EXPECT_FALSE(e.state()["canRedo"]);
}

TEST(PatchEditor, SaveReplacesTheFileAndRefusesOneChangedOnDisk) {
  testsupport::ScratchFolder dir("serve-editor");
  const std::string file =
      dir.write("p.json", testsupport::readFile(std::string(KELVANE_SOURCE_DIR) + "/examples/rescaler_sine.json"));
  serve::PatchEditor e(optionsFor(file));
  ASSERT_EQ(e.loadError(), "");
  EXPECT_FALSE(e.state()["unsaved"]);
  // Replaced by a rename, never written in place: a second link to the old file keeps the old bytes.
  const std::string old = testsupport::readFile(file);
  fs::create_hard_link(file, dir.path() / "old-link.json");
  edit(e, {{"type", "add"}, {"kind", "source"}, {"source", "noise"}});
  EXPECT_TRUE(e.state()["unsaved"]);
  edit(e, {{"type", "save"}});
  EXPECT_FALSE(e.state()["unsaved"]);
  EXPECT_EQ(testsupport::readFile(dir.path() / "old-link.json"), old);
  EXPECT_NE(testsupport::readFile(file).find("\"noise1\": {\"type\": \"noise\"}"), std::string::npos);

  // Another program writes the file: Save refuses, offers Save As, and leaves its bytes.
  dir.write("p.json", "{\"duration\": 1}\n");
  edit(e, {{"type", "delete"}, {"name", "noise1"}});
  try {
    e.apply({{"type", "save"}});
    ADD_FAILURE() << "a file changed on disk was overwritten";
  } catch (const serve::EditError& err) {
    EXPECT_TRUE(err.offerSaveAs());
    EXPECT_NE(std::string(err.what()).find("changed on disk"), std::string::npos) << err.what();
  }
  EXPECT_EQ(testsupport::readFile(file), "{\"duration\": 1}\n");
  fs::remove(file);
  EXPECT_THROW(e.apply({{"type", "save"}}), serve::EditError) << "nor one removed";

  // A new patch whose file appears before its first Save.
  serve::PatchEditor fresh(optionsFor((dir.path() / "fresh.json").string()));
  dir.write("fresh.json", "{}");
  EXPECT_THROW(fresh.apply({{"type", "save"}}), serve::EditError);
  EXPECT_EQ(testsupport::readFile(dir.path() / "fresh.json"), "{}");
}

TEST(PatchEditor, SaveAsTakesANewFileNameInThePatchsFolderOnly) {
  testsupport::ScratchFolder dir("serve-editor");
  testsupport::ScratchFolder outside("serve-editor-outside");
  const std::string file = dir.write("work/p.json", R"({"duration": 1})");
  dir.write("work/taken.json", "{}");
  dir.write("work/sub/x.json", "{}");
  const std::string target = outside.write("target.json", "{}");
  fs::create_symlink(target, dir.path() / "work" / "link.json");
  fs::create_symlink(outside.path(), dir.path() / "work" / "out");
  serve::PatchEditor e(optionsFor(file));
  ASSERT_EQ(e.loadError(), "");
  const std::string refused[] = {
      "../x.json",                           // out of the folder
      (dir.path() / "y.json").string(),      // an absolute path
      (outside.path() / "z.json").string(),  // another
      "out/z.json",                          // through a link out of the folder
      "sub/y.json",                          // a folder of its own
      "link.json",                           // a link
      "taken.json",                          // an existing file
      "x.txt",                               // not .json
      ".json",                               // no name
      "..",
      "",
      std::string("a\nb.json"),
  };
  for (const auto& name : refused)
    EXPECT_THROW(e.apply({{"type", "saveAs"}, {"name", name}}), serve::EditError) << name;
  EXPECT_EQ(testsupport::readFile(target), "{}");
  EXPECT_EQ(testsupport::readFile(dir.path() / "work" / "taken.json"), "{}");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(dir.path() / "x.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "y.json"));

  edit(e, {{"type", "saveAs"}, {"name", "copy.json"}});
  EXPECT_EQ(testsupport::readFile(dir.path() / "work" / "copy.json"), "{\n  \"duration\": 1\n}\n");
  EXPECT_EQ(e.state()["file"], "copy.json");
  // Save now writes the copy; the original stays as it was.
  edit(e, {{"type", "setPatch"}, {"duration", 3}});
  edit(e, {{"type", "save"}});
  EXPECT_EQ(testsupport::readFile(dir.path() / "work" / "copy.json"), "{\n  \"duration\": 3\n}\n");
  EXPECT_EQ(testsupport::readFile(file), R"({"duration": 1})");
}

}  // namespace
