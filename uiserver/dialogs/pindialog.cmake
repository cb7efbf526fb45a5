# The PIN dialog with the on-screen keyboard (soft keyboards in
# uiserver/softkeyboard/).
uiserver_dialog_library(uiserver_pindialog
  pindialog.cpp pindialog.h pindialog.ui PINAnswer.h PINRecord.h DialogSupport.h)
target_link_libraries(uiserver_pindialog PUBLIC uiserver_pinquality uiserver_softkeyboard)
