# Helpers shared by the module folders.

# build/<preset>/plugins holds the seven deliverables and nothing else, so that it can be copied
# into Kelvane as it is; the modules that only tests load (probes, deliberately broken modules) are
# built into build/<preset>/fixtures.
set(KELVANE_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures)

# Paths of both folders as the test programs see them: under wine the Linux root is drive Z:.
if(WIN32)
  set(KELVANE_PLUGIN_DIR_FOR_TESTS "Z:${KELVANE_PLUGIN_DIR}")
  set(KELVANE_FIXTURE_DIR_FOR_TESTS "Z:${KELVANE_FIXTURE_DIR}")
else()
  set(KELVANE_PLUGIN_DIR_FOR_TESTS "${KELVANE_PLUGIN_DIR}")
  set(KELVANE_FIXTURE_DIR_FOR_TESTS "${KELVANE_FIXTURE_DIR}")
endif()

# kelvane_add_module(NAME SOURCES... [SDK2100])
# One deliverable: a shared library build/<preset>/plugins/NAME.so (.dll on Windows) with no lib
# prefix that exports exactly getModuleProperties and makeModule.
function(kelvane_add_module name)
  kelvane_build_module(${name} ${KELVANE_PLUGIN_DIR} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KELVANE_MODULES ${name})
endfunction()

# kelvane_add_fixture(NAME SOURCES... [SDK2100])
# A module built like a deliverable for tests only: build/<preset>/fixtures/NAME.so (.dll).
function(kelvane_add_fixture name)
  kelvane_build_module(${name} ${KELVANE_FIXTURE_DIR} ${ARGN})
endfunction()

function(kelvane_build_module name folder)
  cmake_parse_arguments(ARG "SDK2100" "" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${folder}
    RUNTIME_OUTPUT_DIRECTORY ${folder}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_SDK2100)
    target_link_libraries(${name} PRIVATE modulekit2100)
  else()
    target_link_libraries(${name} PRIVATE modulekit)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(WIN32)
    # Only the two dllexport'ed entries; the static runtime exports nothing.
    target_link_options(${name} PRIVATE -Wl,--exclude-all-symbols -static)
  else()
    target_link_options(${name} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/modulekit/exports.map -Wl,--no-undefined)
  endif()
endfunction()

# kelvane_add_test(NAME [SERIAL] SOURCES... [LIBS libs...] [MODULES deliverables...])
# A GoogleTest program run by CTest on every preset (under wine for win32). MODULES names the
# deliverables and fixtures it loads, so they are built first; it finds them in KELVANE_PLUGIN_DIR
# and KELVANE_FIXTURE_DIR. SERIAL runs its tests alone, for tests on the machine's real-time clock.
function(kelvane_add_test name)
  cmake_parse_arguments(ARG "SERIAL" "" "SOURCES;LIBS;MODULES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvane_host kelvane_test_support GTest::gtest_main ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE KELVANE_PLUGIN_DIR="${KELVANE_PLUGIN_DIR_FOR_TESTS}"
                                             KELVANE_FIXTURE_DIR="${KELVANE_FIXTURE_DIR_FOR_TESTS}"
                                             KELVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(ARG_MODULES)
    add_dependencies(${name} ${ARG_MODULES})
  endif()
  set(properties)
  if(ARG_SERIAL)
    # Real-time tests (a JACK server and its clients on the machine's clock) run alone, so that the
    # rest of the suite does not starve them.
    set(properties PROPERTIES RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ${properties})
endfunction()

# kelvane_add_benchmark(NAME SOURCES... [LIBS libs...] [MODULES deliverables...])
# A Google Benchmark program; built only where benchmarks are enabled (linux64, linux32), run by
# `make bench`.
function(kelvane_add_benchmark name)
  if(NOT KELVANE_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;MODULES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kelvane_host benchmark::benchmark ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/bench)
  # Loop placement moves tight loops by a factor of two between builds; align them so that the
  # module and its bare kernel are compared fairly.
  target_compile_options(${name} PRIVATE -falign-loops=32)
  target_compile_definitions(${name} PRIVATE KELVANE_PLUGIN_DIR="${KELVANE_PLUGIN_DIR}"
                                             KELVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  if(ARG_MODULES)
    add_dependencies(${name} ${ARG_MODULES})
  endif()
endfunction()
