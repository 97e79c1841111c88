include(CMakePackageConfigHelpers)

# Public headers keep their include paths. Installed is what a host or a connector author
# includes; the library's own helpers stay behind (scripts/test checks that every installed
# header compiles on its own from the prefix).
set(TESSARK_INTERNAL_HEADERS
  printer_text.h   # models/database/sql/printers: the printers' text helpers
  json_builder.h)  # platform/json_spirit: the chunked parser behind the readers
set(internal_patterns)
foreach(h ${TESSARK_INTERNAL_HEADERS})
  list(APPEND internal_patterns PATTERN ${h} EXCLUDE)
endforeach()
foreach(dir platform/zudedoder platform/json_spirit platform/vevaded plinth models/database)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir}
          FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp" PATTERN "*.inl" ${internal_patterns})
endforeach()

install(TARGETS zudedoder json_spirit vevaded database
        EXPORT TessarkDatabaseTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT TessarkDatabaseTargets
        NAMESPACE Tessark::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TessarkDatabase)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TessarkDatabaseConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TessarkDatabaseConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TessarkDatabase)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TessarkDatabaseConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TessarkDatabaseConfig.cmake
              ${PROJECT_BINARY_DIR}/TessarkDatabaseConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TessarkDatabase)

# The pkg-config file finds its prefix from where it lies, so an installed tree can be moved.
file(RELATIVE_PATH TESSARK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tessark-database.pc.in
               ${PROJECT_BINARY_DIR}/tessark-database.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessark-database.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
