# Cross build for 32-bit Windows (x86) with mingw-w64.
set(ZEMBREL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Doubles in SSE2 registers, rounded to double at every step as on x86_64:
# the x87 unit would keep 80-bit intermediates, and one bit more or less in
# a pace estimate changes the whole ticks added per packet.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
