# MIDI: Standard MIDI Files and the MIDI sources, on every target (pure C++, no library). Live play
# (RtAudio, RtMidi) is built where patchhost is, on 64-bit Linux.
add_library(kelvane_midi STATIC src/midi_file.cpp src/midi_source.cpp)
target_link_libraries(kelvane_midi PUBLIC kelvane_host)

kelvane_add_test(midi_tests SOURCES tests/midi_tests.cpp LIBS kelvane_midi)
