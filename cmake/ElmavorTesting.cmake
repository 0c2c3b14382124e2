include(GoogleTest)

# elmavor_add_test(<name> SOURCES <files...> LIBS <targets...> [GUI])
# One GoogleTest executable per unit. Every test runs with a fixed locale; GUI tests also get
# the offscreen Qt platform so they need no display.
function(elmavor_add_test name)
  cmake_parse_arguments(ARG "GUI" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE elmavor::options elmavor::test_support ${ARG_LIBS})
  set(env "LC_ALL=C.UTF-8" "LANG=C.UTF-8" "TZ=UTC")
  if(ARG_GUI)
    target_link_libraries(${name} PRIVATE elmavor::qt_test_main)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  # gtest_discover_tests flattens lists, so the separators are escaped.
  string(REPLACE ";" "\\;" env "${env}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# elmavor_add_fuzzer(<name> SOURCES <files...> LIBS <targets...> [SECONDS <n>])
# A libFuzzer target, and a test that runs it for a short fixed budget from its seed corpus.
function(elmavor_add_fuzzer name)
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE elmavor::options ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
  set(seeds "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      sh -c "mkdir -p '${corpus}' && exec \"$0\" -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${corpus}' $(test -d '${seeds}' && echo '${seeds}')"
      $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_SECONDS}0 LABELS fuzz)
endfunction()
