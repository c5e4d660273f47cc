# Cross build for 32-bit Windows with mingw-w64. The -posix compilers carry the C++ thread support
# that GoogleTest needs; programs and DLLs link their runtime statically so that they import only
# system DLLs. Test programs run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
# The target's libraries and headers are in <prefix>/i686-w64-mingw32, beside the compiler's bin/.
find_program(KELVANE_MINGW_CXX ${CMAKE_CXX_COMPILER} REQUIRED)
get_filename_component(mingw_prefix ${KELVANE_MINGW_CXX} DIRECTORY)
get_filename_component(mingw_prefix ${mingw_prefix} DIRECTORY)
set(CMAKE_FIND_ROOT_PATH ${mingw_prefix}/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
