# Tests of bankapi_errors (status table, Err_KQ2JT, GetErrorMsg's body),
# linked straight from the static library; the program defines the settings
# and the LogA pointer the library part reads.
bankapi_add_test(bankapi_error_tests
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/ErrorMessagesTests.cpp"
  LIBS bankapi_errors)
