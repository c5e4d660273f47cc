# MIDI: Standard MIDI Files and the MIDI sources, on every target (pure C++, no library). Live play
# (RtAudio, RtMidi) is built where patchhost is, on 64-bit Linux.
add_library(kelvane_midi STATIC src/midi_file.cpp src/midi_source.cpp)
target_link_libraries(kelvane_midi PUBLIC kelvane_host)
# The patch engine makes the MIDI sources.
target_link_libraries(kelvane_patch PUBLIC kelvane_midi)

kelvane_add_test(midi_tests SOURCES tests/midi_tests.cpp LIBS kelvane_midi)

# Live play: RtAudio (JACK, ALSA, PulseAudio) and RtMidi, with libjack and alsa-lib to keep their
# own complaints off the terminal; where patch files are built (64-bit Linux). The `play` command and
# the live tests are in patchhost/.
if(TARGET kelvane_patchfile)
  pkg_check_modules(RTAUDIO REQUIRED IMPORTED_TARGET rtaudio)
  pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
  pkg_check_modules(JACK REQUIRED IMPORTED_TARGET GLOBAL jack)  # the live tests in patchhost/ link it too
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  find_package(Threads REQUIRED)
  add_library(kelvane_live STATIC src/live_engine.cpp src/live_device.cpp src/live_play.cpp)
  target_link_libraries(kelvane_live PUBLIC kelvane_patchfile kelvane_midi Threads::Threads
                        PRIVATE PkgConfig::RTAUDIO PkgConfig::RTMIDI PkgConfig::JACK PkgConfig::ALSA)

  # MIDI files rendered through patch files, with the patchhost command (build/<preset>/bin/patchhost,
  # which patchhost/ makes this test wait for).
  kelvane_add_test(midi_patch_tests SOURCES tests/midi_patch_tests.cpp LIBS kelvane_patchfile MODULES rescaler bpmclock)
  target_compile_definitions(midi_patch_tests PRIVATE PATCHHOST="${CMAKE_BINARY_DIR}/bin/patchhost")
endif()
