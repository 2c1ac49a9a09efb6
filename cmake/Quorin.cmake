# Build helpers shared by every folder.

function(quorin_sanitizer_flags)
  if(QUORIN_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "QUORIN_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    # The ignore list exempts one check in one RapidJSON header; it says why.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/rapidjson-ubsan.ignore
                        -fno-omit-frame-pointer ${QUORIN_DEBUG_INFO})
    add_link_options(-fsanitize=address,undefined)
  elseif(QUORIN_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer ${QUORIN_DEBUG_INFO})
    add_link_options(-fsanitize=address,undefined)
  elseif(QUORIN_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer ${QUORIN_DEBUG_INFO})
    add_link_options(-fsanitize=thread)
  elseif(NOT QUORIN_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QUORIN_SANITIZE must be '', address or thread")
  endif()
endfunction()

# Warnings are errors on our own code only.
function(quorin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC's flow analysis gives false positives under the sanitizers' instrumentation.
  if(QUORIN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  # GCC 12 at -O3 misreads std::string's inlined copies as overlapping (fixed in 13).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# True when this configuration builds ordinary (non-TSan, non-fuzz) tests.
function(quorin_builds_plain_tests out)
  if(QUORIN_FUZZ OR QUORIN_SANITIZE STREQUAL "thread")
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# quorin_add_gtest(NAME n SOURCES ... [LIBS ...] [TSAN] [LABELS ...])
# One GoogleTest binary per folder. TSAN also builds and runs it in the
# thread-sanitizer configuration (label "tsan").
function(quorin_add_gtest)
  cmake_parse_arguments(T "TSAN" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(QUORIN_FUZZ)
    return()
  endif()
  set(labels unit ${T_LABELS})
  if(QUORIN_SANITIZE STREQUAL "thread")
    if(NOT T_TSAN)
      return()
    endif()
    set(labels tsan)
    set_property(GLOBAL APPEND PROPERTY QUORIN_TSAN_TARGETS ${T_NAME})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  quorin_warnings(${T_NAME})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# quorin_add_fuzzer(NAME n SOURCES ... [LIBS ...] [SECONDS s] [CORPUS dir])
# Only in the QUORIN_FUZZ configuration; runs for a bounded time under CTest.
function(quorin_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT QUORIN_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 60)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  quorin_warnings(${F_NAME})
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-corpus")
  set(args -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${args} ${work} ${F_CORPUS})
  # Undefined behaviour stops a run like a crash does, so it fails the fuzz stage.
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600
    ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
  set_property(GLOBAL APPEND PROPERTY QUORIN_FUZZ_TARGETS ${F_NAME})
endfunction()

# Aggregate targets so scripts/test builds only what a configuration runs.
function(quorin_finish)
  get_property(tsan GLOBAL PROPERTY QUORIN_TSAN_TARGETS)
  get_property(fuzz GLOBAL PROPERTY QUORIN_FUZZ_TARGETS)
  add_custom_target(tsan_tests)
  add_custom_target(fuzz_tests)
  if(tsan)
    add_dependencies(tsan_tests ${tsan})
  endif()
  if(fuzz)
    add_dependencies(fuzz_tests ${fuzz})
  endif()
endfunction()
