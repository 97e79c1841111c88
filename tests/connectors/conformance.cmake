# tessark_conformance_suite(<program> <cases source>): one conformance suite of this folder (see
# tests/connectors/conformance.h). Every <connector>_context.cpp or
# <connector>_<setting>_context.cpp of the folder is linked in when connector <connector> is part
# of the build, and the program loads those connectors; a context whose first word names no
# folder of connectors/ (a test plug-in's) is always linked in. Adding a back end's context is
# adding its file.
function(tessark_conformance_suite program cases)
  file(GLOB contexts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_context.cpp)
  list(SORT contexts)
  set(sources ${cases})
  set(connectors)
  foreach(src ${contexts})
    get_filename_component(file ${src} NAME_WE)
    string(REGEX REPLACE "_.*$" "" connector ${file})
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/connectors/${connector})
      tessark_connector_built(${connector} built)
      if(built)
        list(APPEND sources ${src})
        list(APPEND connectors ${connector})
      endif()
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  tessark_add_test(${program} ${sources})
  list(REMOVE_DUPLICATES connectors)
  if(connectors)
    tessark_loads_connectors(${program} ${connectors})
  endif()
endfunction()
