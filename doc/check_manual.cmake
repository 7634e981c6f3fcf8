# The manual page must render with every groff warning enabled and none
# given, and must carry the same version and month as the help banner.
execute_process(COMMAND ${GROFF} -man -ww -Tutf8 -z ${PAGE}
                RESULT_VARIABLE rc ERROR_VARIABLE warnings)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff (status ${rc}) on ${PAGE}:\n${warnings}")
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
                "EXIT STATUS" EXAMPLES)
  string(REGEX MATCH "\n${section}\n" found "${page}")
  if(NOT found)
    message(FATAL_ERROR "section ${section} is missing from the manual page")
  endif()
endforeach()
