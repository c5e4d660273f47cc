# The patch engine, on every target: modules and host sources wired together and run block by block.
add_library(kelvane_patch STATIC src/patch.cpp src/sources.cpp src/transport.cpp)
target_link_libraries(kelvane_patch PUBLIC kelvane_host)

# Patch files (JSON), sound files (libsndfile), plots (FFTW, gnuplot) and the patchhost command. Debian packages these for
# the build machine only, so they are built on 64-bit Linux where libsndfile is found; the 32-bit and
# Windows builds have the engine alone.
set(KELVANE_PATCHHOST OFF)
if(NOT WIN32 AND NOT KELVANE_M32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(SNDFILE QUIET IMPORTED_TARGET sndfile)
  endif()
  if(SNDFILE_FOUND)
    pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
    find_package(nlohmann_json 3 REQUIRED CONFIG)
    find_package(CLI11 REQUIRED CONFIG)
    set(KELVANE_PATCHHOST ON)
  endif()
endif()

if(KELVANE_PATCHHOST)
  add_library(kelvane_patchfile STATIC src/patch_json.cpp src/patch_render.cpp src/wav_file.cpp)
  target_link_libraries(kelvane_patchfile PUBLIC kelvane_patch PRIVATE PkgConfig::SNDFILE nlohmann_json::nlohmann_json)

  # Spectra and filter responses (FFTW), and their plots (gnuplot, run as a program at plot time).
  add_library(kelvane_plot STATIC src/signal_analysis.cpp src/plot.cpp)
  target_link_libraries(kelvane_plot PUBLIC kelvane_patchfile PRIVATE PkgConfig::FFTW3)

  # build/<preset>/bin/patchhost: its default plug-in folder is ../plugins beside it. `validate` is
  # the validator library (its target is defined later, in validator/; names resolve at generate time).
  add_executable(patchhost tools/patchhost.cpp src/pin_table_markdown.cpp)
  target_link_libraries(patchhost PRIVATE kelvane_plot kelvane_validator CLI11::CLI11)
  set_target_properties(patchhost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
else()
  message(STATUS "patchhost: not built for this target (it needs 64-bit Linux with libsndfile)")
endif()
