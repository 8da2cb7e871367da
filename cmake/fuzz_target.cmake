# A libFuzzer target, built with clang (libFuzzer, ASan, UBSan) only on
# request. With the tests, its sources are also linked unoptimised and
# without the sanitizers, so a source missing from the list fails the test
# run instead of the next fuzzing session.
function(pelvarix_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPENDS;CFLAGS;LDFLAGS" ${ARGN})
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${PELVARIX_CLANGXX} -std=c++20 -g -O1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -I${PROJECT_SOURCE_DIR} ${F_CFLAGS} ${F_SOURCES} ${F_LDFLAGS} -o ${binary}
    DEPENDS ${F_SOURCES} ${F_DEPENDS}
    COMMENT "Building ${name} with clang (libFuzzer, ASan, UBSan)"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} DEPENDS ${binary})
  if(COMMAND add_test AND PELVARIX_BUILD_TESTS)
    add_test(NAME clang.${name}
      COMMAND ${PELVARIX_CLANGXX} -std=c++20 -O0 -fsanitize=fuzzer
        -I${PROJECT_SOURCE_DIR} ${F_CFLAGS} ${F_SOURCES} ${F_LDFLAGS} -o ${binary}.linked
      COMMAND_EXPAND_LISTS)
  endif()
endfunction()
