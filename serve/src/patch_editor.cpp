/*
 * Keeps the patch as a JSON document and changes it by the page's edit messages, with undo, redo
 * and saving. apply() picks the edit by the message's type; the edit changes a copy of the
 * document and hands it to commit(), which has the patch loader check it before it replaces the
 * current one. An edit that throws therefore leaves the document and its history as they were.
 * Saving writes the document in the format's member order through a temporary file, and first
 * compares the file on disk with the bytes last read or written, so the constructor and write()
 * must keep those bytes up to date.
 */
#include "serve/patch_editor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/patch.h"
#include "engine/paths.h"
#include "files/patch_json.h"
#include "files/temporary_files.h"
#include "host/host_error.h"
#include "host/library.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace serve {

namespace {

// The manual's heading of each module of this collection ("Rescaler — map one voltage range onto
// another"), taken from docs/modules/NAME.md when the program is built.
const std::pair<const char*, const char*> kManualHeadings[] = {
#include "module_descriptions.inc"
};

// The host sources, as the patch format names them, with what a new one of each holds.
struct SourceKind {
  const char* type;
  const char* description;
};
const SourceKind kSources[] = {
    {"sine", "sine wave: frequency, amplitude, offset, phase"},
    {"saw", "rising saw wave: frequency, amplitude, offset, phase"},
    {"square", "square wave: frequency, amplitude, offset, phase"},
    {"noise", "uniform white noise: amplitude, offset, seed"},
    {"ramp", "a line from one voltage at the start to another at the end"},
    {"constant", "one voltage"},
    {"wav", "one channel of a sound file"},
    {"midi", "a signal of the MIDI input: pitch, gate, velocity, a controller, retrigger or pressure"},
};

// The members' order in a saved file: the format's own order (the members table and the examples).
const char* const kMemberOrder[] = {
    "sampleRate", "blockSize", "duration", "transport", "sources",   "modules", "wires",     "changes",
    "outputs",    "play",      "type",     "time",      "module",    "pin",     "source",    "parameter",
    "library",    "settings",  "tempo",    "playing",   "position",  "follow",  "frequency", "amplitude",
    "offset",     "phase",     "seed",     "value",     "from",      "to",      "file",      "signal",
    "signals",    "format",    "channel",  "cc",        "bendRange", "voices",  "voice",
};

// The key's index in kMemberOrder: "sampleRate" gives 0, "blockSize" 1. An unknown key gets the
// table's length and so sorts after every known one.
size_t memberRank(const std::string& key) {
  const auto* end = std::end(kMemberOrder);
  return static_cast<size_t>(std::find(std::begin(kMemberOrder), end, key) - std::begin(kMemberOrder));
}

// A file that cannot be opened gives an empty string, not an exception; in the constructor the
// JSON parser then reports it.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat does not follow a link, so a link whose target is gone still counts as existing, and Save
// As will not write over it.
bool fileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// "module.pin" -> "module"; a source's endpoint is its name.
std::string ownerOf(const std::string& endpoint) { return endpoint.substr(0, endpoint.find('.')); }

// Compares the whole owner, not a prefix: renaming "osc" to "vco" turns "osc.out" into "vco.out"
// and leaves "osc2.out" alone. For a source's bare name nothing is left after the owner, and the
// result is the new name.
std::string renamed(const std::string& endpoint, const std::string& from, const std::string& to) {
  if (ownerOf(endpoint) != from) return endpoint;
  return to + endpoint.substr(from.size());
}

// Reads a member that must be a string with something in it; a missing, empty or other value is
// refused with a message that names the edit's type and says what was expected.
std::string text(const json& m, const char* key, const char* what) {
  if (!m.contains(key) || !m[key].is_string() || m[key].get<std::string>().empty())
    throw EditError(std::string("\"") + m.value("type", "") + "\" needs \"" + key + "\": " + what);
  return m[key].get<std::string>();
}

// The compact form of a value: {"a": 1, "b": [2, 3]}, members in the saved order.
void compact(std::string& out, const json& v, bool names);

std::vector<std::string> orderedKeys(const json& object, bool names) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());  // sorted: nlohmann::json's own order
  // Names stay alphabetical. For members the sort must be stable: unknown ones all share one rank
  // and keep their alphabetical order, so the same document gives the same text each time.
  if (!names)
    std::stable_sort(keys.begin(), keys.end(),
                     [](const std::string& a, const std::string& b) { return memberRank(a) < memberRank(b); });
  return keys;
}

