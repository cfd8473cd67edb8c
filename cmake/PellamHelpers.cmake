# Adds every direct sub-folder of DIR that has a CMakeLists.txt, in name order.
function(pellam_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# pellam_harden(): the hardening of Debian's packages (dpkg-buildflags with
# hardening=+all) for everything the current folder and those below build:
# fortified C library calls, a strong stack protector, relocations read-only
# and bound at start, position-independent executables.
macro(pellam_harden)
  add_compile_definitions($<$<COMPILE_LANGUAGE:C,CXX>:_FORTIFY_SOURCE=2>)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
endmacro()

# pellam_embed(<target> SYMBOL <name> FILE <path>)
# Links the bytes of FILE into <target> through an assembler .incbin, so large
# data never becomes a C++ array literal. Declares in "<name>.hpp" (on the
# target's include path):
#   std::span<const unsigned char> <name>();
# The data is followed by one NUL byte that the span does not include.
function(pellam_embed target)
  cmake_parse_arguments(E "" "SYMBOL;FILE" "" ${ARGN})
  if(NOT E_SYMBOL OR NOT E_FILE)
    message(FATAL_ERROR "pellam_embed needs SYMBOL and FILE")
  endif()
  get_filename_component(file_abs ${E_FILE} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_SYMBOL})
  file(MAKE_DIRECTORY ${out})
  # file(CONFIGURE) rewrites an output only when its text changes, so a
  # re-run of cmake leaves the sources (and what depends on them) untouched.
  file(CONFIGURE OUTPUT ${out}/${E_SYMBOL}.S @ONLY CONTENT
"    .section .rodata.${E_SYMBOL},\"a\",@progbits
    .balign 16
    .global pellam_embed_${E_SYMBOL}_begin
pellam_embed_${E_SYMBOL}_begin:
    .incbin \"${file_abs}\"
    .global pellam_embed_${E_SYMBOL}_end
pellam_embed_${E_SYMBOL}_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  file(CONFIGURE OUTPUT ${out}/${E_SYMBOL}.hpp @ONLY CONTENT
"#pragma once
#include <span>
extern \"C\" const unsigned char pellam_embed_${E_SYMBOL}_begin[];
extern \"C\" const unsigned char pellam_embed_${E_SYMBOL}_end[];
inline std::span<const unsigned char> ${E_SYMBOL}() {
  return {pellam_embed_${E_SYMBOL}_begin, pellam_embed_${E_SYMBOL}_end};
}
")
  set_source_files_properties(${out}/${E_SYMBOL}.S PROPERTIES OBJECT_DEPENDS ${file_abs})
  target_sources(${target} PRIVATE ${out}/${E_SYMBOL}.S)
  target_include_directories(${target} PUBLIC ${out})
endfunction()

# pellam_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest binary; every TEST becomes one ctest test. Binaries
# labelled "threads" are also built by the target pellam_thread_tests.
function(pellam_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if("threads" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY PELLAM_THREAD_TESTS ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE PELLAM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PELLAM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Generous: a bound here only ends a hung test, and a loaded machine with
  # sanitizers runs the slow ones at a good part of the old 120 s.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # The labels go on in a file ctest reads after the discovered tests: a
  # list of them does not come through gtest_discover_tests's PROPERTIES.
  if(T_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(CONFIGURE OUTPUT ${labels_file} @ONLY CONTENT [=[
if(DEFINED @name@_TESTS)
  set_tests_properties(${@name@_TESTS} PROPERTIES LABELS "@T_LABELS@")
endif()
]=])
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# pellam_make_test_pki(<dir>): the test build's throw-away PKI, made once at
# configure time (the script leaves complete output alone).
function(pellam_make_test_pki dir)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/grpc/tests/pki/make-pki.sh ${dir}
    RESULT_VARIABLE pki_rc)
  if(NOT pki_rc EQUAL 0)
    message(FATAL_ERROR "making the test PKI failed (${pki_rc})")
  endif()
endfunction()
