// The manual in the page: the pictures of docs/modules/images, built into the program (the pages
// themselves are in manual_data.js, a page file), and the pin table of a module library the manual
// has no page for, from the module itself (the table of `patchhost info --format markdown`).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "page_files.h"
#include "serve/patch_session.h"

namespace serve {

// GET /manual/modules/images/NAME: one of the manual's pictures; null when there is no such one.
const PageFile* findManualFile(std::string_view path);

// The page's "manual" message {library}: {type: "manual", library, html} with the module's pin
// table as HTML, or an error. Only a library the patch names, or a deliverable of the plug-in
// folder, is loaded.
nlohmann::json manualMessage(const nlohmann::json& m, const PatchSession& session);

}  // namespace serve
