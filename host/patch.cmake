# The patch engine, on every target: modules and host sources wired together and run block by block.
add_library(kelvane_patch STATIC src/patch.cpp src/sources.cpp src/transport.cpp)
target_link_libraries(kelvane_patch PUBLIC kelvane_host)

# Patch files (JSON), sound files (libsndfile) and plots (FFTW, gnuplot), for the patchhost command
# (patchhost/). Debian packages these for the build machine only, so they are built on 64-bit Linux
# where libsndfile is found; the 32-bit and Windows builds have the engine alone.
set(KELVANE_PATCHFILES OFF)
if(NOT WIN32 AND NOT KELVANE_M32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(SNDFILE QUIET IMPORTED_TARGET sndfile)
  endif()
  if(SNDFILE_FOUND)
    pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
    find_package(nlohmann_json 3 REQUIRED CONFIG)
    set(KELVANE_PATCHFILES ON)
  endif()
endif()

if(KELVANE_PATCHFILES)
  # Also the pin table in the manual's form (`patchhost info --format markdown`).
  add_library(kelvane_patchfile STATIC src/patch_json.cpp src/patch_render.cpp src/wav_file.cpp src/pin_table_markdown.cpp)
  target_link_libraries(kelvane_patchfile PUBLIC kelvane_patch PRIVATE PkgConfig::SNDFILE nlohmann_json::nlohmann_json)

  # Spectra and filter responses (FFTW), and their plots (gnuplot, run as a program at plot time).
  add_library(kelvane_plot STATIC src/signal_analysis.cpp src/plot.cpp)
  target_link_libraries(kelvane_plot PUBLIC kelvane_patchfile PRIVATE PkgConfig::FFTW3)
else()
  message(STATUS "patch files, sound files and plots: not built for this target (they need 64-bit Linux with libsndfile)")
endif()
