// The page's Render: the patch as it stands (the session's document, with its outputs) rendered to
// WAV files by the code of `patchhost render` (host::renderPatch), on a thread of its own so that
// the server's thread, and a play it runs, never waits for it. One render at a time.
//
// The files go to a temporary folder of the server's own, removed when the server ends; each output
// is written there under its file's last name (a second output of that name gets "-2", "-3" before
// its extension), so that nothing outside the folder is written. Only the names of the latest
// render's files can be fetched (file()); a request's name is compared with them, never opened as a
// path. For each file the server keeps its samples for the page's zoom (view()): a min/max envelope
// per pixel column, computed over the range asked for.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/patch_session.h"

namespace host {
class TemporaryFiles;
}  // namespace host

namespace serve {

// An answer to an HTTP GET the server does not take from its page files.
struct FileAnswer {
  int status = 200;         // 200, or 404 with `body` the reason
  std::string type;         // Content-Type
  std::string body;         // the file's bytes
  std::string disposition;  // Content-Disposition; empty: none
};

class OfflineRender {
 public:
  // `post` runs a function on the server's thread; `broadcast` sends a message to every page.
  OfflineRender(std::function<void(std::function<void()>)> post, std::function<void(const nlohmann::json&)> broadcast);
  // Cancels a render under way, waits for its thread, and removes the folder.
  ~OfflineRender();
  OfflineRender(const OfflineRender&) = delete;
  OfflineRender& operator=(const OfflineRender&) = delete;

  // A page's message of type "render", "renderStop" or "renderView" (see PROTOCOL.md, "Render");
  // the reply for that page alone, or null. Progress and results go to every page.
  nlohmann::json message(const nlohmann::json& m, const PatchSession& session);

  // Starts a render of `session`'s patch as it stands; the refusal's message, or empty.
  std::string start(const PatchSession& session);
  // Asks a render under way to stop (it ends with state "cancelled").
  void cancel();
  bool running() const { return running_; }

  // GET /render/NAME: the bytes of a file the latest render wrote, or 404.
  FileAnswer file(std::string_view path) const;
  // The envelope of `name`'s channels from `from` to `to` seconds over `columns` columns.
  nlohmann::json view(const std::string& name, double from, double to, int columns) const;

  // What a page that opens now is sent: the latest render's result, and the progress of one under way.
  std::vector<nlohmann::json> forNewPage() const;

  // The folder the files are written to (made at the first render).
  const std::string& folder() const { return folder_; }

  // The most columns a view has, and those of the first one.
  static constexpr int kMaxColumns = 4000;
  static constexpr int kFirstColumns = 1000;

  struct Result;

 private:
  void finish(std::shared_ptr<Result> result, const nlohmann::json& done, const std::string& error, bool cancelled);

  std::function<void(std::function<void()>)> post_;
  std::function<void(const nlohmann::json&)> broadcast_;
  std::string folder_;
  int renders_ = 0;
  bool running_ = false;  // on the server's thread: from start() to finish()
  std::atomic<bool> cancel_{false};
  std::thread worker_;
  std::shared_ptr<const Result> latest_;        // the latest render that succeeded
  nlohmann::json latestDone_;                   // its "render" message of state "done"
  std::unique_ptr<host::TemporaryFiles> kept_;  // its files, for a program ended at once
  nlohmann::json progress_;                     // the latest "started" or "progress" message
};

}  // namespace serve
