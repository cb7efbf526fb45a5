# The waiting dialog (WaitingDialog, TypeOfWaitingDlg, the parameter text):
# it hands nothing back, so it needs no controller interface.
uiserver_dialog_library(uiserver_waitingdialog
  waitingdialog.cpp waitingdialog.h waitingdialog.ui)
