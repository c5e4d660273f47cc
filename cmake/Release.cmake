# Release settings: reproducible binaries and, on Windows, a version resource in every deliverable.
#
# Reproducible: no build paths in the binaries (source and build folders are mapped to fixed names in
# file names the compiler records) and no link time stamp in the PE header, so that two builds of
# one commit in different folders give the same bytes.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

# One line per deliverable for the file's properties in Windows.
set(KELVANE_DESCRIPTION_rescaler "Kelvane module: maps one voltage range linearly onto another")
set(KELVANE_DESCRIPTION_voltstofreq "Kelvane module: 1 volt per octave to frequency in Hz or kHz")
set(KELVANE_DESCRIPTION_svfilter "Kelvane module: state-variable filter, lowpass, highpass, bandpass and band-reject")
set(KELVANE_DESCRIPTION_stepsequencer "Kelvane module: sixteen-step, two-row clocked step sequencer")
set(KELVANE_DESCRIPTION_bpmclock "Kelvane module: tempo clock locked to the host transport")
set(KELVANE_DESCRIPTION_granulator "Kelvane module: granulator with pitch-shifted, enveloped grains")
set(KELVANE_DESCRIPTION_waveplayer "Kelvane module: plays 16- and 24-bit PCM WAVE files from disk")
set(KELVANE_PRODUCT_NAME "Kelvane modules")
set(KELVANE_COPYRIGHT "Copyright (c) 2026 The Kelvane modules authors. MIT licence.")

# kelvane_add_version_resources(): called once every module folder has been added. Gives each
# deliverable that has a description (the seven modules, not the test probes) a VERSIONINFO
# resource built from the project version, compiled with the mingw resource compiler (windres) into
# an object file of its own, so that the C and C++ options never reach the resource compiler.
function(kelvane_add_version_resources)
  if(NOT WIN32)
    return()
  endif()
  get_property(modules GLOBAL PROPERTY KELVANE_MODULES)
  foreach(name IN LISTS modules)
    if(NOT DEFINED KELVANE_DESCRIPTION_${name})
      continue()
    endif()
    set(KELVANE_MODULE_NAME ${name})
    set(KELVANE_MODULE_DESCRIPTION "${KELVANE_DESCRIPTION_${name}}")
    set(rc ${CMAKE_BINARY_DIR}/version/${name}_version.rc)
    set(obj ${CMAKE_BINARY_DIR}/version/${name}_version.res.o)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
    add_custom_command(OUTPUT ${obj}
                       COMMAND ${CMAKE_RC_COMPILER} -O coff -c 1252 -i ${rc} -o ${obj}
                       DEPENDS ${rc} ${CMAKE_SOURCE_DIR}/cmake/version.rc.in
                       COMMENT "Version resource of ${name}.dll" VERBATIM)
    # The object is made in this folder and handed to the linker of a target defined in another.
    add_custom_target(${name}_version DEPENDS ${obj})
    add_dependencies(${name} ${name}_version)
    target_link_options(${name} PRIVATE ${obj})
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${obj})
    list(APPEND described ${name})
  endforeach()
  add_test(NAME deliverable_version_resources
           COMMAND ${CMAKE_SOURCE_DIR}/tools/check-version-resource.sh ${PROJECT_VERSION} ${KELVANE_PLUGIN_DIR} ${described})
endfunction()
