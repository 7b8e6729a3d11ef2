# Run by cpack after it installed the files into its staging directory and
# before it makes the package (CPACK_PRE_BUILD_SCRIPTS, set in
# packaging/cpack.cmake): the files each package adds to what the install
# rules install, the same for every architecture.
#
#   every package  BUILDINFO and THIRD-PARTY-NOTICES in the documentation
#                  directory (from BUILD_DIR/package-data); the manual pages
#                  compressed, as Debian and RPM systems keep them
#   .deb           Debian's copyright file and changelog.Debian.gz (made
#                  from CHANGELOG.md) in place of LICENSE and CHANGELOG.md;
#                  lintian's overrides (packaging/lintian-overrides)

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/${CPACK_TAVRIN_DOCDIR}")
set(data "${CPACK_TAVRIN_BINARY_DIR}/package-data")
set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: failed (${status})")
  endif()
endfunction()

# (file(COPY), not file(INSTALL), which would add the DESTDIR that the RPM
# generator leaves set.)
file(COPY "${data}/BUILDINFO" "${data}/THIRD-PARTY-NOTICES"
     DESTINATION "${doc}" FILE_PERMISSIONS ${mode})
# (gzip -n: no name and no date in the file.)
run(gzip -9nf "${root}/${CPACK_TAVRIN_MANDIR}/man1/tavrin.1"
    "${root}/${CPACK_TAVRIN_MANDIR}/man1/tavrin-queue.1")

if(CPACK_GENERATOR STREQUAL "DEB")
  file(REMOVE "${doc}/LICENSE" "${doc}/CHANGELOG.md")
  file(COPY "${data}/copyright" DESTINATION "${doc}" FILE_PERMISSIONS ${mode})
  # What lintian is told about the package, each with its reason.
  file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
  file(COPY_FILE "${CPACK_TAVRIN_SOURCE_DIR}/packaging/lintian-overrides"
       "${root}/share/lintian/overrides/tavrin")
  file(CHMOD "${root}/share/lintian/overrides/tavrin" PERMISSIONS ${mode})
  # The package's version has a Debian revision (1.2.0-1~deb12), so its
  # changelog is changelog.Debian.gz, whose newest entry is that version.
  execute_process(
    COMMAND sh "${CPACK_TAVRIN_SOURCE_DIR}/packaging/changelog.sh"
            --package-version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}"
            debian "${CPACK_PACKAGE_CONTACT}" "${CPACK_TAVRIN_SOURCE_DIR}/CHANGELOG.md"
    COMMAND gzip -9n
    OUTPUT_FILE "${doc}/changelog.Debian.gz"
    RESULTS_VARIABLE statuses)
  if(NOT statuses STREQUAL "0;0")
    message(FATAL_ERROR "packaging/changelog.sh | gzip failed (${statuses})")
  endif()
  file(CHMOD "${doc}/changelog.Debian.gz" PERMISSIONS ${mode})
endif()
