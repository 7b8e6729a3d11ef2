# Run by every build (CMakeLists.txt), as
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P packaging/revision-header.cmake
# Writes OUTPUT, a header that defines TAVRIN_COMMIT as the text that
# packaging/revision.sh gives for SOURCE_DIR (the commit, or "unknown"),
# and leaves it untouched while that text stays the same, so that nothing
# is compiled again for it.
execute_process(
  COMMAND sh "${SOURCE_DIR}/packaging/revision.sh" "${SOURCE_DIR}"
  OUTPUT_VARIABLE revision
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR revision STREQUAL "")
  set(revision unknown)
endif()
set(content "// Made by packaging/revision-header.cmake: the commit built.
#define TAVRIN_COMMIT \"${revision}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
