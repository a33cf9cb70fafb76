# The SDK for application developers. Each architecture's build installs its
# own folders, and both install the same shared files; `make install
# PREFIX=dir` runs both:
#   bin/x86/, bin/x64/  Tandrelo.dll (stripped) and Tandrelo.dll.debug, its
#                       debug information; tandrelo.exe, tandrelo-stub.exe
#   include/            tandrelo.h
#   lib/x86/, lib/x64/  libTandrelo.dll.a (MinGW-w64) and Tandrelo.lib (MSVC),
#                       the same import library; Tandrelo.def (on x86 with
#                       the decorated names, for dlltool -k);
#                       pkgconfig/tandrelo.pc
#   lib/cmake/Tandrelo/ find_package(Tandrelo), which picks the architecture
#   node/               tandrelo-<version>.tgz, the Node.js package (npm pack)
#   dotnet/             Tandrelo.Net.<version>.nupkg, the .NET package
#   doc/                api.md and its example; stub-examples/, scripts for the
#                       stub device program
#   README.md, LICENSE, CHANGELOG.md
# `make dist` packs both as build/dist/Tandrelo-<version>-windows.zip.
include(CMakePackageConfigHelpers)

set(TANDRELO_SDK_FILES ${CMAKE_BINARY_DIR}/sdk-files)

# Tandrelo.def, for those who make an import library of their own. On x86 it
# names each call as a 32-bit object file does (Name@N), so that the import
# library made from it with -k (kill-at) resolves _Name@N to the plain export;
# x64 has no decoration and lists the plain names.
if(TANDRELO_ARCH STREQUAL "x86")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/api/exports.def)
  configure_file(${CMAKE_SOURCE_DIR}/api/exports.def ${TANDRELO_SDK_FILES}/Tandrelo.def COPYONLY)
else()
  tandrelo_plain_def(${CMAKE_SOURCE_DIR}/api/exports.def ${TANDRELO_SDK_FILES}/Tandrelo.def)
endif()

# pkg-config for MinGW-w64, one per architecture, found from the SDK wherever
# it lies (pcfiledir). The import library by its path: -lTandrelo would not
# find it under -static.
string(CONCAT _tandrelo_pc
       "prefix=\${pcfiledir}/../../..\n"
       "includedir=\${prefix}/include\n"
       "libdir=\${prefix}/lib/${TANDRELO_ARCH}\n"
       "bindir=\${prefix}/bin/${TANDRELO_ARCH}\n\n"
       "Name: Tandrelo\n"
       "Description: Byte-buffer exchange with the maker's USB devices (${TANDRELO_ARCH}; "
       "Tandrelo.dll in \${bindir})\n"
       "Version: ${PROJECT_VERSION}\n"
       "Libs: \${libdir}/libTandrelo.dll.a\n"
       "Cflags: -I\${includedir}\n")
file(CONFIGURE OUTPUT ${TANDRELO_SDK_FILES}/tandrelo.pc CONTENT "${_tandrelo_pc}" @ONLY)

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
install(FILES ${TANDRELO_SDK_FILES}/Tandrelo.def $<TARGET_LINKER_FILE_DIR:Tandrelo>/Tandrelo.lib
        DESTINATION lib/${TANDRELO_ARCH})
install(FILES ${TANDRELO_SDK_FILES}/tandrelo.pc DESTINATION lib/${TANDRELO_ARCH}/pkgconfig)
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
install(FILES ${CMAKE_SOURCE_DIR}/docs/sdk/README.md ${CMAKE_SOURCE_DIR}/LICENSE
              ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION .)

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

# The .NET package, packed at install by the 32-bit build as the Node.js one
# is (bindings/dotnet/tools/pack.sh; mcs and Mono.Cecil, and a Windows .NET
# runtime's netstandard.dll from the npm registry or build/dotnet-deps).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  install(CODE "execute_process(COMMAND bash \"${CMAKE_SOURCE_DIR}/bindings/dotnet/tools/pack.sh\"
                        \"${CMAKE_BINARY_DIR}\" \"${CMAKE_BINARY_DIR}/dotnet-pack\"
                        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)")
  install(FILES ${CMAKE_BINARY_DIR}/dotnet-pack/Tandrelo.Net.${PROJECT_VERSION}.nupkg DESTINATION dotnet)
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
