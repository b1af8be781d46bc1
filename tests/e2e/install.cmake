# `cmake --install` into a scratch prefix: every file in its place, and the installed programs start.
add_test(NAME e2e_install
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${CMAKE_BINARY_DIR}/install-check
          -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/install_check.cmake)
set_tests_properties(e2e_install PROPERTIES LABELS e2e TIMEOUT 120)