// Whether the members of `key`'s value are names (sources, modules, settings) rather than members.
bool holdsNames(const std::string& key) { return key == "sources" || key == "modules" || key == "settings"; }

void compact(std::string& out, const json& v, bool names) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& key : orderedKeys(v, names)) {
      if (!first) out += ", ";
      first = false;
      out += json(key).dump() + ": ";
      // The flag alternates by level: the keys inside "modules" are names, but the value of each
      // is an object with members again. Without the test of `names`, a module called "settings"
      // would have its members taken for names.
      compact(out, v[key], !names && holdsNames(key));
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      compact(out, v[i], false);
    }
    out += ']';
  } else {
    out += v.dump();
  }
}

// Counted in bytes, so text outside ASCII reaches the limit with fewer characters.
constexpr size_t kLineWidth = 100;

// Whether a top-level member is written one entry a line however short: its lists of names and items.
bool entryALine(const std::string& key) {
  return key == "sources" || key == "modules" || key == "wires" || key == "changes" || key == "outputs";
}

// A value at `indent` after `lead` (its key): on one line when it fits (and `spread` is not asked),
// else one member a line.
void pretty(std::string& out, const json& v, bool names, size_t indent, const std::string& lead, bool spread) {
  std::string line;
  compact(line, v, names);
  // Empty containers are written on one line even when `spread` is asked, as there is nothing to
  // put on lines of their own.
  const bool container = (v.is_object() || v.is_array()) && !v.empty();
  out += std::string(indent, ' ') + lead;
  // The 1 leaves room for a comma after the value. At indent 2 with the lead "wires" (9 bytes with
  // quotes, colon and space), a value of 88 bytes fits, 2 + 9 + 88 + 1 = 100, and one of 89 is
  // spread. A long string or number goes past the limit, since it cannot be split.
  if (!container || (!spread && indent + lead.size() + line.size() + 1 <= kLineWidth)) {
    out += line;
    return;
  }
  const std::string inner(indent + 2, ' ');
  if (v.is_object()) {
    out += "{\n";
    const auto keys = orderedKeys(v, names);
    for (size_t i = 0; i < keys.size(); ++i) {
      // Only members of the outermost object (indent 0) can be forced apart; their entries go on
      // one line again when they fit.
      pretty(out, v[keys[i]], !names && holdsNames(keys[i]), indent + 2, json(keys[i]).dump() + ": ",
             indent == 0 && entryALine(keys[i]));
      out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += std::string(indent, ' ') + "}";
  } else {
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      pretty(out, v[i], false, indent + 2, "", false);
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    out += std::string(indent, ' ') + "]";
  }
}

json emptyPatch() { return json{{"sampleRate", 44100}, {"blockSize", 256}, {"duration", PatchEditor::kNewDuration}}; }

// Removes the endpoints of `owner` from the outputs and the play list; an output left with no signal goes.
void dropSignals(json& doc, const std::string& owner) {
  // An entry that is not a string is kept, as it names no owner.
  const auto keep = [&](const json& e) { return !(e.is_string() && ownerOf(e.get<std::string>()) == owner); };
  if (doc.contains("outputs") && doc["outputs"].is_array()) {
    json outputs = json::array();
    for (json o : doc["outputs"]) {
      // An output with a single signal goes as a whole when that signal goes, while one with a
      // list loses only the matching entries: deleting "osc" turns ["osc.out", "lfo"] into
      // ["lfo"].
      if (o.contains("signal") && !keep(o["signal"])) continue;
      if (o.contains("signals") && o["signals"].is_array()) {
        json s = json::array();
        for (const auto& e : o["signals"])
          if (keep(e)) s.push_back(e);
        if (s.empty()) continue;
        o["signals"] = s;
      }
      outputs.push_back(o);
    }
    // A list left empty is taken out of the document, not written as [].
    if (outputs.empty()) doc.erase("outputs");
    else doc["outputs"] = outputs;
  }
  if (doc.contains("play") && doc["play"].is_array()) {
    json play = json::array();
    for (const auto& e : doc["play"])
      if (keep(e)) play.push_back(e);
    if (play.empty()) doc.erase("play");
    else doc["play"] = play;
  }
}

}  // namespace

