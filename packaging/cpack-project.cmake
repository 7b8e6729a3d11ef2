# Read by cpack for each generator it runs, before it installs anything
# (CPACK_PROJECT_CONFIG_FILE, set in packaging/cpack.cmake).
#
# BUILD_DIR/package-data holds what the packages say about the program:
# BUILDINFO, THIRD-PARTY-NOTICES, Debian's copyright file and the SPDX
# expression of the licenses it carries (packaging/notices.sh). For the
# portable flavour tools/portable/build.sh makes it, since only it knows
# where its libraries were built; for the normal build it is made here,
# from the build's link map, each time a package is made.

set(TAVRIN_PACKAGE_DATA "${CPACK_TAVRIN_BINARY_DIR}/package-data")
if(NOT CPACK_TAVRIN_PORTABLE)
  execute_process(
    COMMAND sh "${CPACK_TAVRIN_SOURCE_DIR}/packaging/notices.sh" --buildinfo
            "${CPACK_TAVRIN_BINARY_DIR}" "${TAVRIN_PACKAGE_DATA}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "packaging/notices.sh failed (status ${status})")
  endif()
endif()
foreach(file BUILDINFO THIRD-PARTY-NOTICES copyright license)
  if(NOT EXISTS "${TAVRIN_PACKAGE_DATA}/${file}")
    message(FATAL_ERROR "${TAVRIN_PACKAGE_DATA}/${file} is missing: "
            "tools/portable/build.sh makes it for the portable flavour")
  endif()
endforeach()

# What the program carries, as SPDX names it: the .rpm's License tag.
file(STRINGS "${TAVRIN_PACKAGE_DATA}/license" CPACK_RPM_PACKAGE_LICENSE LIMIT_COUNT 1)

# dpkg-shlibdeps, which CPack runs for the .deb's Depends, looks among the
# libraries of the architecture the package is for: that of a
# cross-compiled program, not this machine's.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()

if(CPACK_GENERATOR STREQUAL "RPM")
  # The .rpm's %changelog, from CHANGELOG.md.
  execute_process(
    COMMAND sh "${CPACK_TAVRIN_SOURCE_DIR}/packaging/changelog.sh" rpm
            "${CPACK_PACKAGE_CONTACT}" "${CPACK_TAVRIN_SOURCE_DIR}/CHANGELOG.md"
    OUTPUT_FILE "${TAVRIN_PACKAGE_DATA}/changelog.rpm"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "packaging/changelog.sh failed (status ${status})")
  endif()
  set(CPACK_RPM_CHANGELOG_FILE "${TAVRIN_PACKAGE_DATA}/changelog.rpm")
endif()
