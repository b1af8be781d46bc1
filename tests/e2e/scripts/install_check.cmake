# Installs the build into PREFIX and checks the result (run by CTest as e2e_install).
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()

set(expected
  bin/Dalvira
  bin/dalvira-cloud
  ${LIBDIR}/libdalvira_app.so
  ${LIBDIR}/libdalvira_platform.so
  ${LIBDIR}/systemd/user/dalvira.service
  share/applications/dalvira.desktop
  share/dalvira/macos/Info.plist
  share/dalvira/macos/Dalvira.entitlements)
foreach(f IN LISTS expected)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "missing after install: ${f}")
  endif()
endforeach()

# The unit and the desktop entry name the installed program, not the build tree.
file(READ ${PREFIX}/${LIBDIR}/systemd/user/dalvira.service unit)
file(READ ${PREFIX}/share/applications/dalvira.desktop desktop)
foreach(text IN ITEMS unit desktop)
  string(FIND "${${text}}" "${PREFIX}/bin/Dalvira" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the ${text} file does not start ${PREFIX}/bin/Dalvira")
  endif()
endforeach()
string(FIND "${unit}" "--headless --autostart" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the unit does not run the headless player")
endif()
file(READ ${PREFIX}/share/dalvira/macos/Dalvira.entitlements entitlements)
foreach(key IN ITEMS com.apple.security.app-sandbox com.apple.security.network.client keychain-access-groups)
  string(FIND "${entitlements}" "${key}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "entitlements lack ${key}")
  endif()
endforeach()

# The installed programs load the installed libraries (no build tree on the library path).
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${PREFIX}/bin/dalvira-cloud --help
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installed dalvira-cloud does not run (${rc}): ${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ldd ${PREFIX}/bin/Dalvira
                OUTPUT_VARIABLE ldd)
string(REGEX MATCH "libdalvira_app.so => [^\n]*" resolved "${ldd}")
string(FIND "${resolved}" "${PREFIX}/" at)
if(at EQUAL -1)
  message(FATAL_ERROR "installed Dalvira does not use the installed library:\n${ldd}")
endif()
# A command line it refuses: it starts, says why, and ends with 2 (no display needed).
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${PREFIX}/bin/Dalvira --code X
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "installed Dalvira did not refuse its command line (${rc}): ${err}")
endif()
message(STATUS "installed and checked under ${PREFIX}")