// Never throws for a patch that cannot be read or checked: the reason is kept in loadError_,
// state() reports it and apply() refuses edits. The order matters, as buildCatalog() and check()
// both use baseDir_.
PatchEditor::PatchEditor(const SessionOptions& options)
    : path_(options.patchPath), fileName_(options.patchPath), pluginDir_(options.pluginDir), outDir_(options.outDir) {
  baseDir_ = fs::absolute(fs::path(path_)).parent_path().string();
  buildCatalog();
  // A missing file starts a new patch. onDisk_ stays unset, which makes state() report it as
  // unsaved although doc_ equals saved_.
  if (!fileExists(path_)) {
    created_ = true;
    doc_ = saved_ = emptyPatch();
    return;
  }
  try {
    const std::string bytes = readWhole(path_);
    // Set before parsing, so that state() says the file exists even when its contents are refused.
    onDisk_ = bytes;
    // The last argument lets the parser skip comments in the file; they do not become part of the
    // document.
    doc_ = json::parse(bytes, nullptr, true, true);
    saved_ = doc_;
    // Comes last, so a patch that parses but fails the check is still held in doc_, together with
    // the load error.
    check(doc_);
  } catch (const std::exception& e) {
    loadError_ = e.what();
  }
}

// Lists what a page can add: the modules of the plug-in folder that load, then the host's sources.
// add() accepts only module libraries listed here.
void PatchEditor::buildCatalog() {
  std::vector<std::string> names;
  try {
    names = host::listDeliverables(pluginDir_);
  } catch (const host::HostError&) {
    // no plug-in folder: no modules to list (the patch loader says why when one is named)
  }
  for (const auto& name : names) {
    json entry = {{"kind", "module"}, {"library", name}};
    try {
      // Each library is loaded to read its title and about text; the handle is local to this block
      // and not kept in the catalog.
      const auto library = host::ModuleLibrary::load(host::resolveLibrary(name, pluginDir_, baseDir_));
      const std::string title = host::cp1252ToUtf8(library->identity().name);
      std::string about = host::cp1252ToUtf8(library->identity().about);
      // Keeps the first line of the about text; without a line break the search gives npos and the
      // whole text stays.
      about = about.substr(0, about.find_first_of("\r\n"));
      entry["title"] = title;
      // This collection's modules: their manual's heading; another library: its title and its about line.
      std::string description = about.empty() || about == title ? title : title + " — " + about;
      // Matched by the library's name, not its title. With no match the description made above
      // stands.
      for (const auto& [module, heading] : kManualHeadings)
        if (name == module) description = heading;
      entry["description"] = description;
    } catch (const host::HostError&) {
      continue;  // a library that cannot be loaded is not offered (the loader would refuse it)
    }
    catalog_.push_back(entry);
  }
  for (const auto& s : kSources)
    catalog_.push_back({{"kind", "source"}, {"type", s.type}, {"description", s.description}});
}

json PatchEditor::state() const {
  json s = {{"file", fs::path(path_).filename().string()},
            {"canUndo", !undo_.empty()},
            {"canRedo", !redo_.empty()},
            {"unsaved", doc_ != saved_ || !onDisk_.has_value()},
            {"exists", onDisk_.has_value()},
            {"outputs", doc_.contains("outputs") ? doc_["outputs"] : json::array()}};
  if (!loadError_.empty()) s["loadError"] = loadError_;
  return s;
}

