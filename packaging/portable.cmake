# The portable flavour (-DTAVRIN_PORTABLE=ON): one fully static executable
# that runs on any Linux. It links the HTTPS-only libcurl that
# tools/portable/build.sh builds from Debian's curl source package into
# TAVRIN_CURL_PREFIX, the static OpenSSL that it builds for a TLS client
# (OPENSSL_ROOT_DIR and the OPENSSL_*_LIBRARY paths name it), and the static
# c-ares, C++ runtime and C library of the build machine.
#
# Included by the top-level CMakeLists.txt in place of find_package(CURL):
# it defines the same CURL::libcurl target.

if(TAVRIN_SANITIZE)
  message(FATAL_ERROR "TAVRIN_PORTABLE and TAVRIN_SANITIZE exclude each other")
endif()
if(NOT TAVRIN_CURL_PREFIX OR NOT EXISTS "${TAVRIN_CURL_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "TAVRIN_PORTABLE needs TAVRIN_CURL_PREFIX, a directory "
          "with lib/libcurl.a and include/curl/ (tools/portable/build.sh "
          "makes it)")
endif()

# A section per function and datum, so that the static link can leave out
# what the program never uses.
add_compile_options(-ffunction-sections -fdata-sections)
# On a 32-bit processor (armhf), a 64-bit time_t and 64-bit file offsets,
# as the libraries linked in are built: dates after January 2038 and files
# of any size. Everything built here, the tests included.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
endif()

# OpenSSL is linked in, static: its loaders of the error texts are at hand
# (src/net/tls_library.cc).
add_compile_definitions(TAVRIN_STATIC_OPENSSL)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
# The headers of the libraries that tools/portable/build.sh built are read
# from where it built them, which may be another build's directory
# (--libs): debugging information names them by fixed names instead, so
# that builds sharing the libraries make the same bytes. (Later maps win
# over the source and build trees' of the top-level CMakeLists.txt.)
add_compile_options(-ffile-prefix-map=${TAVRIN_CURL_PREFIX}=libs/curl)
if(NOT OPENSSL_INCLUDE_DIR MATCHES "^/usr/")
  add_compile_options(-ffile-prefix-map=${OPENSSL_INCLUDE_DIR}=libs/openssl/include)
endif()
find_package(Threads REQUIRED)
find_library(TAVRIN_CARES_LIBRARY NAMES libcares.a REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${TAVRIN_CURL_PREFIX}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${TAVRIN_CURL_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES
    "OpenSSL::SSL;OpenSSL::Crypto;${TAVRIN_CARES_LIBRARY};Threads::Threads")
