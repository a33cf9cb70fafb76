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

# The import library, written again after each link by llvm-dlltool from
# `def`: the linker's own carries the build folder's path in its member names,
# and on x86 lacks the decorated names (--kill-at strips them) and the SEH
# marker that lld-link's default /safeseh asks of every object. llvm-dlltool
# writes short import members named after the DLL alone, which MinGW's ld and
# MSVC's link (lld-link) both take, so one file serves as libTandrelo.dll.a
# and, copied, as Tandrelo.lib beside it. On x86 it maps each _Name@N to the
# plain export (-k).
find_program(TANDRELO_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(NOT TANDRELO_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool is missing: make deps installs it (Debian's llvm package)")
endif()
function(tandrelo_import_libraries target def)
  if(TANDRELO_ARCH STREQUAL "x86")
    set(_options -m i386 -k -d ${def})
  else()
    get_filename_component(_name ${def} NAME)
    set(_options -m i386:x86-64 -d ${CMAKE_CURRENT_BINARY_DIR}/plain-def/${_name})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${TANDRELO_LLVM_DLLTOOL} ${_options} -D $<TARGET_FILE_NAME:${target}>
            -l $<TARGET_LINKER_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:${target}>
            $<TARGET_LINKER_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.lib
    VERBATIM)
endfunction()
