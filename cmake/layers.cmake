# The library's layers. Each layer is an object library whose include paths show its own headers and those
# of the layers below it, never those above: a unit that includes upward fails to compile. nuvik_sdk
# gathers every layer's objects into the one archive, libnuvik_sdk.a.
#
#   nuvik_layer(<target> SOURCES <dir>... INCLUDE <dir>... [BELOW <layer>])
#
# SOURCES: directories (from the source root) whose .c and .cpp files, at any depth, are the layer's units,
# so that a new unit needs no build edit. INCLUDE: the directories the layer's headers are included from.
# BELOW: the layer right under it (its paths come along, and those of the layers under that one).
# Every layer also gets what nuvik_sdk's own compilation gets (its private definitions and options, and
# the packages it links), so those are still set on nuvik_sdk alone. A layer without units yet is skipped.
function(nuvik_layer name)
  cmake_parse_arguments(layer "" "BELOW" "SOURCES;INCLUDE" ${ARGN})
  set(globs "")
  foreach(dir ${layer_SOURCES})
    list(APPEND globs ${CMAKE_SOURCE_DIR}/${dir}/*.c ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  endforeach()
  file(GLOB_RECURSE units CONFIGURE_DEPENDS ${globs})
  if(NOT units)
    return()
  endif()
  add_library(${name} OBJECT ${units})
  foreach(dir ${layer_INCLUDE})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/${dir})
  endforeach()
  if(layer_BELOW)
    target_link_libraries(${name} PUBLIC ${layer_BELOW})
  endif()
  target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:nuvik_sdk,COMPILE_DEFINITIONS>)
  target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:nuvik_sdk,COMPILE_OPTIONS>)
  target_link_libraries(${name} PRIVATE $<TARGET_PROPERTY:nuvik_sdk,LINK_LIBRARIES>)
  target_sources(nuvik_sdk PRIVATE $<TARGET_OBJECTS:${name}>)
endfunction()
