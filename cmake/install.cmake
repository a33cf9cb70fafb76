# The SDK for application developers. `make install PREFIX=dir` lays it out:
#   bin/      Tandrelo.dll, tandrelo.exe, tandrelo-stub.exe
#   include/  tandrelo.h
#   lib/      libTandrelo.dll.a (MinGW-w64), Tandrelo.def and tandrelo_stubs.c
#             (to make Tandrelo.lib with MSVC), cmake/Tandrelo/ (find_package)
#   node/     tandrelo-<version>.tgz, the Node.js package (npm pack)
#   doc/      api.md and its example; stub-examples/, scripts for the stub
#             device program
#   README.md, LICENSE
# and `make dist` packs it as build/dist/Tandrelo-<version>-win32.zip.
include(CMakePackageConfigHelpers)

set(TANDRELO_SDK_FILES ${CMAKE_BINARY_DIR}/sdk-files)

# Tandrelo.def and the stand-ins are written from api/exports.def, so that
# they list what the DLL exports. For MSVC the .def names the plain exports;
# the decorated names come from the stand-ins' object file.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/api/exports.def)
file(STRINGS ${CMAKE_SOURCE_DIR}/api/exports.def _tandrelo_exports
     REGEX "^[ \t]*Tandrelo_[A-Za-z]+@[0-9]+")
set(_tandrelo_def "LIBRARY Tandrelo.dll\nEXPORTS\n")
string(CONCAT _tandrelo_stubs
       "/* Stand-ins for the exports of Tandrelo.dll, with their stack sizes: the object\n"
       " * file that MSVC's linker needs to make Tandrelo.lib from Tandrelo.def (see\n"
       " * doc/api.md, \"Linking\"). Never linked into a program. */\n")
foreach(_line IN LISTS _tandrelo_exports)
  string(REGEX MATCH "Tandrelo_[A-Za-z]+@[0-9]+" _decorated "${_line}")
  string(REGEX REPLACE "@.*" "" _name "${_decorated}")
  string(REGEX REPLACE ".*@" "" _bytes "${_decorated}")
  math(EXPR _last "${_bytes} / 4 - 1")
  set(_params "")
  set(_uses "")
  foreach(_i RANGE ${_last})
    list(APPEND _params "int a${_i}")
    string(APPEND _uses " (void)a${_i};")
  endforeach()
  list(JOIN _params ", " _params)
  string(APPEND _tandrelo_def "    ${_name}\n")
  string(APPEND _tandrelo_stubs "void __stdcall ${_name}(${_params}) {${_uses} }\n")
endforeach()
file(WRITE ${TANDRELO_SDK_FILES}/Tandrelo.def "${_tandrelo_def}")
file(WRITE ${TANDRELO_SDK_FILES}/tandrelo_stubs.c "${_tandrelo_stubs}")

write_basic_package_version_file(${TANDRELO_SDK_FILES}/TandreloConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)

install(TARGETS Tandrelo RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(TARGETS tandrelo-cli RUNTIME DESTINATION bin)
if(TARGET tandrelo-stub)
  install(TARGETS tandrelo-stub RUNTIME DESTINATION bin)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/include/tandrelo.h DESTINATION include)
install(FILES ${TANDRELO_SDK_FILES}/Tandrelo.def ${TANDRELO_SDK_FILES}/tandrelo_stubs.c
        DESTINATION lib)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/TandreloConfig.cmake
              ${TANDRELO_SDK_FILES}/TandreloConfigVersion.cmake
        DESTINATION lib/cmake/Tandrelo)
install(FILES ${CMAKE_SOURCE_DIR}/docs/api.md DESTINATION doc)
install(FILES ${CMAKE_SOURCE_DIR}/docs/examples/send_receive.c
              ${CMAKE_SOURCE_DIR}/docs/examples/CMakeLists.txt
        DESTINATION doc/examples)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/stub/examples/ DESTINATION doc/stub-examples
        FILES_MATCHING PATTERN "*.rules")
install(FILES ${CMAKE_SOURCE_DIR}/docs/sdk/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .)

# The Node.js package, packed at install by the 32-bit build with the DLL of
# every architecture built (bindings/node/tools/pack.sh; npm, and koffi from
# the npm registry or the copy in build/node-deps).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bindings/node/package.json)
  file(READ ${CMAKE_SOURCE_DIR}/bindings/node/package.json _tandrelo_node_manifest)
  string(JSON _tandrelo_node_version GET "${_tandrelo_node_manifest}" version)
  install(CODE "execute_process(COMMAND bash \"${CMAKE_SOURCE_DIR}/bindings/node/tools/pack.sh\"
                        \"${CMAKE_BINARY_DIR}\" \"${CMAKE_BINARY_DIR}/node-pack\"
                        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)")
  install(FILES ${CMAKE_BINARY_DIR}/node-pack/tandrelo-${_tandrelo_node_version}.tgz DESTINATION node)
endif()

# make dist: the installed SDK in one zip.
find_program(TANDRELO_ZIP zip)
set(_tandrelo_dist_dir ${CMAKE_BINARY_DIR}/dist)
set(_tandrelo_dist_name Tandrelo-${PROJECT_VERSION}-win32)
file(MAKE_DIRECTORY ${_tandrelo_dist_dir})
if(TANDRELO_ZIP)
  set(_tandrelo_zip_command ${TANDRELO_ZIP} -q -r -X ${_tandrelo_dist_name}.zip ${_tandrelo_dist_name})
else()
  set(_tandrelo_zip_command ${CMAKE_COMMAND} -E echo "zip is missing: make deps installs it" COMMAND
      ${CMAKE_COMMAND} -E false)
endif()
add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_tandrelo_dist_name} ${_tandrelo_dist_name}.zip
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${_tandrelo_dist_dir}/${_tandrelo_dist_name}
  COMMAND ${_tandrelo_zip_command}
  COMMAND ${CMAKE_COMMAND} -E echo "Wrote ${_tandrelo_dist_dir}/${_tandrelo_dist_name}.zip"
  WORKING_DIRECTORY ${_tandrelo_dist_dir}
  VERBATIM)
add_dependencies(dist Tandrelo tandrelo-cli)
if(TARGET tandrelo-stub)
  add_dependencies(dist tandrelo-stub)
endif()
