# Export lists. A .def names each __stdcall function as Name@N, the decorated
# name that a 32-bit object file holds; the 32-bit link exports it undecorated
# with --kill-at. x64 has one calling convention and no decoration: its link
# and its import library take the same list with the @N taken off, written
# here from the one list rather than kept by hand beside it.

# Writes the list in `def` with plain names to `out` (only when it changed, so
# that a configure run relinks nothing).
function(tandrelo_plain_def def out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
  file(READ ${def} _text)
  string(REGEX REPLACE "@[0-9]+" "" _text "${_text}")
  file(CONFIGURE OUTPUT ${out} CONTENT "${_text}" @ONLY)
endfunction()

# Gives the DLL target the exports of `def`, undecorated, on either architecture.
function(tandrelo_exports target def)
  if(TANDRELO_ARCH STREQUAL "x86")
    target_sources(${target} PRIVATE ${def})
    target_link_options(${target} PRIVATE -Wl,--kill-at)
  else()
    get_filename_component(_name ${def} NAME)
    set(_plain ${CMAKE_CURRENT_BINARY_DIR}/plain-def/${_name})
    tandrelo_plain_def(${def} ${_plain})
    target_sources(${target} PRIVATE ${_plain})
  endif()
endfunction()
