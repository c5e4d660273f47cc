// Building a patch in the page of `patchhost serve`: the edits of its JSON document (add, connect,
// disconnect, delete, rename, the patch's rate, block, duration and outputs), each checked by the
// patch loader itself before it is taken, the history that Undo and Redo walk, and Save.
//
// Free of any network: the server (server.h) applies the page's edit messages here and then builds
// the session (patch_session.h) again from document(). Every page shares one editor, so every page
// sees the same patch and the same history.
//
// Save writes the patch format with a fixed order of members (the format's own order: sampleRate,
// blockSize, duration, transport, sources, modules, wires, changes, outputs, play; within a source
// its type first, then its members in the format's order; names of sources, modules and settings
// sorted) and an indentation that puts what fits in 100 columns on one line; under a temporary name,
// then renamed over the file. It refuses to overwrite a file changed on disk since it was loaded or
// last saved; Save As takes a plain file name in the patch's folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/patch_session.h"

namespace serve {

// An edit refused: the patch is as it was. `offerSaveAs`: Save refused because the file changed on disk.
class EditError : public SessionError {
 public:
  explicit EditError(const std::string& what, bool offerSaveAs = false)
      : SessionError(what), offerSaveAs_(offerSaveAs) {}
  bool offerSaveAs() const { return offerSaveAs_; }

 private:
  bool offerSaveAs_;
};

struct EditResult {
  bool changed = false;  // the document changed: the session is built again from it
  std::string note;      // what the pages are told ("rescale.Input was wired from lfo; now from osc")
  std::string name;      // the name an "add" gave
};

class PatchEditor {
 public:
  // A new patch's sample rate and block size are the format's defaults; its duration (the format has
  // none) is kNewDuration seconds.
  static constexpr double kNewDuration = 10.0;

  // Reads the patch file; one that does not exist yet is an empty patch, created by the first Save.
  explicit PatchEditor(const SessionOptions& options);

  const nlohmann::json& document() const { return doc_; }
  const std::string& patchPath() const { return path_; }
  bool created() const { return created_; }  // the file did not exist when serve started
  const std::string& loadError() const { return loadError_; }

  // The modules of the plug-in folder and the host sources, each with a line that describes it:
  // [{kind: "module", library, title, description}, ..., {kind: "source", type, description}, ...].
  const nlohmann::json& catalog() const { return catalog_; }
  // {file, canUndo, canRedo, unsaved, exists, outputs}: what the page shows beside the graph.
  nlohmann::json state() const;

  // Whether `type` is an editor message ("add", "connect", ..., "save", "saveAs").
  static bool handles(const std::string& type);
  // One such message; throws EditError when it is refused (the patch loader's message, or why not).
  EditResult apply(const nlohmann::json& message);

  // A control set through the session (a knob): its new document goes into the history; moves of one
  // control in a row are one step of Undo.
  void recordSet(const std::string& control, const nlohmann::json& document);

  // The document as Save writes it.
  static std::string format(const nlohmann::json& document);

 private:
  EditResult add(const nlohmann::json& m);
  EditResult connect(const nlohmann::json& m);
  EditResult disconnect(const nlohmann::json& m);
  EditResult remove(const nlohmann::json& m);
  EditResult rename(const nlohmann::json& m);
  EditResult setPatch(const nlohmann::json& m);
  EditResult setOutputs(const nlohmann::json& m);
  EditResult undo();
  EditResult redo();
  EditResult save();
  EditResult saveAs(const nlohmann::json& m);
  // Checks `next` with the patch loader and makes it the document; the old one goes into the history.
  EditResult commit(nlohmann::json next, std::string note);
  void check(const nlohmann::json& document) const;
  void write(const std::string& path);
  bool taken(const std::string& name) const;
  std::string inputFile(const std::string& name) const;
  void buildCatalog();

  std::string path_, fileName_, baseDir_, pluginDir_, outDir_;
  std::string loadError_;
  bool created_ = false;
  nlohmann::json doc_, saved_;
  std::optional<std::string> onDisk_;  // the file's bytes when loaded or last saved; none: no file
  std::vector<nlohmann::json> undo_, redo_;
  std::string lastSet_;  // the control of the last step when it was a knob's
  nlohmann::json catalog_ = nlohmann::json::array();
};

}  // namespace serve
