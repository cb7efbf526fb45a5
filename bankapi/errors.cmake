# bankapi_errors: the status table ErrInfoTable, Err_KQ2JT and the body of
# GetErrorMsg (ErrorMessages.h). Static, hidden like the rest of the library;
# the table itself is exported data (its declaration says so), everything
# else is reached only through the entry file. Logs through the LogA binding
# that the library links.
add_library(bankapi_errors STATIC "${CMAKE_CURRENT_LIST_DIR}/ErrorMessages.cpp")
kq_sanitize(bankapi_errors)
