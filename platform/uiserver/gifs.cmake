# The waiting dialog's animated key pictures, drawn at build time by
# uiserver_gifgen through our own GIF writer (Qt reads GIF but cannot write
# it) into the staged files/lib/, which is the SAFEPATH of the staged
# KQUIConf.ini, and installed to files/lib/.
#
# A build tool, never installed nor instrumented; the writer's tests compile
# gifwriter.cpp themselves.
add_executable(uiserver_gifgen generate_gifs.cpp gifwriter.cpp gifwriter.h)
target_link_libraries(uiserver_gifgen PRIVATE Qt5::Gui)

set(gifs DisplayKey.gif DisplayKeyBLE.gif DisplayKeyR61.gif DisplayKeyT57.gif)
list(TRANSFORM gifs PREPEND "${KQ_STAGE_LIB}/" OUTPUT_VARIABLE gif_files)
add_custom_command(OUTPUT ${gif_files}
  COMMAND uiserver_gifgen "${KQ_STAGE_LIB}"
  DEPENDS uiserver_gifgen
  COMMENT "Animations of the waiting dialog"
  VERBATIM)
add_custom_target(uiserver_gifs ALL DEPENDS ${gif_files})
install(FILES ${gif_files} DESTINATION files/lib)
