# Adding a connector to the build, and declaring which programs load it.
#
#   tessark_add_connector(<name> SOURCES <file>... [LIBRARIES <lib>...])
#
# builds the plug-in library database_<name> (libdatabase_<name>.so) that a connector record
# names in its "dll" field. The plug-in is loaded by name at run time and never linked to, so:
#   - only its factory is exported (hidden visibility for everything else keeps its internal
#     calls direct and its symbols out of the host's way);
#   - it states its own unload policy (cmake/connector_unload_policy.cpp), so that the last release
#     of the plug-in unloads it and a service started again loads the file anew;
#   - it lands in the build's lib folder, where ACE_DLL finds it exactly as in an installed prefix;
#   - it is installed into the prefix's lib folder.
# LIBRARIES are linked privately (the client library of the back end); the library itself
# ("database") always is.
#
#   tessark_loads_connectors(<target> <name>...)
#
# says that <target> (a test or benchmark program) loads these connectors at run time, so that
# building <target> builds them first. Tests and benchmarks declare this themselves: the connector
# folders are read before them, and a connector that is not part of the build is an error here
# rather than a failed load at run time.

set(TESSARK_CONNECTOR_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Makes a plug-in library unloadable when its last user lets it go: it states its own unload
# policy (connector_unload_policy.cpp), and GCC is kept from marking the inline statics of
# standard headers (std::to_chars' digit table, say) as unique symbols, which make the dynamic
# loader keep a library mapped for good whatever dlclose is asked.
function(tessark_unloadable_plugin target)
  target_sources(${target} PRIVATE ${TESSARK_CONNECTOR_CMAKE_DIR}/connector_unload_policy.cpp)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()

function(tessark_add_connector name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBRARIES")
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "tessark_add_connector(${name}): no SOURCES")
  endif()
  set(target database_${name})
  add_library(${target} SHARED ${ARG_SOURCES})
  tessark_target_defaults(${target})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  tessark_unloadable_plugin(${target})
  target_link_libraries(${target} PRIVATE database ${ARG_LIBRARIES})
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set_property(GLOBAL APPEND PROPERTY TESSARK_CONNECTORS ${name})
endfunction()

# True in <out> when connector <name> is part of this build.
function(tessark_connector_built name out)
  get_property(built GLOBAL PROPERTY TESSARK_CONNECTORS)
  if(name IN_LIST built)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(tessark_loads_connectors target)
  foreach(name ${ARGN})
    tessark_connector_built(${name} built)
    if(NOT built)
      message(FATAL_ERROR "${target} loads the '${name}' connector, which is not part of this build")
    endif()
    add_dependencies(${target} database_${name})
  endforeach()
endfunction()
