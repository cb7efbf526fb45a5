# The waiting dialog (WaitingDialog, TypeOfWaitingDlg, the parameter text):
# it hands nothing back, so it needs no controller interface.
uiserver_dialog_library(uiserver_waitingdialog
  waitingdialog.cpp waitingdialog.h waitingdialog.ui)
# The header includes the UI protocol's ui_protocol.h, which is no form.
set_source_files_properties(waitingdialog.h PROPERTIES SKIP_AUTOUIC ON)
