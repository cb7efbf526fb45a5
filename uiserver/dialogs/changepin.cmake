# The PIN quality rules (PINDialog::IsValidPIN), by which every dialog that
# chooses a new PIN grades it: logic only, so Qt Core alone.
add_library(uiserver_pinquality STATIC pindialog.cpp pindialog.h PINAnswer.h)
target_link_libraries(uiserver_pinquality PUBLIC Qt5::Core)
kq_sanitize(uiserver_pinquality)

# The change-PIN dialog; its same-PIN warning is a message box.
uiserver_dialog_library(uiserver_changepindialog
  changepindialog.cpp changepindialog.h changepindialog.ui PINAnswer.h pindialog.h WindowDrag.h DialogSupport.h)
target_link_libraries(uiserver_changepindialog PUBLIC uiserver_pinquality uiserver_messagedialog)
