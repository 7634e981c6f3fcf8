# The manual page must render with every groff warning enabled and none
# given, pass mandoc's lint where mandoc is installed, carry the same version
# and month as the help banner, and name every long option of --help.
execute_process(COMMAND ${GROFF} -man -ww -Tutf8 -z ${PAGE}
                RESULT_VARIABLE rc ERROR_VARIABLE warnings)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff (status ${rc}) on ${PAGE}:\n${warnings}")
endif()

# The release date is a month ("December 2026"), which mandoc cannot parse
# as a full date and reports; that warning alone is expected.
find_program(MANDOC mandoc)
if(MANDOC)
  execute_process(COMMAND ${MANDOC} -T lint ${PAGE}
                  OUTPUT_VARIABLE lint_out ERROR_VARIABLE lint_err)
  string(REGEX REPLACE "[^\n]*cannot parse date[^\n]*\n?" "" lint "${lint_out}${lint_err}")
  if(NOT lint STREQUAL "")
    message(FATAL_ERROR "mandoc -T lint on ${PAGE}:\n${lint}")
  endif()
endif()

execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou ${PAGE}
                OUTPUT_VARIABLE page RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "groff could not render ${PAGE}")
endif()
execute_process(COMMAND ${VARNOK} -h OUTPUT_VARIABLE banner RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "varnok -h ended with status ${rc}")
endif()

foreach(text "v${VERSION}" "${MONTH}")
  string(FIND "${page}" "${text}" in_page)
  string(FIND "${banner}" "${text}" in_banner)
  if(in_page EQUAL -1 OR in_banner EQUAL -1)
    message(FATAL_ERROR "'${text}' is missing from the manual page or the help banner")
  endif()
endforeach()

# Every section a reader looks for.
foreach(section NAME SYNOPSIS DESCRIPTION OPTIONS "CAPTURE FILE FORMAT" REPORT
                "JSON LINES" SUMMARY "LIVE CAPTURES" "EXIT STATUS" ENVIRONMENT
                EXAMPLES LICENSE "SEE ALSO")
  string(REGEX MATCH "\n${section}\n" found "${page}")
  if(NOT found)
    message(FATAL_ERROR "section ${section} is missing from the manual page")
  endif()
endforeach()

# Each long option that --help lists has an entry of its own in OPTIONS.
execute_process(COMMAND ${VARNOK} --help OUTPUT_VARIABLE long_help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "varnok --help ended with status ${rc}")
endif()
string(REGEX MATCHALL "\t--[a-z-]*" options "${long_help}")
if(options STREQUAL "")
  message(FATAL_ERROR "varnok --help lists no long option")
endif()
foreach(option ${options})
  string(STRIP "${option}" option)
  string(REGEX MATCH "\n       ${option}( |=|\n)" found "${page}")
  if(NOT found)
    message(FATAL_ERROR "${option}, listed by --help, has no entry in the manual page")
  endif()
endforeach()
