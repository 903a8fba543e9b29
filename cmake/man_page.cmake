# Builds the manual page from its scdoc source and a copy compressed without name or time, so
# that the page is the same bytes wherever and whenever it is built. The date on the page is
# the day its source last changed in git (or SOURCE_DATE_EPOCH, or the file's own time).
#   cmake -DSCDOC=<scdoc> -DIN=<page.scd> -DOUT=<page.1> -P man_page.cmake
get_filename_component(dir "${IN}" DIRECTORY)
execute_process(COMMAND git log -1 --format=%ct -- "${IN}"
  WORKING_DIRECTORY "${dir}" OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE git_rc ERROR_QUIET)
if(NOT git_rc EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    file(TIMESTAMP "${IN}" epoch "%s" UTC)
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch} "${SCDOC}"
  INPUT_FILE "${IN}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
execute_process(COMMAND gzip -9 -n -c "${OUT}" OUTPUT_FILE "${OUT}.gz" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
