# Installation of everything beside the program (manual page, example
# configuration, README, license, changelog, bash completion, the
# monitoring systems' examples) and the Debian package that `cpack -G DEB`
# makes from the installation; the .rpm of the portable flavour (`cpack -G
# RPM`).
#
# What each package adds for its own distribution is added by
# packaging/cpack-stage.cmake to what the install rules installed, just
# before the package is made: BUILDINFO and THIRD-PARTY-NOTICES (what the
# program carries, made for the very build) in every package; in the .deb
# the copyright file and changelog.Debian.gz instead of LICENSE
# and CHANGELOG.md; compressed manual pages in both.
#
# Included at the end of the top-level CMakeLists.txt, after GNUInstallDirs
# and the install rule of the tavrin target.

install(FILES "${PROJECT_SOURCE_DIR}/doc/tavrin.1"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_SOURCE_DIR}/doc/tavrin.ini.example"
              "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
if(EXISTS "${PROJECT_SOURCE_DIR}/README.md")
  install(FILES "${PROJECT_SOURCE_DIR}/README.md"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()
# The README's reference pages, where its links find them.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/doc/"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/doc"
        FILES_MATCHING PATTERN "*.md")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/bash-completion/tavrin"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions")
# The monitoring systems' examples; the scripts stay executable.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples"
        USE_SOURCE_PERMISSIONS)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tavrin")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "tavrin maintainers <maintainers@tavrin.example.org>")
set(CPACK_PACKAGE_VENDOR "tavrin maintainers")
set(CPACK_RPM_PACKAGE_LICENSE "MIT")  # and what is built in: cpack-project.cmake
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Deliver a text message through the corporate messaging service")
if(AUTHOR_URL)
  set(CPACK_PACKAGE_HOMEPAGE_URL "${AUTHOR_URL}")
endif()
# Installed programs carry no debugging information.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tavrin_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The long description; CPack puts the summary line above it.
set(TAVRIN_PACKAGE_DESCRIPTION
    "tavrin sends one text message to users, departments or tags of a
corporation through the HTTPS interface of the corporate messaging service,
and prints the service's answer. It is meant for scripts, such as the alert
scripts of a monitoring system. Access tokens are kept between runs in a
cache, and the credentials can be kept in a configuration file instead of on
the command line.")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${TAVRIN_PACKAGE_DESCRIPTION}")
# The libraries the program links (libcurl, OpenSSL, the C++ runtime) become
# the Depends line, as dpkg-shlibdeps (package dpkg-dev) finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The system's certificate authorities, which the program trusts unless told
# otherwise; completion needs bash-completion to be loaded.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")

# The Debian package's version names the Debian release it was built on and
# for: 1.2.0-1~deb12, 1.2.0-1~deb13 (read from /etc/os-release, else
# /etc/debian_version, of the system that builds it). Its libraries'
# names and versions in Depends are that release's, and a host upgraded
# from Debian 12 to 13 moves on to the 13 build, as ~deb12 sorts below
# ~deb13. Built elsewhere than on a numbered Debian release, it is 1.2.0-1.
set(TAVRIN_DEB_RELEASE "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release _tavrin_os REGEX "^(ID|VERSION_ID)=")
  if("ID=debian" IN_LIST _tavrin_os)
    foreach(line IN LISTS _tavrin_os)
      if(line MATCHES "^VERSION_ID=\"?([0-9]+)")
        set(TAVRIN_DEB_RELEASE "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
endif()
if(TAVRIN_DEB_RELEASE STREQUAL "" AND EXISTS /etc/debian_version)
  file(STRINGS /etc/debian_version _tavrin_debian_version LIMIT_COUNT 1)
  if(_tavrin_debian_version MATCHES "^([0-9]+)")
    set(TAVRIN_DEB_RELEASE "${CMAKE_MATCH_1}")
  endif()
endif()
if(TAVRIN_DEB_RELEASE STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_RELEASE "1")
else()
  set(CPACK_DEBIAN_PACKAGE_RELEASE "1~deb${TAVRIN_DEB_RELEASE}")
endif()
# (tavrin_<version>-<release>_<architecture>.deb)
set(TAVRIN_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}" CACHE INTERNAL
    "Version of the Debian package")

# Cross-compiled (cmake/debian-cross.cmake), the package is for the
# architecture built for, and dpkg-shlibdeps finds its Depends among that
# architecture's libraries (packaging/cpack-project.cmake).
if(TAVRIN_DEB_HOST_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${TAVRIN_DEB_HOST_ARCH}")
endif()

# The .rpm (cpack -G RPM), made of the portable flavour by
# tools/portable/build.sh: one static file, so the package requires nothing;
# tavrin-<version>-1.<x86_64|aarch64|armv7hl>.rpm, for the processor built
# for (RPM's name of it: armv7hl is ARMv7 with hard float).
set(TAVRIN_RPM_ARCHITECTURE "${CMAKE_SYSTEM_PROCESSOR}" CACHE STRING
    "RPM architecture of the portable flavour's .rpm")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_ARCHITECTURE "${TAVRIN_RPM_ARCHITECTURE}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${TAVRIN_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
if(AUTHOR_URL)
  set(CPACK_RPM_PACKAGE_URL "${AUTHOR_URL}")
endif()
set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# Directories that the distribution's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/bash-completion
    /usr/share/bash-completion/completions)
# CPack strips the program already; rpmbuild's own post-install steps
# (stripping with this machine's strip, debug information) would not know a
# cross-compiled file. No /usr/lib/.build-id links: they would clash with
# any other package that holds the same file.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define __os_install_post %{nil}
%define debug_package %{nil}
%define _build_id_links none")

# Reproducible: the dates of the files and of the build are SOURCE_DATE_EPOCH
# (the commit's, as tools/portable/build.sh and tools/release.sh pass it),
# and the build host a fixed name.
string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define packager ${CPACK_PACKAGE_CONTACT}")

# Made when cpack runs, for the generator it runs: the .rpm's License tag
# and changelog (packaging/cpack-project.cmake), then the files each
# package adds (packaging/cpack-stage.cmake).
set(CPACK_TAVRIN_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_TAVRIN_BINARY_DIR "${PROJECT_BINARY_DIR}")
set(CPACK_TAVRIN_PORTABLE "${TAVRIN_PORTABLE}")
set(CPACK_TAVRIN_DOCDIR "${CMAKE_INSTALL_DOCDIR}")
set(CPACK_TAVRIN_MANDIR "${CMAKE_INSTALL_MANDIR}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/cpack-project.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/cpack-stage.cmake")

include(CPack)
