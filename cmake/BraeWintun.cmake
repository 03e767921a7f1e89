# Wintun, the driver library of the TUN adapter on Windows, is loaded at run time from the
# program's folder. scripts/windows-deps.sh wintun fetches the signed DLL; without it the
# program runs with the system proxy only.
set(BRAE_WINTUN_DIR "" CACHE PATH
    "The prefix that `scripts/windows-deps.sh wintun` prints (bin/wintun.dll); empty: no TUN mode")

# brae_ship_wintun(<target>): wintun.dll beside the target's executable after every build, or
# no wintun.dll there at all.
function(brae_ship_wintun target)
  if(NOT WIN32)
    return()
  endif()
  set(dll "${BRAE_WINTUN_DIR}/bin/wintun.dll")
  if(BRAE_WINTUN_DIR AND EXISTS "${dll}")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${dll}" "$<TARGET_FILE_DIR:${target}>/wintun.dll"
      VERBATIM)
  else()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E rm -f "$<TARGET_FILE_DIR:${target}>/wintun.dll"
      VERBATIM)
  endif()
endfunction()
