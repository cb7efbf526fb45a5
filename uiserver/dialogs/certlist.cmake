# uiserver_certlistdialog  CertListDialog  (ListAnswer)
uiserver_dialog_library(uiserver_certlistdialog
  certlistdialog.cpp certlistdialog.h certlistdialog.ui ListAnswer.h)
