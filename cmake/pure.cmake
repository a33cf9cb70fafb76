# The pure code: string work, packet handling, the log cut and the type data,
# with no Windows header, so that it also builds natively for the fuzz
# targets (tests/fuzz/CMakeLists.txt). One object library for both builds.
set(TANDRELO_PURE_SOURCES
  api/strcode.cpp
  device/claim_name.cpp
  device/device_types.cpp
  diag/log_cut.cpp
  diag/profile_text.cpp
  diag/sibling_path.cpp
  transport/stub_packet.cpp
  trace/pcapng.cpp
  trace/trace_names.cpp
  watch/path_fields.cpp
)
get_filename_component(_tandrelo_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
list(TRANSFORM TANDRELO_PURE_SOURCES PREPEND ${_tandrelo_root}/)
add_library(tandrelo_pure OBJECT ${TANDRELO_PURE_SOURCES})
target_include_directories(tandrelo_pure PUBLIC ${_tandrelo_root} ${_tandrelo_root}/include)
# A windows.h that fails the build is found before the real one.
target_include_directories(tandrelo_pure BEFORE PRIVATE ${_tandrelo_root}/cmake/pure-guard)

# The trace reader and the replay matcher: pure too, but for the tools and the
# fuzz target only (they use the standard containers freely).
add_library(tandrelo_trace_read STATIC ${_tandrelo_root}/trace/trace_reader.cpp
                                       ${_tandrelo_root}/trace/replay.cpp)
target_link_libraries(tandrelo_trace_read PUBLIC tandrelo_pure)
target_include_directories(tandrelo_trace_read BEFORE PRIVATE ${_tandrelo_root}/cmake/pure-guard)
