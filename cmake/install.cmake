# What `cmake --install` adds for programs built against the library (the library and the
# tool themselves are installed by src/CMakeLists.txt):
#   include/quorvel/quorvel.h                  the C interface: #include <quorvel/quorvel.h>
#   include/quorvel/<stage folder>/<name>.h    the C++ stage headers, included as in the
#                                              sources ("codegen/codegen.h"), so that their
#                                              own includes resolve
#   include/quorvel/frontend/codegen_file.h    job/codegen_file.h once more, at the place
#                                              where programs built against earlier
#                                              versions include it from
#   lib/cmake/quorvel/                         find_package(quorvel CONFIG)
#   lib/pkgconfig/quorvel.pc                   pkg-config quorvel
include(CMakePackageConfigHelpers)

set(QUORVEL_INSTALL_INCLUDEDIR include)
set(QUORVEL_INSTALL_LIBDIR lib)
set(QUORVEL_INSTALL_CMAKEDIR ${QUORVEL_INSTALL_LIBDIR}/cmake/quorvel)

install(FILES src/capi/quorvel.h DESTINATION ${QUORVEL_INSTALL_INCLUDEDIR}/quorvel)
if(QUORVEL_MATCHER)
    install(FILES src/capi/quorvel_match.h DESTINATION ${QUORVEL_INSTALL_INCLUDEDIR}/quorvel)
endif()

# The headers of what the library exports. The instruction-set header of the analysis
# kernels, the access to the in-process decoder, the record reader (used by the programs
# only) and the text conversions of the Java entry point are internal and stay out.
set(quorvel_public_headers
    input/audio_stream_input.h input/audio_buffer_input.h input/ffmpeg_stream_input.h
    analysis/matrix.h analysis/whitening.h analysis/subband_analysis.h
    analysis/matrix_utility.h
    fingerprint/fp_code.h fingerprint/fingerprint.h fingerprint/murmur_hash2.h
    codegen/codegen.h codegen/base64.h
    job/codegen_file.h job/record_json.h)
if(QUORVEL_MATCHER)
    list(APPEND quorvel_public_headers match/code_parser.h match/index_store.h match/matcher.h
         match/fingerprint_index.h)
endif()
# The incremental pipeline.
list(APPEND quorvel_public_headers codegen/codegen_stream.h)
foreach(header ${quorvel_public_headers})
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES src/${header} DESTINATION ${QUORVEL_INSTALL_INCLUDEDIR}/quorvel/${folder})
endforeach()
install(FILES src/job/codegen_file.h DESTINATION ${QUORVEL_INSTALL_INCLUDEDIR}/quorvel/frontend)

configure_package_config_file(cmake/quorvelConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/quorvelConfig.cmake
    INSTALL_DESTINATION ${QUORVEL_INSTALL_CMAKEDIR}
    PATH_VARS QUORVEL_INSTALL_INCLUDEDIR QUORVEL_INSTALL_LIBDIR)
# The C interface keeps its calls from one minor version to the next.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quorvelConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/quorvelConfigVersion.cmake
        DESTINATION ${QUORVEL_INSTALL_CMAKEDIR})

# The pkg-config file finds the prefix from its own place, so the installed tree can be
# moved (and installed with --prefix at install time).
file(RELATIVE_PATH QUORVEL_PC_TO_PREFIX /${QUORVEL_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QUORVEL_PC_TO_PREFIX "${QUORVEL_PC_TO_PREFIX}")
configure_file(cmake/quorvel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quorvel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvel.pc
        DESTINATION ${QUORVEL_INSTALL_LIBDIR}/pkgconfig)
