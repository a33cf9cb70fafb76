# The SDK for application developers. Each architecture's build installs its
# own folders, and both install the same shared files; `make install
# PREFIX=dir` runs both:
#   bin/x86/, bin/x64/  Tandrelo.dll (stripped) and Tandrelo.dll.debug, its
#                       debug information; tandrelo.exe, tandrelo-stub.exe
#   include/            tandrelo.h
#   lib/x86/            libTandrelo.dll.a (MinGW-w64); Tandrelo.def and
#                       tandrelo_stubs.c, to make Tandrelo.lib with MSVC
#   lib/x64/            libTandrelo.dll.a; Tandrelo.def, for MSVC's lib /def
#   lib/cmake/Tandrelo/ find_package(Tandrelo), which picks the architecture
#   node/               tandrelo-<version>.tgz, the Node.js package (npm pack)
#   doc/                api.md and its example; stub-examples/, scripts for the
#                       stub device program
#   README.md, LICENSE
# MSVC import libraries, once made, go to lib/<arch>/Tandrelo.lib.
# `make dist` packs both as build/dist/Tandrelo-<version>-windows.zip.
include(CMakePackageConfigHelpers)

set(TANDRELO_SDK_FILES ${CMAKE_BINARY_DIR}/sdk-files)

# Tandrelo.def lists the exports by their plain names, as the DLL exports
# them: what MSVC's lib /def takes on x64. On x86 MSVC also needs each
# function's decorated name, which only an object file gives: the stand-ins'.
tandrelo_plain_def(${CMAKE_SOURCE_DIR}/api/exports.def ${TANDRELO_SDK_FILES}/Tandrelo.def)
set(_tandrelo_lib_files ${TANDRELO_SDK_FILES}/Tandrelo.def)
if(TANDRELO_ARCH STREQUAL "x86")
  file(STRINGS ${CMAKE_SOURCE_DIR}/api/exports.def _tandrelo_exports
       REGEX "^[ \t]*Tandrelo_[A-Za-z]+@[0-9]+")
  string(CONCAT _tandrelo_stubs
         "/* Stand-ins for the exports of the 32-bit Tandrelo.dll, with their stack sizes:\n"
         " * the object file that MSVC's linker needs to make Tandrelo.lib from\n"
         " * Tandrelo.def (see doc/api.md, \"Linking\"). Never linked into a program. */\n")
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
    string(APPEND _tandrelo_stubs "void __stdcall ${_name}(${_params}) {${_uses} }\n")
  endforeach()
  file(CONFIGURE OUTPUT ${TANDRELO_SDK_FILES}/tandrelo_stubs.c CONTENT "${_tandrelo_stubs}" @ONLY)
  list(APPEND _tandrelo_lib_files ${TANDRELO_SDK_FILES}/tandrelo_stubs.c)
endif()

# The package serves both architectures: its configuration file picks one.
write_basic_package_version_file(${TANDRELO_SDK_FILES}/TandreloConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)

install(TARGETS Tandrelo RUNTIME DESTINATION bin/${TANDRELO_ARCH}
                         ARCHIVE DESTINATION lib/${TANDRELO_ARCH})
install(FILES ${TANDRELO_BIN_DIR}/Tandrelo.dll.debug DESTINATION bin/${TANDRELO_ARCH})
install(TARGETS tandrelo-cli RUNTIME DESTINATION bin/${TANDRELO_ARCH})
if(TARGET tandrelo-stub)
  install(TARGETS tandrelo-stub RUNTIME DESTINATION bin/${TANDRELO_ARCH})
endif()
install(FILES ${_tandrelo_lib_files} DESTINATION lib/${TANDRELO_ARCH})
install(FILES ${CMAKE_SOURCE_DIR}/include/tandrelo.h DESTINATION include)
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

# make dist: the installed SDK in one zip, with the other architecture's
# build when this tree knows it (the Makefile configures both so).
find_program(TANDRELO_ZIP zip)
set(_tandrelo_dist_dir ${CMAKE_BINARY_DIR}/dist)
set(_tandrelo_dist_name Tandrelo-${PROJECT_VERSION}-windows)
set(_tandrelo_dist_peer "")
if(TANDRELO_PEER_BUILD_DIR)
  set(_tandrelo_dist_peer
      COMMAND ${CMAKE_COMMAND} --build ${TANDRELO_PEER_BUILD_DIR}
      COMMAND ${CMAKE_COMMAND} --install ${TANDRELO_PEER_BUILD_DIR}
              --prefix ${_tandrelo_dist_dir}/${_tandrelo_dist_name})
else()
  string(APPEND _tandrelo_dist_name "-${TANDRELO_ARCH}")
endif()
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
  ${_tandrelo_dist_peer}
  COMMAND ${_tandrelo_zip_command}
  COMMAND ${CMAKE_COMMAND} -E echo "Wrote ${_tandrelo_dist_dir}/${_tandrelo_dist_name}.zip"
  WORKING_DIRECTORY ${_tandrelo_dist_dir}
  VERBATIM)
add_dependencies(dist Tandrelo tandrelo-cli)
if(TARGET tandrelo-stub)
  add_dependencies(dist tandrelo-stub)
endif()
