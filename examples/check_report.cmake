# Runs the tool on the example capture: status 0, nothing on standard
# error, and the report byte for byte as kept beside the capture.
execute_process(COMMAND ${VARNOK} ${CAPTURE}
                OUTPUT_FILE ${ACTUAL} ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "varnok ended with status ${rc}:\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${EXPECTED} ${ACTUAL}
                RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "${ACTUAL} differs from ${EXPECTED}; "
                      "diff them, and if the change is meant, copy it over")
endif()
