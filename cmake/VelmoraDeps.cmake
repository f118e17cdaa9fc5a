# Third-party libraries: Debian -dev packages, plus the source-built archives of deps/.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent_core libevent_extra libevent_pthreads)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
find_library(HTTP_PARSER_LIB http_parser REQUIRED)
add_library(velmora_http_parser INTERFACE)
target_link_libraries(velmora_http_parser INTERFACE ${HTTP_PARSER_LIB})
add_library(velmora::http_parser ALIAS velmora_http_parser)

# BoringSSL and ngtcp2's BoringSSL crypto helper, compiled once per content of deps/.
execute_process(
  COMMAND bash "${CMAKE_SOURCE_DIR}/deps/build.sh" "${VELMORA_DEPS_CACHE}"
  OUTPUT_VARIABLE _deps_out
  RESULT_VARIABLE _deps_rc)
if(NOT _deps_rc EQUAL 0)
  message(FATAL_ERROR "deps/build.sh failed (${_deps_rc}); run scripts/setup first")
endif()
string(STRIP "${_deps_out}" _deps_out)
string(REGEX REPLACE ".*\n" "" VELMORA_DEPS_PREFIX "${_deps_out}")
message(STATUS "source-built dependencies: ${VELMORA_DEPS_PREFIX}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/deps/build.sh" "${CMAKE_SOURCE_DIR}/deps/CMakeLists.txt")
file(GLOB _deps_patches CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/deps/patches/*/*")

add_library(velmora::crypto STATIC IMPORTED)
set_target_properties(velmora::crypto PROPERTIES
  IMPORTED_LOCATION "${VELMORA_DEPS_PREFIX}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_DEPS_PREFIX}/include/boringssl"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
add_library(velmora::ssl STATIC IMPORTED)
set_target_properties(velmora::ssl PROPERTIES
  IMPORTED_LOCATION "${VELMORA_DEPS_PREFIX}/lib/libssl.a"
  INTERFACE_LINK_LIBRARIES velmora::crypto)
add_library(velmora::ngtcp2_crypto STATIC IMPORTED)
set_target_properties(velmora::ngtcp2_crypto PROPERTIES
  IMPORTED_LOCATION "${VELMORA_DEPS_PREFIX}/lib/libngtcp2_crypto_boringssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${VELMORA_DEPS_PREFIX}/include/ngtcp2crypto"
  INTERFACE_LINK_LIBRARIES "velmora::ssl;PkgConfig::NGTCP2")

# The benchmarks share the tests' fixtures, which use GoogleTest's assertions.
if(VELMORA_BUILD_TESTS OR VELMORA_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(VELMORA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
