# The bundle through Debian's LV2 tools (lv2-dev, lilv-utils, sordi, jalv; tools/install-deps.sh):
# lv2_validate, lv2ls, lv2info, lv2apply against `patchhost render` (lv2_tool_tests), and jalv under
# a JACK server of the test's own (lv2_jalv_tests, run alone). The tools load the bundle into
# processes of their own, built without sanitizers, so these run on the plain linux64 build only.
if(KELVANE_SANITIZE OR KELVANE_TSAN OR NOT TARGET patchhost)
  return()
endif()
set(lv2_tools_missing)
foreach(tool lv2_validate sord_validate lv2ls lv2info lv2apply jalv jackd jack_lsp)
  find_program(KELVANE_TOOL_${tool} ${tool})
  if(NOT KELVANE_TOOL_${tool})
    list(APPEND lv2_tools_missing ${tool})
  endif()
endforeach()
if(lv2_tools_missing)
  message(WARNING "LV2 tool tests left out: ${lv2_tools_missing} not found (tools/install-deps.sh installs them)")
  return()
endif()

set(lv2_tool_definitions KELVANE_LV2_BUNDLE="${KELVANE_LV2_BUNDLE}" PATCHHOST="$<TARGET_FILE:patchhost>")

kelvane_add_test(lv2_tool_tests SOURCES tool_tests.cpp LIBS kelvane_files)
target_compile_definitions(lv2_tool_tests PRIVATE ${lv2_tool_definitions})
add_dependencies(lv2_tool_tests lv2_bundle patchhost)

kelvane_add_test(lv2_jalv_tests SERIAL SOURCES tool_tests.cpp LIBS kelvane_files kelvane_jack_harness)
target_compile_definitions(lv2_jalv_tests PRIVATE ${lv2_tool_definitions} KELVANE_LV2_JALV)
add_dependencies(lv2_jalv_tests lv2_bundle patchhost)
