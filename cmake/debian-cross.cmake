# Cross-compiling for another Debian architecture, with Debian's cross
# compiler and that architecture's libraries installed through multiarch
# (dpkg --add-architecture ARCH; libcurl4-openssl-dev:ARCH and so on):
#
#   cmake -S . -B build/deb-arm64 -DTAVRIN_DEB_HOST_ARCH=arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DSERVICE_HOST=...
#
# dpkg-architecture names the architecture's GNU type (aarch64-linux-gnu,
# arm-linux-gnueabihf), which names the compiler (aarch64-linux-gnu-g++),
# and its multiarch directory, where libraries, headers, CMake and
# pkg-config files of that architecture are found (/usr/lib/TRIPLET,
# /usr/include/TRIPLET); programs run at build time are this machine's.
# Programs built for the architecture run under Debian's user-mode
# emulator (qemu-aarch64-static, qemu-arm-static) where it is installed,
# unless CMAKE_CROSSCOMPILING_EMULATOR names another.
#
# On a 32-bit architecture whose libraries Debian builds with a 64-bit
# time_t (dpkg-buildflags says so: armhf from Debian 13 on), everything is
# built so too, to agree with them; on Debian 12 they have a 32-bit time_t,
# and so does what is built here.
#
# tools/deb/build.sh uses it for the ARM Debian packages,
# tools/portable/build.sh for the ARM portable files.

# (Read again for each compiler check, which sees the cache variables
# named here.)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_DEB_HOST_ARCH)
if(NOT TAVRIN_DEB_HOST_ARCH)
  message(FATAL_ERROR "cmake/debian-cross.cmake needs -DTAVRIN_DEB_HOST_ARCH=ARCH, "
          "the Debian architecture to build for (arm64, armhf, armel)")
endif()

function(_tavrin_dpkg_architecture variable)
  execute_process(
    COMMAND dpkg-architecture -a${TAVRIN_DEB_HOST_ARCH} -q${variable}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR value STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture -a${TAVRIN_DEB_HOST_ARCH} -q${variable} "
            "failed: is dpkg-dev installed, and is ${TAVRIN_DEB_HOST_ARCH} "
            "an architecture of Debian?")
  endif()
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()
_tavrin_dpkg_architecture(DEB_HOST_GNU_TYPE)
_tavrin_dpkg_architecture(DEB_HOST_GNU_CPU)
_tavrin_dpkg_architecture(DEB_HOST_MULTIARCH)

set(CMAKE_SYSTEM_NAME Linux)
# What uname -m says on such a machine: armhf is ARMv7; armel is built for
# ARMv5TE, the oldest it runs on.
if(TAVRIN_DEB_HOST_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
elseif(TAVRIN_DEB_HOST_ARCH STREQUAL "armel")
  set(CMAKE_SYSTEM_PROCESSOR armv5tel)
else()
  set(CMAKE_SYSTEM_PROCESSOR ${DEB_HOST_GNU_CPU})
endif()
set(CMAKE_C_COMPILER ${DEB_HOST_GNU_TYPE}-gcc)
set(CMAKE_CXX_COMPILER ${DEB_HOST_GNU_TYPE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DEB_HOST_MULTIARCH})
# The cross compiler's own directory, then the system's multiarch
# directories; programs are this machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${DEB_HOST_GNU_TYPE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config (which finds libcurl) asks about the architecture's libraries
# only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${DEB_HOST_MULTIARCH}/pkgconfig:/usr/share/pkgconfig")

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  if(DEB_HOST_GNU_CPU STREQUAL "arm")
    set(_tavrin_qemu arm)
  else()
    set(_tavrin_qemu ${DEB_HOST_GNU_CPU})
  endif()
  find_program(TAVRIN_QEMU NAMES qemu-${_tavrin_qemu}-static qemu-${_tavrin_qemu}
               NO_CMAKE_FIND_ROOT_PATH)
  if(TAVRIN_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${TAVRIN_QEMU}")
  endif()
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${TAVRIN_DEB_HOST_ARCH}
          dpkg-buildflags --get CPPFLAGS
  OUTPUT_VARIABLE _tavrin_cppflags ERROR_QUIET)
if(_tavrin_cppflags MATCHES "-D_TIME_BITS=64")
  set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
  set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
endif()
