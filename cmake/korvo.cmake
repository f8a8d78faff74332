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
