# `cmake --build <dir> --target docs` writes the HTML reference of the public headers to
# <dir>/docs/html. Every warning fails the build, so an undocumented slot, callback, constant or
# wrapper member cannot slip in. Without doxygen the target only says so.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(VELUNOR_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/Doxyfile.in ${VELUNOR_DOCS_DIR}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND Doxygen::doxygen ${VELUNOR_DOCS_DIR}/Doxyfile
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Writing the reference to ${VELUNOR_DOCS_DIR}/html"
    VERBATIM)
else()
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E echo "doxygen is not installed: no reference written"
    VERBATIM)
endif()
