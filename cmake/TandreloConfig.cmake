# find_package(Tandrelo): the imported target Tandrelo::Tandrelo carries the
# header directory and the import library of the architecture being built
# (CMAKE_SIZEOF_VOID_P: 4 for x86, 8 for x64); its IMPORTED_LOCATION is that
# architecture's DLL, which goes beside the application:
#   add_custom_command(TARGET app POST_BUILD COMMAND ${CMAKE_COMMAND} -E copy_if_different
#                      $<TARGET_FILE:Tandrelo::Tandrelo> $<TARGET_FILE_DIR:app>)
get_filename_component(_tandrelo_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

macro(_tandrelo_not_found)
  set(Tandrelo_FOUND FALSE)
  string(CONCAT Tandrelo_NOT_FOUND_MESSAGE ${ARGN})
  unset(_tandrelo_prefix)
  unset(_tandrelo_arch)
  unset(_tandrelo_implib)
  return()
endmacro()

if(NOT WIN32)
  _tandrelo_not_found("Tandrelo is a Windows DLL; this build targets ${CMAKE_SYSTEM_NAME}.")
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_tandrelo_arch x64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(_tandrelo_arch x86)
else()
  _tandrelo_not_found("Tandrelo needs a C or C++ compiler enabled (CMAKE_SIZEOF_VOID_P is not set).")
endif()

# The two import libraries hold the same; MSVC looks for the .lib name.
if(MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
  set(_tandrelo_implib "${_tandrelo_prefix}/lib/${_tandrelo_arch}/Tandrelo.lib")
else()
  set(_tandrelo_implib "${_tandrelo_prefix}/lib/${_tandrelo_arch}/libTandrelo.dll.a")
endif()
if(NOT EXISTS "${_tandrelo_prefix}/bin/${_tandrelo_arch}/Tandrelo.dll")
  _tandrelo_not_found("This SDK holds no ${_tandrelo_arch} build: there is no "
                      "${_tandrelo_prefix}/bin/${_tandrelo_arch}/Tandrelo.dll.")
endif()
if(NOT EXISTS "${_tandrelo_implib}")
  _tandrelo_not_found("This SDK lacks its import library ${_tandrelo_implib}.")
endif()

if(NOT TARGET Tandrelo::Tandrelo)
  add_library(Tandrelo::Tandrelo SHARED IMPORTED)
  set_target_properties(Tandrelo::Tandrelo PROPERTIES
    IMPORTED_LOCATION "${_tandrelo_prefix}/bin/${_tandrelo_arch}/Tandrelo.dll"
    IMPORTED_IMPLIB "${_tandrelo_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_tandrelo_prefix}/include")
endif()

set(Tandrelo_ARCH ${_tandrelo_arch})
set(Tandrelo_INCLUDE_DIRS "${_tandrelo_prefix}/include")
set(Tandrelo_LIBRARIES Tandrelo::Tandrelo)
# The command-line tool and the stub device program, for tests of applications.
set(Tandrelo_CLI "${_tandrelo_prefix}/bin/${_tandrelo_arch}/tandrelo.exe")
set(Tandrelo_STUB "${_tandrelo_prefix}/bin/${_tandrelo_arch}/tandrelo-stub.exe")
unset(_tandrelo_prefix)
unset(_tandrelo_arch)
unset(_tandrelo_implib)
