# Installation of everything beside the program (manual page, example
# configuration, README, bash completion, the monitoring systems' examples)
# and the Debian package that
# `cpack -G DEB` makes from the installation.
#
# Included at the end of the top-level CMakeLists.txt, after GNUInstallDirs
# and the install rule of the tavrin target.

install(FILES "${PROJECT_SOURCE_DIR}/doc/tavrin.1"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_SOURCE_DIR}/doc/tavrin.ini.example"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
if(EXISTS "${PROJECT_SOURCE_DIR}/README.md")
  install(FILES "${PROJECT_SOURCE_DIR}/README.md"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "deliver a text message through the corporate messaging service")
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
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tavrin sends one text message to users, departments or tags of a
corporation through the HTTPS interface of the corporate messaging service,
and prints the service's answer. It is meant for scripts, such as the alert
scripts of a monitoring system. Access tokens are kept between runs in a
cache, and the credentials can be kept in a configuration file instead of on
the command line.")
# The libraries the program links (libcurl, OpenSSL, the C++ runtime) become
# the Depends line, as dpkg-shlibdeps (package dpkg-dev) finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The system's certificate authorities, which the program trusts unless told
# otherwise; completion needs bash-completion to be loaded.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")

include(CPack)
