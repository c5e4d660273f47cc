// The page's files, built into the program (page_files.S).
#pragma once

#include <string_view>

namespace serve {

struct PageFile {
  std::string_view path;  // "/index.html"
  std::string_view type;  // its Content-Type
  std::string_view data;
};

// Null when there is no such file.
const PageFile* findPageFile(std::string_view path);

}  // namespace serve