// The types here must be those apply() has a branch for: one missing here is not recognised as an
// edit, and one missing there ends in "unknown edit".
bool PatchEditor::handles(const std::string& type) {
  static const char* const types[] = {"add",        "connect", "disconnect", "delete", "rename", "setPatch",
                                      "setOutputs", "undo",    "redo",       "save",   "saveAs"};
  return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

EditResult PatchEditor::apply(const json& m) {
  if (!loadError_.empty()) throw EditError("the patch cannot be edited: " + loadError_);
  const std::string type = m.value("type", "");
  if (type == "add") return add(m);
  if (type == "connect") return connect(m);
  if (type == "disconnect") return disconnect(m);
  if (type == "delete") return remove(m);
  if (type == "rename") return rename(m);
  if (type == "setPatch") return setPatch(m);
  if (type == "setOutputs") return setOutputs(m);
  if (type == "undo") return undo();
  if (type == "redo") return redo();
  if (type == "save") return save();
  if (type == "saveAs") return saveAs(m);
  throw EditError("unknown edit \"" + type + "\"");
}

// Runs the document through the loader as text, exactly as a file would be, then builds the patch
// from it. The built patch is thrown away; only whether it throws counts.
void PatchEditor::check(const json& document) const {
  try {
    const host::PatchDescription d = host::parsePatchText(document.dump(), fileName_, baseDir_, pluginDir_, outDir_);
    const host::Patch built(d, false);
  } catch (const host::HostError& e) {
    const std::string what = e.what();
    // Cuts the file name the loader puts in front: with fileName_ "a.json", "a.json: no wire"
    // loses 6 + 2 characters and becomes "no wire". Other messages pass unchanged.
    throw EditError(what.rfind(fileName_ + ": ", 0) == 0 ? what.substr(fileName_.size() + 2) : what);
  }
}

// The one way an edit that makes a new document gets it accepted. The check must come first: if it
// throws, neither the document nor the two histories have been touched.
EditResult PatchEditor::commit(json next, std::string note) {
  check(next);
  undo_.push_back(doc_);
  // With 1001 steps the oldest is dropped. Each step is a whole document, so the cap bounds the
  // memory used.
  if (undo_.size() > 1000) undo_.erase(undo_.begin());
  // The undone documents do not follow from the new one, so there is nothing left to redo.
  // Clearing lastSet_ makes the next move of a control start an undo step of its own.
  redo_.clear();
  lastSet_.clear();
  doc_ = std::move(next);
  EditResult r;
  r.changed = true;
  r.note = std::move(note);
  return r;
}

// Takes in a document changed by a control, without calling check(). Successive changes of the
// same control share one undo step: moving it through 1, 2 and 3 stores only the document from
// before the 1, and one undo returns there. A document equal to the current one leaves everything
// alone, redo included.
void PatchEditor::recordSet(const std::string& control, const json& document) {
  if (document == doc_) return;
  if (lastSet_ != control || undo_.empty()) undo_.push_back(doc_);
  redo_.clear();
  lastSet_ = control;
  doc_ = document;
}

// A sound file a page names: inside the patch's folder (or the --out folder), never elsewhere.
std::string PatchEditor::inputFile(const std::string& name) const {
  const fs::path p(name);
  bool up = false;
  // Refuses ".." anywhere in the name, even where the path would end inside the folder, as in
  // "a/../b.wav".
  for (const auto& part : p) up = up || part == "..";
  if (p.is_absolute() || up)
    throw EditError("a \"wav\" source's file is a name in the patch's folder, not \"" + name + "\"");
  std::error_code ec;
  for (const std::string& folder : {baseDir_, outDir_}) {
    if (folder.empty()) continue;
    // Both paths are resolved through their links before they are compared. For a folder /p with a
    // link to /q/a.wav, the relative path is "../q/a.wav", whose first part shows that it leads
    // out.
    const fs::path root = fs::weakly_canonical(fs::absolute(folder), ec);
    const fs::path file = fs::weakly_canonical(fs::absolute(folder) / p, ec);
    const auto rel = file.lexically_relative(root);
    // The patch's folder is tried first. The name is returned as it was given, not the resolved
    // path, so the document stays relative.
    if (!ec && !rel.empty() && *rel.begin() != ".." && fs::exists(file)) return name;
  }
  throw EditError("no sound file \"" + name + "\" in the patch's folder" + (outDir_.empty() ? "" : " or " + outDir_) +
                  " (a link out of them is not followed)");
}

// Sources and modules share one set of names, because an endpoint does not say which group its
// owner is in.
bool PatchEditor::taken(const std::string& name) const {
  for (const char* group : {"sources", "modules"})
    if (doc_.contains(group) && doc_[group].contains(name)) return true;
  return false;
}

// Builds an entry with the members a new one starts with, gives it a name, and puts it in its
// group, which is created if the patch has none.
EditResult PatchEditor::add(const json& m) {
  const std::string kind = text(m, "kind", "\"module\" or \"source\"");
  json next = doc_;
  json entry;
  std::string stem;
  if (kind == "module") {
    const std::string library = text(m, "library", "a module library");
    // Only what the module list offers: a page never has the server load a library of its choosing.
    std::vector<std::string> offered;
    for (const auto& c : catalog_)
      if (c["kind"] == "module") offered.push_back(c["library"]);
    if (std::find(offered.begin(), offered.end(), library) == offered.end())
      throw EditError("no module library \"" + library + "\" in the plug-in folder (found: " + json(offered).dump() +
                      ")");
    entry = {{"library", library}};
    stem = library;
  } else if (kind == "source") {
    // The type is not looked up in kSources here; the loader judges it when commit() checks the
    // document.
    const std::string type = text(m, "source", "a source type (sine, saw, square, noise, ramp, constant, wav, midi)");
    entry = {{"type", type}};
    if (type == "sine" || type == "saw" || type == "square") entry["frequency"] = 440;
    else if (type == "constant") entry["value"] = 0;
    else if (type == "ramp") entry.update({{"from", 0}, {"to", 10}});
    else if (type == "wav") entry["file"] = inputFile(text(m, "file", "the sound file a \"wav\" source plays"));
    else if (type == "midi") {
      // Without a signal in the message it is "gate"; a "cc" signal also gets a controller number,
      // 1 to begin with.
      entry["signal"] = m.contains("signal") && m["signal"].is_string() ? m["signal"].get<std::string>() : "gate";
      if (entry["signal"] == "cc") entry["cc"] = 1;
    }
    stem = type;
  } else {
    throw EditError("\"add\" adds a \"module\" or a \"source\", not " + json(kind).dump());
  }
  std::string name;
  if (m.contains("name") && m["name"].is_string() && !m["name"].get<std::string>().empty()) {
    name = m["name"].get<std::string>();
    if (taken(name)) throw EditError("the name \"" + name + "\" is taken");
  } else {
    // The name starts empty, so the loop runs at least once and takes the lowest free number: with
    // "sine1" and "sine3" taken, the new one is "sine2".
    for (int n = 1; name.empty() || taken(name); ++n) name = stem + std::to_string(n);
  }
  next[kind == "module" ? "modules" : "sources"][name] = entry;
  EditResult r = commit(std::move(next), "added " + name);
  // Returned because the caller cannot know a name that was made up here.
  r.name = name;
  return r;
}

// Rebuilds the wire list without a wire that already ends at `to`, then appends the new one. The
// replaced wire and a dropped setting go in the same commit, so one undo restores both.
EditResult PatchEditor::connect(const json& m) {
  const std::string from = text(m, "from", "an output (a source's name or \"module.pin\")");
  const std::string to = text(m, "to", "an input (\"module.pin\")");
  json next = doc_;
  json wires = json::array();
  std::string note = "wired " + from + " \u2192 " + to;
  if (next.contains("wires") && next["wires"].is_array()) {
    for (const auto& w : next["wires"]) {
      // The same wire again is an error; a different output on this input replaces the old wire,
      // and the note tells the user which one went.
      if (w.is_array() && w.size() == 2 && w[1] == to) {
        if (w[0] == from) throw EditError("\"" + from + "\" is already wired to \"" + to + "\"");
        note = "\"" + to + "\" was wired from \"" + w[0].get<std::string>() + "\"; now from \"" + from +
               "\" (an input takes one wire)";
        continue;
      }
      wires.push_back(w);
    }
  }
  wires.push_back({from, to});
  next["wires"] = wires;
  // A wired input takes no setting: the input's setting goes (Undo brings it back).
  const size_t dot = to.find('.');
  // An input named without a dot has no module to look in, so the settings are left alone.
  if (dot != std::string::npos) {
    json* settings = nullptr;
    const std::string module = to.substr(0, dot), pin = to.substr(dot + 1);
    if (next.contains("modules") && next["modules"].contains(module) && next["modules"][module].is_object() &&
        next["modules"][module].contains("settings"))
      settings = &next["modules"][module]["settings"];
    if (settings != nullptr && settings->is_object() && settings->contains(pin)) {
      // The note has to be made before the erase, since it quotes the value. An emptied settings
      // object is removed as well; the pointer is not used after that.
      note += "; its setting " + (*settings)[pin].dump() + " is dropped";
      settings->erase(pin);
      if (settings->empty()) next["modules"][module].erase("settings");
    }
  }
  return commit(std::move(next), note);
}

EditResult PatchEditor::disconnect(const json& m) {
  const std::string from = text(m, "from", "the wire's output"), to = text(m, "to", "the wire's input");
  json next = doc_;
  json wires = json::array();
  bool found = false;
  for (const auto& w : next.value("wires", json::array())) {
    // Both ends must match exactly. The loop does not stop at the first match, so duplicates of
    // the wire go too.
    if (w == json::array({from, to})) found = true;
    else wires.push_back(w);
  }
  if (!found) throw EditError("no wire \"" + from + "\" \u2192 \"" + to + "\"");
  if (wires.empty()) next.erase("wires");
  else next["wires"] = wires;
  return commit(std::move(next), "removed the wire " + from + " \u2192 " + to);
}

// Deletes either one wire or a module or source with everything that refers to it: its wires,
// changes, outputs and play entries. It is all one commit, so one undo brings the whole back.
EditResult PatchEditor::remove(const json& m) {
  if (m.contains("wire")) {
    const json& w = m["wire"];
    if (!w.is_array() || w.size() != 2 || !w[0].is_string() || !w[1].is_string())
      throw EditError("\"delete\" of a wire needs \"wire\": [from, to]");
    // Passes type "delete" on, so that an error about a missing member names the edit the page
    // sent.
    return disconnect({{"type", "delete"}, {"from", w[0]}, {"to", w[1]}});
  }
  const std::string name = text(m, "name", "a module's or source's name (or \"wire\")");
  json next = doc_;
  bool found = false;
  for (const char* group : {"sources", "modules"}) {
    if (next.contains(group) && next[group].contains(name)) {
      next[group].erase(name);
      if (next[group].empty()) next.erase(group);
      found = true;
    }
  }
  if (!found) throw EditError("no module or source \"" + name + "\"");
  size_t wiresGone = 0;
  if (next.contains("wires")) {
    json wires = json::array();
    for (const auto& w : next["wires"]) {
      // Either end counts, and a module wired to itself adds one to the count, not two.
      if (w.is_array() && w.size() == 2 &&
          (ownerOf(w[0].get<std::string>()) == name || ownerOf(w[1].get<std::string>()) == name))
        ++wiresGone;
      else wires.push_back(w);
    }
    if (wires.empty()) next.erase("wires");
    else next["wires"] = wires;
  }
  if (next.contains("changes")) {
    json changes = json::array();
    // A change names its module or source without a pin, so the whole value is compared.
    for (const auto& c : next["changes"])
      if (!(c.is_object() && (c.value("module", "") == name || c.value("source", "") == name))) changes.push_back(c);
    if (changes.empty()) next.erase("changes");
    else next["changes"] = changes;
  }
  dropSignals(next, name);
  std::string note = "deleted " + name;
  if (wiresGone > 0) note += " and its " + std::to_string(wiresGone) + (wiresGone == 1 ? " wire" : " wires");
  return commit(std::move(next), note);
}

EditResult PatchEditor::rename(const json& m) {
  const std::string from = text(m, "from", "the module's or source's name"), to = text(m, "to", "its new name");
  // ownerOf() cuts an endpoint at its first dot, so a name with a dot could not be found again
  // from its endpoints.
  if (to.find('.') != std::string::npos) throw EditError("a name must have no dot: \"" + to + "\"");
  if (from == to) throw EditError("\"" + to + "\" is its name already");
  if (taken(to)) throw EditError("the name \"" + to + "\" is taken");
  json next = doc_;
  bool found = false;
  for (const char* group : {"sources", "modules"}) {
    if (next.contains(group) && next[group].contains(from)) {
      next[group][to] = next[group][from];
      next[group].erase(from);
      found = true;
    }
  }
  if (!found) throw EditError("no module or source \"" + from + "\"");
  // Changes an endpoint in place when its owner is the renamed one; anything that is not a string
  // is left as it is.
  const auto follow = [&](json& e) {
    if (e.is_string()) e = renamed(e.get<std::string>(), from, to);
  };
  if (next.contains("wires"))
    for (auto& w : next["wires"])
      if (w.is_array())
        for (auto& e : w) follow(e);
  if (next.contains("changes"))
    for (auto& c : next["changes"])
      for (const char* owner : {"module", "source"})
        if (c.is_object() && c.value(owner, "") == from) c[owner] = to;
  if (next.contains("outputs"))
    for (auto& o : next["outputs"]) {
      if (o.contains("signal")) follow(o["signal"]);
      if (o.contains("signals"))
        for (auto& e : o["signals"]) follow(e);
    }
  if (next.contains("play"))
    for (auto& e : next["play"]) follow(e);
  return commit(std::move(next), "renamed " + from + " to " + to);
}

// Copies these three members and ignores any others in the message; their values are judged by the
// check in commit().
EditResult PatchEditor::setPatch(const json& m) {
  json next = doc_;
  for (const char* key : {"sampleRate", "blockSize", "duration"})
    if (m.contains(key)) next[key] = m[key];
  return commit(std::move(next), "");
}

EditResult PatchEditor::setOutputs(const json& m) {
  if (!m.contains("outputs") || !m["outputs"].is_array())
    throw EditError("\"setOutputs\" needs \"outputs\": [{\"file\", \"signals\"}, ...]");
  json next = doc_;
  // An empty list removes the member, the same form dropSignals() leaves.
  if (m["outputs"].empty()) next.erase("outputs");
  else next["outputs"] = m["outputs"];
  return commit(std::move(next), "");
}

// Swaps whole documents between the two histories and runs no check. Clearing lastSet_ keeps a
// control moved next from joining a step made before the undo.
EditResult PatchEditor::undo() {
  if (undo_.empty()) throw EditError("nothing to undo");
  redo_.push_back(doc_);
  doc_ = undo_.back();
  undo_.pop_back();
  lastSet_.clear();
  return {true, "undone", ""};
}

EditResult PatchEditor::redo() {
  if (redo_.empty()) throw EditError("nothing to redo");
  // Puts the current document back on the undo list, so undo and redo can be repeated in turn.
  undo_.push_back(doc_);
  doc_ = redo_.back();
  redo_.pop_back();
  lastSet_.clear();
  return {true, "redone", ""};
}

// `spread` is asked for the outermost object, so even a short patch has one top-level member a
// line.
std::string PatchEditor::format(const json& document) {
  std::string out;
  pretty(out, document, false, 0, "", true);
  return out + "\n";
}

// Writes beside the target and then replaces it, so a failed write leaves the old file whole. Both
// failure paths remove the temporary file.
void PatchEditor::write(const std::string& path) {
  const std::string text = format(doc_);
  const std::string temporary = host::temporaryPath(path, "edit");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, because an error such as a full disk may show only when the buffer
    // is flushed.
    out.close();
    if (!out) {
      // The error code form does not throw, so a failed removal cannot hide the real error.
      std::error_code ec;
      fs::remove(temporary, ec);
      throw EditError(path + ": could not be written");
    }
  }
  try {
    host::replaceFiles({{temporary, path}});
  } catch (const host::HostError& e) {
    std::error_code ec;
    fs::remove(temporary, ec);
    throw EditError(e.what());
  }
  // Only reached when the file is in place. onDisk_ takes the exact bytes written, which the next
  // save() compares with the file.
  onDisk_ = text;
  saved_ = doc_;
}

