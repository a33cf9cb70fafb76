# find_package(Tandrelo): the imported target Tandrelo::Tandrelo carries the
# header directory and the import library; its IMPORTED_LOCATION is the DLL,
# which goes beside the application:
#   add_custom_command(TARGET app POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy_if_different
#                      $<TARGET_FILE:Tandrelo::Tandrelo> $<TARGET_FILE_DIR:app>)
# TandreloConfigVersion.cmake turns 64-bit builds away: the DLL is 32-bit.
get_filename_component(_tandrelo_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT WIN32)
  set(Tandrelo_FOUND FALSE)
  set(Tandrelo_NOT_FOUND_MESSAGE "Tandrelo is a Windows DLL; this build targets ${CMAKE_SYSTEM_NAME}.")
  unset(_tandrelo_prefix)
  return()
endif()

# MSVC cannot link the MinGW import library: it uses lib/Tandrelo.lib, made
# once from lib/Tandrelo.def as doc/api.md ("Linking") shows.
if(MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
  set(_tandrelo_implib "${_tandrelo_prefix}/lib/Tandrelo.lib")
else()
  set(_tandrelo_implib "${_tandrelo_prefix}/lib/libTandrelo.dll.a")
endif()
if(NOT EXISTS "${_tandrelo_implib}")
  set(Tandrelo_FOUND FALSE)
  string(CONCAT Tandrelo_NOT_FOUND_MESSAGE
         "There is no import library ${_tandrelo_implib}. For MSVC, make it from "
         "lib/Tandrelo.def and lib/tandrelo_stubs.c as doc/api.md (\"Linking\") shows.")
  unset(_tandrelo_prefix)
  unset(_tandrelo_implib)
  return()
endif()

if(NOT TARGET Tandrelo::Tandrelo)
  add_library(Tandrelo::Tandrelo SHARED IMPORTED)
  set_target_properties(Tandrelo::Tandrelo PROPERTIES
    IMPORTED_LOCATION "${_tandrelo_prefix}/bin/Tandrelo.dll"
    IMPORTED_IMPLIB "${_tandrelo_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_tandrelo_prefix}/include")
endif()

set(Tandrelo_INCLUDE_DIRS "${_tandrelo_prefix}/include")
set(Tandrelo_LIBRARIES Tandrelo::Tandrelo)
# The command-line tool and the stub device program, for tests of applications.
set(Tandrelo_CLI "${_tandrelo_prefix}/bin/tandrelo.exe")
set(Tandrelo_STUB "${_tandrelo_prefix}/bin/tandrelo-stub.exe")
unset(_tandrelo_prefix)
unset(_tandrelo_implib)
