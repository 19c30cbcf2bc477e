# Common warning and floating-point flags for the project's own targets.
# -Wconversion: every narrowing or sign change of a value is written out.
set(TESSARINE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow)
set(TESSARINE_LIBRARY_WARNINGS -Wconversion)
if(TESSARINE_WERROR)
  list(APPEND TESSARINE_WARNINGS -Werror)
endif()

# Results must be bit-identical between optimised and plain builds: no FMA
# contraction, no fast-math, anywhere in the project.
set(TESSARINE_FP_FLAGS -ffp-contract=off -fno-fast-math)

function(tessarine_target_options target)
  target_compile_options(${target} PRIVATE ${TESSARINE_WARNINGS} ${TESSARINE_FP_FLAGS})
endfunction()

# The options of a library or program of the project itself (not of its tests
# and benchmarks): the common ones and -Wconversion.
function(tessarine_code_options target)
  tessarine_target_options(${target})
  target_compile_options(${target} PRIVATE ${TESSARINE_LIBRARY_WARNINGS})
endfunction()

# tessarine_library(<name> DEPENDS <targets...>)
# One static library per subsystem from every .cpp in the current folder.
function(tessarine_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    add_library(tessarine_${name} INTERFACE)
    target_include_directories(tessarine_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tessarine_${name} INTERFACE ${ARG_DEPENDS})
    return()
  endif()
  add_library(tessarine_${name} STATIC ${sources})
  target_include_directories(tessarine_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessarine_${name} PUBLIC ${ARG_DEPENDS})
  tessarine_code_options(tessarine_${name})
endfunction()
