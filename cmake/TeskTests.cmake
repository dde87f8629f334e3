# Test registration shared by every directory.
# A test source named *_oracle_test.cpp gets the label "oracle" (needs qpdf, poppler-utils,
# mupdf-tools, pikepdf); *_gui_test.cpp gets "gui"; every other *_test.cpp gets "unit".
function(tesk_add_tests dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    if(name MATCHES "_oracle_test$")
      set(label oracle)
    elseif(name MATCHES "_gui_test$")
      set(label gui)
    else()
      set(label unit)
    endif()
    if(TESK_SANITIZE AND NOT label STREQUAL "unit")
      continue()
    endif()
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE
      TESK_SOURCE_DIR="${TESK_SOURCE_DIR}" TESK_CORPUS_DIR="${TESK_CORPUS_DIR}"
      TESK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # Listed once at build time, with room for a loaded machine: a listing that fails or times
    # out fails the build instead of leaving the binary without tests. A parameterised case is
    # named by its name generator only: the printed parameter would put memory bytes in the name.
    gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 300 NO_PRETTY_VALUES
      PROPERTIES LABELS ${label} ENVIRONMENT "TESK_BINARY_DIR=${CMAKE_BINARY_DIR}")
    # The unit binaries also run whole, as a contributor runs them by hand, so a test that
    # leaves process-wide state behind for its neighbours fails here.
    if(label STREQUAL "unit")
      add_test(NAME ${name}.whole COMMAND ${name})
      set_tests_properties(${name}.whole PROPERTIES LABELS unit ENVIRONMENT "TESK_BINARY_DIR=${CMAKE_BINARY_DIR}")
    endif()
  endforeach()
endfunction()

# A fuzz target: a libFuzzer binary when TESK_FUZZ is on (clang), and always a replay
# test that feeds every file of its corpus folder through the same entry point.
function(tesk_add_fuzz_target name src corpus)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(${name}_replay ${src} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
  set_tests_properties(${name}_replay PROPERTIES LABELS unit)
  if(TESK_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name}_fuzz ${src})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS})
  endif()
endfunction()
