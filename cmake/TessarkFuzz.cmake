# Fuzzing build (TESSARK_FUZZ): the libraries get coverage instrumentation for libFuzzer and the
# harnesses under tests/fuzz/ are built. libFuzzer comes with clang only.
#
# The harnesses need AddressSanitizer and UndefinedBehaviorSanitizer in every part of the
# process. When the sanitizer build is configured (TESSARK_SANITIZE_ADDRESS) its flags serve both
# the test suite and the harnesses, so one build does both; otherwise they are set here.
option(TESSARK_FUZZ "Build the libFuzzer harnesses (tests/fuzz/, clang only)" OFF)
if(TESSARK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TESSARK_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
  endif()
  if(TESSARK_SANITIZE_THREAD)
    message(FATAL_ERROR "TESSARK_FUZZ and TESSARK_SANITIZE_THREAD exclude each other")
  endif()
  if(NOT TESSARK_SANITIZE_ADDRESS)
    set(TESSARK_FUZZ_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
    add_compile_options(${TESSARK_FUZZ_SANITIZE_FLAGS} -g)
    add_link_options(${TESSARK_FUZZ_SANITIZE_FLAGS})
  endif()
  if(NOT TESSARK_BUILD_TESTS)
    message(FATAL_ERROR "TESSARK_FUZZ needs TESSARK_BUILD_TESTS: the harnesses live in tests/fuzz/")
  endif()
endif()
