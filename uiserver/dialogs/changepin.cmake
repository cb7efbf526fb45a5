# The PIN quality rules (PINDialog::IsValidPIN), by which every dialog that
# chooses a new PIN grades it: logic only (Widgets for the class's header).
add_library(uiserver_pinquality STATIC pinquality.cpp PINAnswer.h)
target_link_libraries(uiserver_pinquality PUBLIC Qt5::Widgets)
kq_sanitize(uiserver_pinquality)

# The change-PIN dialog; its same-PIN warning is a message box.
uiserver_dialog_library(uiserver_changepindialog
  changepindialog.cpp changepindialog.h changepindialog.ui PINAnswer.h PINRecord.h WindowDrag.h DialogSupport.h)
target_link_libraries(uiserver_changepindialog PUBLIC uiserver_pinquality uiserver_messagedialog)
