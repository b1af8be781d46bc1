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
  bin/dalvira-enable-service
  ${LIBDIR}/libdalvira_core.so
  ${LIBDIR}/libdalvira_app.so
  ${LIBDIR}/libdalvira_platform.so
  ${LIBDIR}/libdalvira_view.so
  ${LIBDIR}/libdalvira_window.so
  ${LIBDIR}/libdalvira_audio_mpv.so
  ${LIBDIR}/libdalvira_url_opener.so
  ${LIBDIR}/libdalvira_cloud_firebase.so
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
# The player reports readiness and watchdog pings; a copy refused because another one plays (status 3) or built
# for a hosted backend it cannot run (status 6) is not restarted, anything else is.
foreach(setting IN ITEMS "Type=notify" "NotifyAccess=main" "Restart=always" "RestartPreventExitStatus=3 6")
  string(REGEX MATCH "\n${setting}\n" found "${unit}")
  if(NOT found)
    message(FATAL_ERROR "the unit lacks ${setting}:\n${unit}")
  endif()
endforeach()
string(REGEX MATCH "\nWatchdogSec=[1-9][0-9]*\n" found "${unit}")
if(NOT found)
  message(FATAL_ERROR "the unit has no watchdog:\n${unit}")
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
# gRPC, protobuf and abseil come only with the hosted backend's library, which the programs open, never link.
foreach(program IN ITEMS Dalvira dalvira-cloud)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ldd ${PREFIX}/bin/${program}
                  OUTPUT_VARIABLE linked)
  string(REGEX MATCH "(libdalvira_cloud_firebase|libgrpc|libprotobuf|libabsl)[^\n]*" hosted "${linked}")
  if(hosted)
    message(FATAL_ERROR "installed ${program} links ${hosted}")
  endif()
endforeach()
# A command line it refuses: it starts, says why, and ends with 2 (no display needed).
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${PREFIX}/bin/Dalvira --code X
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "installed Dalvira did not refuse its command line (${rc}): ${err}")
endif()
# --help and --version answer without a display and without touching the preferences.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${PREFIX}/bin/Dalvira --version
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^Dalvira [0-9]+\\.[0-9]+\\.[0-9]+\nbackend: local /")
  message(FATAL_ERROR "installed Dalvira --version (${rc}): ${out}${err}")
endif()

# dalvira-enable-service, run against stand-ins of systemctl and loginctl that record how they were called.
set(stubs ${PREFIX}-stubs)
file(REMOVE_RECURSE ${stubs})
file(MAKE_DIRECTORY ${stubs})
file(WRITE ${stubs}/systemctl [=[#!/bin/sh
echo "systemctl $*" >>"$STUB_LOG"
case "$*" in *is-active*) exit "${STUB_ACTIVE_STATUS:-3}" ;; esac
exit 0
]=])
file(WRITE ${stubs}/loginctl [=[#!/bin/sh
echo "loginctl $*" >>"$STUB_LOG"
exit "${STUB_LINGER_STATUS:-0}"
]=])
file(CHMOD ${stubs}/systemctl ${stubs}/loginctl PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)

# Runs the installed script in a home of its own; sets rc, out, err, log and home.
function(enable_service name linger_status active_status)
  set(home ${stubs}/${name})
  file(MAKE_DIRECTORY ${home})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_CONFIG_HOME HOME=${home} STUB_LOG=${home}/calls
                          STUB_LINGER_STATUS=${linger_status} STUB_ACTIVE_STATUS=${active_status}
                          "PATH=${stubs}:$ENV{PATH}"
                          ${PREFIX}/bin/dalvira-enable-service ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(log "")
  if(EXISTS ${home}/calls)
    file(READ ${home}/calls log)
  endif()
  foreach(v rc out err log home)
    set(${v} "${${v}}" PARENT_SCOPE)
  endforeach()
endfunction()

enable_service(first 0 3 --code KADIKOY-1)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dalvira-enable-service failed (${rc}): ${out}${err}")
endif()
file(READ ${home}/.config/systemd/user/dalvira.service copied)
if(NOT copied STREQUAL unit)
  message(FATAL_ERROR "dalvira-enable-service did not install the unit in the user's unit folder")
endif()
file(READ ${home}/.config/systemd/user/dalvira.service.d/code.conf dropin)
if(NOT dropin STREQUAL "[Service]\nEnvironment=\"DALVIRA_CODE=KADIKOY-1\"\n")
  message(FATAL_ERROR "the branch code drop-in reads:\n${dropin}")
endif()
set(calls "loginctl enable-linger ${user}
systemctl --user daemon-reload
systemctl --user --quiet is-active dalvira.service
systemctl --user enable --now dalvira.service
")
if(NOT log STREQUAL calls)
  message(FATAL_ERROR "dalvira-enable-service called:\n${log}\ninstead of:\n${calls}")
endif()

# Run again while the service plays (a new version installed): the running player is restarted.
enable_service(again 0 0)
if(NOT rc EQUAL 0 OR NOT log MATCHES "enable dalvira.service\nsystemctl --user restart dalvira.service\n$")
  message(FATAL_ERROR "a playing service was not restarted (${rc}): ${out}${err}\n${log}")
endif()

# Lingering refused (no permission): the service is still set up, and the script says how to finish.
enable_service(nolinger 1 3)
string(FIND "${err}" "sudo loginctl enable-linger ${user}" at)
if(NOT rc EQUAL 1 OR at EQUAL -1 OR NOT log MATCHES "enable --now dalvira.service")
  message(FATAL_ERROR "without lingering (${rc}): ${out}${err}\n${log}")
endif()
if(EXISTS ${home}/.config/systemd/user/dalvira.service.d)
  message(FATAL_ERROR "a drop-in was written without a code")
endif()

# A code that cannot be a branch code is refused before anything changes.
enable_service(badcode 0 3 --code "KADI KOY\"")
if(NOT rc EQUAL 2 OR EXISTS ${home}/.config/systemd OR NOT log STREQUAL "")
  message(FATAL_ERROR "a bad code was not refused (${rc}): ${out}${err}\n${log}")
endif()
file(REMOVE_RECURSE ${stubs})

message(STATUS "installed and checked under ${PREFIX}")
