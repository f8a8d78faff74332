# Compile options for every target of ours: warnings on (as errors when asked for), and
# sanitizers when asked for.
set(KORVO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 at -O3 reports overlapping copies inside libstdc++'s own string concatenation
  # ("accessing 9223372036854775810 or more bytes"), a known false alarm of that release.
  list(APPEND KORVO_WARNINGS -Wno-restrict)
endif()
if(KORVO_WERROR)
  list(APPEND KORVO_WARNINGS -Werror)
endif()
string(TOUPPER "${CMAKE_BUILD_TYPE}" korvo_build_type)
string(JOIN " " korvo_compile_text ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${korvo_build_type}} ${KORVO_WARNINGS})
message(STATUS "korvo: ${CMAKE_BUILD_TYPE} build; our code compiles with: ${korvo_compile_text}")
if(KORVO_SANITIZE)
  add_compile_options(-fsanitize=${KORVO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KORVO_SANITIZE})
  # Undefined behaviour stops the program at the first finding, so a test cannot pass over it.
  if(KORVO_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
    # pybind11's call dispatcher lets a thread's forced unwind through with a handler whose
    # reference is bound to a null pointer, as the C++ runtime intends (platform/forced_unwind.hpp).
    # Code built with its headers may recover from that one check, so that scripts/ubsan.supp can
    # name the dispatcher; every other finding there still stops the program (halt_on_error).
    target_compile_options(pybind11::headers INTERFACE -fsanitize-recover=null)
  endif()
  # GCC's flow analysis is confused by the sanitizers' instrumentation and reports uninitialized
  # values in the standard library's own code (std::regex) that the plain build does not.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
# The fuzzer is guided by the coverage of every library it reaches, not only of the harness.
if(KORVO_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORVO_BUILD_FUZZ needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++-19")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# korvo_library(<name> [DEPS <target>...])
# One static library per folder under src/: every .cpp below the folder is a source, so adding a
# file needs no edit here. Headers are included from src/ ("platform/log.hpp").
function(korvo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_compile_options(${name} PRIVATE ${KORVO_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(korvo::${name} ALIAS ${name})
endfunction()

# korvo_link(<target> <dep>...): links after the fact, with the keyword the target's kind needs.
function(korvo_link target)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE ${ARGN})
  else()
    target_link_libraries(${target} PUBLIC ${ARGN})
  endif()
endfunction()
