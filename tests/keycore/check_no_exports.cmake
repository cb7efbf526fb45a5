# cmake -DLIBRARY=<file> -P check_no_exports.cmake: fails when the shared
# object defines any dynamic symbol. Used while a library's export list is
# still empty; once it exports names, kq_exports() checks the list instead
# (and this test goes).
execute_process(COMMAND nm -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rv)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(STRIP "${symbols}" symbols)
if(NOT symbols STREQUAL "")
  message(FATAL_ERROR "${LIBRARY} exports symbols it should not:\n${symbols}")
endif()
message(STATUS "${LIBRARY}: no exports, ok")
