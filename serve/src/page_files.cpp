/*
 * Serves the page's files from memory: each file's bytes lie between two linked symbols, and a
 * fixed table ties a URL path to a content type and those bytes. A lookup returns a pointer into
 * that table, or null.
 */
#include "page_files.h"

// The symbols need C linkage to match the plain names they are linked by. Only their addresses
// matter, hence arrays of no stated size.
#define SERVE_PAGE_FILE(symbol)           \
  extern "C" const char symbol##_start[]; \
  extern "C" const char symbol##_end[];
SERVE_PAGE_FILE(serve_page_index_html)
SERVE_PAGE_FILE(serve_page_app_js)
SERVE_PAGE_FILE(serve_page_editor_js)
SERVE_PAGE_FILE(serve_page_worklet_js)
SERVE_PAGE_FILE(serve_page_style_css)
SERVE_PAGE_FILE(serve_page_elk_js)
SERVE_PAGE_FILE(serve_page_render_panel_js)
SERVE_PAGE_FILE(serve_page_manual_js)
SERVE_PAGE_FILE(serve_page_manual_data_js)
#undef SERVE_PAGE_FILE

namespace serve {

namespace {

// The length comes from the two addresses, so the data needs no terminating zero and may contain
// zeros.
std::string_view between(const char* start, const char* end) {
  return std::string_view(start, static_cast<size_t>(end - start));
}

}  // namespace

const PageFile* findPageFile(std::string_view path) {
  // Static, so the pointers handed out stay valid after the call.
  static const PageFile files[] = {
      {"/", "text/html; charset=utf-8", between(serve_page_index_html_start, serve_page_index_html_end)},
      {"/app.js", "text/javascript; charset=utf-8", between(serve_page_app_js_start, serve_page_app_js_end)},
      {"/editor.js", "text/javascript; charset=utf-8", between(serve_page_editor_js_start, serve_page_editor_js_end)},
      {"/worklet.js", "text/javascript; charset=utf-8",
       between(serve_page_worklet_js_start, serve_page_worklet_js_end)},
      {"/style.css", "text/css; charset=utf-8", between(serve_page_style_css_start, serve_page_style_css_end)},
      {"/elk.bundled.js", "text/javascript; charset=utf-8", between(serve_page_elk_js_start, serve_page_elk_js_end)},
      {"/render_panel.js", "text/javascript; charset=utf-8",
       between(serve_page_render_panel_js_start, serve_page_render_panel_js_end)},
      {"/manual.js", "text/javascript; charset=utf-8", between(serve_page_manual_js_start, serve_page_manual_js_end)},
      {"/manual_data.js", "text/javascript; charset=utf-8",
       between(serve_page_manual_data_js_start, serve_page_manual_data_js_end)},
  };
  // The whole path must match: "/" finds the index page, "/index.html" finds nothing.
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace serve
