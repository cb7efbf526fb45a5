# cmake -DLRELEASE=... -DTS_DIR=... -DOUT_DIR=... -P check_translations.cmake
# Fails when a catalogue of the UI server holds a message lrelease counts as
# unfinished, or one left over from an older source (vanished, obsolete).
file(GLOB catalogues "${TS_DIR}/*.ts")
if(NOT catalogues)
  message(FATAL_ERROR "no .ts files in ${TS_DIR}")
endif()
file(MAKE_DIRECTORY "${OUT_DIR}")
foreach(ts IN LISTS catalogues)
  get_filename_component(name "${ts}" NAME_WE)
  execute_process(
    COMMAND "${LRELEASE}" -nounfinished "${ts}" -qm "${OUT_DIR}/${name}.qm"
    OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE rc)
  message("${report}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lrelease failed on ${ts}")
  endif()
  if(NOT report MATCHES "\\(([0-9]+) finished and 0 unfinished\\)" OR CMAKE_MATCH_1 EQUAL 0)
    message(FATAL_ERROR "${ts}: unfinished or no translations")
  endif()
  file(READ "${ts}" text)
  if(text MATCHES "type=\"(unfinished|vanished|obsolete)\"")
    message(FATAL_ERROR "${ts}: a message is marked ${CMAKE_MATCH_1}")
  endif()
endforeach()
