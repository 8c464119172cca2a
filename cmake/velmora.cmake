# Shared build settings: dependencies, warnings, sanitizers, and the helpers every
# folder uses to declare its library, program and test.

find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS locale thread system json)
# The test programs need GoogleTest, which only the tests install (scripts/install-deps
# test): they are built when it is found, or always with VELMORA_TESTS=ON (scripts/test),
# which then requires it.
find_package(GTest QUIET)
option(VELMORA_TESTS "Build the test programs (GoogleTest)" ${GTest_FOUND})
if(VELMORA_TESTS)
  find_package(GTest REQUIRED)
endif()

find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIBRARY mbedtls REQUIRED)
find_library(MBEDX509_LIBRARY mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
# The server shares one TLS configuration, its DRBG and its session cache across
# worker threads: that is safe only with mbed TLS's threading layer (pthread) and
# needs its session cache. A build of mbed TLS without them is refused here.
include(CheckSymbolExists)
set(CMAKE_REQUIRED_INCLUDES ${MBEDTLS_INCLUDE_DIR})
foreach(option MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD MBEDTLS_SSL_CACHE_C)
  check_symbol_exists(${option} "mbedtls/config.h" VELMORA_HAVE_${option})
  if(NOT VELMORA_HAVE_${option})
    message(FATAL_ERROR "mbed TLS at ${MBEDTLS_INCLUDE_DIR} is built without ${option}")
  endif()
endforeach()
unset(CMAKE_REQUIRED_INCLUDES)

add_library(velmora_mbedtls INTERFACE)
target_include_directories(velmora_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(velmora_mbedtls INTERFACE ${MBEDTLS_LIBRARY} ${MBEDX509_LIBRARY} ${MBEDCRYPTO_LIBRARY})

if(VELMORA_FUZZ)
  # Every library is instrumented for coverage and checked; only the fuzz targets link
  # libFuzzer's main (fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every target is hardened as Debian builds its packages: the programs and modules
# hold PINs and private keys. _FORTIFY_SOURCE works only when optimising, and not in
# the sanitizer builds, whose checks of the same calls the fortified ones would bypass.
add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection)
add_link_options(-Wl,-z,relro,-z,now)
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR VELMORA_SANITIZE OR VELMORA_FUZZ)
  set(VELMORA_FORTIFY OFF)
else()
  set(VELMORA_FORTIFY ON)
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()

# Warnings are errors in our own code. clang's -Wconversion also takes in the sign
# conversions, which gcc keeps apart for C++: both compilers check the same here.
function(velmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor
                         -Wcast-qual -Wold-style-cast -Wconversion
                         $<$<CXX_COMPILER_ID:GNU>:-Wlogical-op>
                         $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion>)
endfunction()

# velmora_library(name SOURCES ... [DEPS ...]) : a static library of our own code.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  velmora_warnings(${name})
endfunction()

# velmora_test(name SOURCES ... [DEPS ...]) : one GoogleTest program, registered with CTest.
function(velmora_test name)
  if(NOT VELMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  velmora_warnings(${name})
  # CTest lists the tests by running the program after the build; on a loaded machine
  # that takes longer than the default five seconds.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# velmora_folder(name [DEPS ...] [TEST_DEPS ...]) : the folder's *.cpp (without the
# *_test.cpp and *_main.cpp) make library `name`; the *_test.cpp make `name_test`.
# Several steps add sources to the same folder, so the list is taken from the folder
# itself. A folder may name a target of a folder added after it (which folders it may
# name at all is LAYERS', checked by scripts/check-layers); a dependency on one of our
# targets is checked once every folder is read (velmora_check_dependencies), so that a
# misspelt name is a configure error rather than a link flag.
function(velmora_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_main\\.cpp$")
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  _velmora_note_dependencies(${name} ${ARG_DEPS})
  if(lib_sources)
    velmora_library(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  # Without the tests their dependencies are no targets either: name them only when
  # the test program is made.
  if(test_sources AND VELMORA_TESTS)
    _velmora_note_dependencies(${name}_test ${ARG_TEST_DEPS})
    velmora_test(${name}_test SOURCES ${test_sources} DEPS ${name} velmora_testsupport
                 ${ARG_TEST_DEPS})
  endif()
endfunction()

# Notes which of our own targets `user` depends on, for velmora_check_dependencies;
# imported targets (A::B) and system libraries (dl) are left to CMake.
function(_velmora_note_dependencies user)
  foreach(dep ${ARGN})
    if(dep MATCHES "^velmora_" AND NOT dep MATCHES "::")
      set_property(GLOBAL APPEND PROPERTY VELMORA_NAMED_DEPENDENCIES "${user}:${dep}")
    endif()
  endforeach()
endfunction()

# Called once all folders are added: a dependency that names no target is a
# misspelling, and fails the configure step.
function(velmora_check_dependencies)
  get_property(named GLOBAL PROPERTY VELMORA_NAMED_DEPENDENCIES)
  foreach(pair ${named})
    string(REPLACE ":" ";" parts "${pair}")
    list(GET parts 0 user)
    list(GET parts 1 dep)
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "${user} depends on ${dep}, which is no target of this tree")
    endif()
  endforeach()
endfunction()