EditResult PatchEditor::save() {
  // The file as it was when loaded or last saved: another program's change is never overwritten.
  const bool exists = fileExists(path_);
  // Refuses in three cases: the file has vanished, one has appeared where there was none, or its
  // bytes differ. Contents are compared, not times, so a file rewritten with the same bytes is no
  // conflict.
  if (exists != onDisk_.has_value() || (exists && readWhole(path_) != *onDisk_))
    throw EditError(path_ + " changed on disk since it was " + (created_ && !onDisk_ ? "found missing" : "loaded") +
                        " or last saved: it is not overwritten (Save As writes the patch under another name)",
                    true);
  write(path_);
  // The first member is false because the document itself did not change, only the file.
  return {false, "saved " + fs::path(path_).filename().string(), ""};
}

EditResult PatchEditor::saveAs(const json& m) {
  const std::string name = text(m, "name", "a file name in the patch's folder, ending in .json");
  // A plain name in the patch's folder: relative input files stay where they are for it.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    throw EditError("Save As takes a file name in the patch's folder, not a path: \"" + name + "\"");
  if (name == "." || name == ".." || name.size() > 255) throw EditError("Save As: \"" + name + "\" is no file name");
  // Unsigned, so that the bytes of UTF-8 letters, 0x80 and up, are not negative and taken for
  // control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) throw EditError("Save As: a file name without control characters");
  // The length test refuses ".json" alone; "a.json", 6 bytes, is the shortest form that passes.
  if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
    throw EditError("Save As: the name ends in .json: \"" + name + "\"");
  const std::string target = (fs::path(baseDir_) / name).string();
  if (fileExists(target))
    throw EditError("Save As: " + name + " exists in the patch's folder (a file or a link): choose another name");
  write(target);
  // Switched only after the write succeeded, so a failure leaves the editor on its old file. Later
  // saves go to the new one, and the undo history is kept.
  path_ = fileName_ = target;
  created_ = false;
  return {false, "saved as " + name, ""};
}

}  // namespace serve
