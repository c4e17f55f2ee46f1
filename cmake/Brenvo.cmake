# Helpers shared by every folder.
#
# Each subsystem folder is one library. Its headers are reachable as
# "<folder>/x.h" only by targets that link it: the include root of a library is
# a per-library directory in the build tree holding one link back to the
# folder, so including a header of a module you do not depend on fails to
# compile instead of quietly working.

set(BRENVO_WARNINGS
    -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual
    -Wcast-align -Wimplicit-fallthrough -Wmissing-declarations
    # Designated initialisers leave out fields on purpose.
    -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND BRENVO_WARNINGS -Wshadow-uncaptured-local)
else()
  list(APPEND BRENVO_WARNINGS -Wshadow=local)
endif()
if(BRENVO_WERROR)
  list(APPEND BRENVO_WARNINGS -Werror)
endif()

if(BRENVO_SANITIZE)
  add_compile_options(-fsanitize=${BRENVO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${BRENVO_SANITIZE})
endif()

# The fuzzing build (BRENVO_FUZZ): clang with libFuzzer's coverage hooks and
# AddressSanitizer + UndefinedBehaviorSanitizer in every object, so the code a
# fuzzer reaches through our libraries is instrumented too.
if(BRENVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRENVO_FUZZ needs clang (scripts/fuzz.sh sets it up)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers std::expected only to a compiler that announces C++20
  # concepts in full (202002). Clang 16 implements what <expected> needs
  # (conditionally trivial special members) but still announces 201907.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

function(brenvo_include_root target name dir)
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${name})
    file(CREATE_LINK ${dir} ${root}/${name} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# brenvo_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(brenvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRENVO_WARNINGS})
  brenvo_include_root(${name} ${name} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# brenvo_test(NAME SOURCES ... DEPS ... [LABELS ...] [ENVIRONMENT VAR=value ...])
# Tests live beside the code they test and run under ctest through GoogleTest.
function(brenvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRENVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Only the properties given: an empty value would drop out of the list and
  # pair the next property's name with the wrong value.
  set(props)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(props)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Under ThreadSanitizer every program gets the suppressions for the
# uninstrumented libraries (tsan_suppressions.cc): the tests and the programs
# they start alike. Made once every folder is read, so no folder has to ask.
function(brenvo_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    brenvo_executables(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
function(brenvo_sanitizer_suppressions file)
  brenvo_executables(${CMAKE_SOURCE_DIR} programs)
  foreach(t IN LISTS programs)
    target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/${file})
  endforeach()
endfunction()
if(BRENVO_SANITIZE MATCHES thread)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brenvo_sanitizer_suppressions
                 tsan_suppressions.cc)
endif()
# The same for LeakSanitizer (lsan_suppressions.cc): the tests and the
# programs they start (the service, the test hosts) exit with OpenSSL's
# per-thread state still held.
if(BRENVO_SANITIZE MATCHES address)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brenvo_sanitizer_suppressions
                 lsan_suppressions.cc)
endif()

# brenvo_fuzzer(NAME SOURCES ... DEPS ...)
# A libFuzzer target beside the code it feeds; built only with BRENVO_FUZZ,
# run by scripts/fuzz.sh with its seeds from fuzz/corpus/NAME and, when there
# is one, the dictionary fuzz/dict/NAME.dict.
function(brenvo_fuzzer name)
  if(NOT BRENVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${BRENVO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY BRENVO_FUZZERS ${name})
endfunction()

function(brenvo_fuzzers_target)
  get_property(fuzzers GLOBAL PROPERTY BRENVO_FUZZERS)
  if(fuzzers)
    add_custom_target(fuzzers DEPENDS ${fuzzers})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL brenvo_fuzzers_target)
