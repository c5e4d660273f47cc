// `patchhost serve`: the patch in the browser (the server is in serve/).
#include "command.h"

#include "serve/server.h"

namespace patchhost {

int serve(const ServeRequest& request) {
  serve::ServeOptions options;
  options.session.patchPath = request.patchPath;
  options.session.pluginDir = request.pluginDir;
  options.session.outDir = request.outDir;
  options.session.record = request.record;
  options.bind = request.bind;
  options.port = request.port;
  // Ctrl-C ends the server cleanly: a play under way is stopped, its recording written, status 0.
  const Activity running(shown(request.patchPath) + ": a module ended the program while serving");
  serve::runServer(options, [] { return interrupted(); });
  return 0;
}

}  // namespace patchhost
