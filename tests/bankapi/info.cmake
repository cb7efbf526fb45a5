# Tests of the exports that report versions, vendor and device information or
# set the charset and language, through the variant library (BankLibrary.h)
# with the token-manager double, the captured log and a fake lsusb.

# The fake lsusb under its real name, in a directory of its own.
configure_file("${CMAKE_CURRENT_LIST_DIR}/doubles/lsusb.sh" "${bankapi_fixtures}/fake-lsusb/lsusb"
  COPYONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(TARGET bankapi_info)
  bankapi_add_test(bankapi_info_tests SOURCES DeviceInfoTests.cpp
    LIBS bankapi_testsupport bankapi_settings
    PROPERTIES RESOURCE_LOCK bankapi_dirs)
  target_compile_definitions(bankapi_info_tests PRIVATE
    BANKAPI_FAKE_LSUSB_DIR="${bankapi_fixtures}/fake-lsusb")
  add_dependencies(bankapi_info_tests ${bankapi_test_targets})
endif()
