# High warning levels for every target of ours.
add_library(zembrel_warnings INTERFACE)
target_compile_options(zembrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual)
