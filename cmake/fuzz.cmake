# KIV_FUZZ: the libFuzzer targets. Every tests/**/fuzz/<name>_fuzz.cpp becomes the executable
# <name>_fuzz under fuzz/ in the build folder; its seed corpus lies beside the source in
# corpus/<name>/ and an optional dictionary in <name>.dict. The whole tree is compiled with
# coverage feedback, AddressSanitizer and UndefinedBehaviorSanitizer, so a fault found in a
# parser is reported where it happens. scripts/fuzz configures, builds and runs them.
#
# Included from the top-level CMakeLists.txt before the modules (for the compile flags);
# kiv_add_fuzz_targets() is called after them.

option(KIV_FUZZ "Build the libFuzzer targets of tests/**/fuzz (clang only)" OFF)

if(KIV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIV_FUZZ needs clang (libFuzzer): configure with "
                        "-DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19")
  endif()
  if(KIV_SANITIZE OR KIV_TSAN)
    message(FATAL_ERROR "KIV_FUZZ brings its own sanitizers: build it without KIV_SANITIZE, KIV_TSAN")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KIV_SANITIZED)
endif()

function(kiv_add_fuzz_targets)
  if(NOT KIV_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_fuzz.cpp)
  list(FILTER sources INCLUDE REGEX "/fuzz/[^/]+_fuzz\\.cpp$")
  list(SORT sources)
  set(libs)
  foreach(lib kiv_syslog kiv_php kiv_capture kiv_follow kiv_replay kiv_formats kiv_config kiv_data kiv_ip kiv_ajp13
              kiv_base)
    if(TARGET ${lib})
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(targets)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    if(TARGET ${name})
      message(FATAL_ERROR "two fuzz targets are named ${name}: ${src}")
    endif()
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${libs} PkgConfig::RE2)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    list(APPEND targets ${name})
  endforeach()
  add_custom_target(fuzz DEPENDS ${targets})
endfunction()
