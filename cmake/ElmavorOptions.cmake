# Build options reach targets through one INTERFACE target that every Elmavor target links.
add_library(elmavor_options INTERFACE)
add_library(elmavor::options ALIAS elmavor_options)

target_compile_options(elmavor_options INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor>)

if(ELMAVOR_SANITIZE)
  target_compile_options(elmavor_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(elmavor_options INTERFACE -fsanitize=address,undefined)
endif()

if(ELMAVOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ELMAVOR_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  # Libraries get coverage instrumentation; each fuzz target adds the libFuzzer main.
  target_compile_options(elmavor_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(elmavor_options INTERFACE -fsanitize=address,undefined)
endif()
