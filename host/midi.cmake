# MIDI: Standard MIDI Files and the MIDI sources, on every target (pure C++, no library). Live play
# (RtAudio, RtMidi) is built where patchhost is, on 64-bit Linux.
add_library(kelvane_midi STATIC src/midi_file.cpp src/midi_source.cpp)
target_link_libraries(kelvane_midi PUBLIC kelvane_host)
# The patch engine makes the MIDI sources.
target_link_libraries(kelvane_patch PUBLIC kelvane_midi)

kelvane_add_test(midi_tests SOURCES tests/midi_tests.cpp LIBS kelvane_midi)

# Live play: RtAudio (JACK, ALSA, PulseAudio) and RtMidi, with libjack and alsa-lib to keep their
# own complaints off the terminal. Where patchhost is built.
if(KELVANE_PATCHHOST)
  pkg_check_modules(RTAUDIO REQUIRED IMPORTED_TARGET rtaudio)
  pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
  pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  find_package(Threads REQUIRED)
  add_library(kelvane_live STATIC src/live_engine.cpp src/live_device.cpp src/live_play.cpp)
  target_link_libraries(kelvane_live PUBLIC kelvane_patchfile kelvane_midi Threads::Threads
                        PRIVATE PkgConfig::RTAUDIO PkgConfig::RTMIDI PkgConfig::JACK PkgConfig::ALSA)
  target_link_libraries(patchhost PRIVATE kelvane_live)
endif()

if(TARGET kelvane_live)
  # Includes plays through a JACK server of its own (jackd with the dummy driver, no sound card).
  # The callback is watched with the validator's call watch.
  kelvane_add_test(live_tests SOURCES tests/live_tests.cpp tests/jack_harness.cpp
                   LIBS kelvane_live kelvane_validator PkgConfig::JACK MODULES rescaler)
  target_include_directories(live_tests PRIVATE ${CMAKE_SOURCE_DIR}/validator/src)
endif()

# MIDI files rendered through patch files, with the patchhost command.
if(TARGET patchhost)
  kelvane_add_test(midi_patch_tests SOURCES tests/midi_patch_tests.cpp LIBS kelvane_patchfile MODULES rescaler)
  add_dependencies(midi_patch_tests patchhost)
  target_compile_definitions(midi_patch_tests PRIVATE PATCHHOST="$<TARGET_FILE:patchhost>")
endif()

# `patchhost play` through JACK servers of the tests' own.
if(TARGET patchhost AND TARGET kelvane_live)
  kelvane_add_test(play_tests SOURCES tests/play_tests.cpp tests/jack_harness.cpp
                   LIBS kelvane_patchfile PkgConfig::JACK MODULES svfilter)
  add_dependencies(play_tests patchhost)
  target_compile_definitions(play_tests PRIVATE PATCHHOST="$<TARGET_FILE:patchhost>")
endif()
