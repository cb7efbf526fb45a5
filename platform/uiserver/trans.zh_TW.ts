<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW" sourcelanguage="en">
<context>
    <name>FIFO_Service</name>
    <message>
        <source>USBKey password error</source>
        <translation>USBKey密碼錯誤</translation>
    </message>
    <message>
        <source>There are %1 times remaining</source>
        <translation>您還有%1次重試機會</translation>
    </message>
    <message>
        <source>Default PIN Is Forbidden</source>
        <translation>不允許使用預設密碼</translation>
    </message>
</context>
<context>
    <name>MessageDialog</name>
    <message>
        <source>启衡证书管理工具</source>
        <translation>啟衡證書管理工具</translation>
    </message>
    <message>
        <source>Title_ChangePIN</source>
        <translation>修改密碼</translation>
    </message>
    <message>
        <source>Change PIN Successed</source>
        <translation>密碼修改成功</translation>
    </message>
    <message>
        <source>User Cancel</source>
        <translation>使用者已取消</translation>
    </message>
    <message>
        <source>PIN Locked</source>
        <translation>密碼已鎖定</translation>
    </message>
    <message>
        <source>Change PIN Timeout</source>
        <translation>修改密碼逾時</translation>
    </message>
    <message>
        <source>Default PIN Is Forbidden</source>
        <translation>不允許使用預設密碼</translation>
    </message>
    <message>
        <source>Change PIN Failed</source>
        <translation>密碼修改失敗</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>重試</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>確定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>VerifyPINDialog</name>
    <message>
        <source>Form</source>
        <translation>視窗</translation>
    </message>
    <message>
        <source>The original USBKey password:</source>
        <translation>原USBKey密碼：</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>確定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Verify USBKey password</source>
        <translation>驗證USBKey密碼</translation>
    </message>
    <message>
        <source>Verify USBKey so password</source>
        <translation>驗證USBKey管理員密碼</translation>
    </message>
    <message>
        <source>Input User Pin:</source>
        <translation>請輸入使用者密碼（%1-%2位）：</translation>
    </message>
    <message>
        <source>Input Admin Pin:</source>
        <translation>請輸入管理員密碼（%1-%2位）：</translation>
    </message>
</context>
<context>
    <name>CertListDialog</name>
    <message>
        <source>Form</source>
        <translation>選擇容器</translation>
    </message>
    <message>
        <source>Please select the container to be overlapped:</source>
        <translation>請選擇要覆蓋的容器：</translation>
    </message>
    <message>
        <source>Container name:</source>
        <translation>容器名稱：</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>確定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>ChangePINDialog</name>
    <message>
        <source>Form</source>
        <translation>視窗</translation>
    </message>
    <message>
        <source>The original USBKey password:</source>
        <translation>原USBKey密碼：</translation>
    </message>
    <message>
        <source>The new USBKey password:</source>
        <translation>新USBKey密碼：</translation>
    </message>
    <message>
        <source>Confirm the USBKey password:</source>
        <translation>確認新密碼：</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>確定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Change USBKey password</source>
        <translation>修改USBKey密碼</translation>
    </message>
    <message>
        <source>Change USBKey so password</source>
        <translation>修改USBKey管理員密碼</translation>
    </message>
    <message>
        <source>Set USBKey password</source>
        <translation>設定USBKey密碼</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_CHANGEPIN_ANNOTATION</source>
        <translation>密碼長度為%1-%2位，建議混合使用數字、字母和符號；不接受123456、qwerty之類的連續字元、重複字元和常見單字。</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_SETPIN_ANNOTATION</source>
        <translation>請為USBKey設定新密碼，以取代初始密碼。密碼長度為%1-%2位，建議混合使用數字、字母和符號；不接受123456、qwerty之類的連續字元、重複字元和常見單字。</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_SETPIN_LABEL</source>
        <translation>設定密碼：</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_CONFIRMPIN_LABEL</source>
        <translation>確認密碼：</translation>
    </message>
    <message>
        <source>Weak</source>
        <translation>弱</translation>
    </message>
    <message>
        <source>Middle</source>
        <translation>中</translation>
    </message>
    <message>
        <source>Strong</source>
        <translation>強</translation>
    </message>
    <message>
        <source>Forbidden</source>
        <translation>禁止使用</translation>
    </message>
    <message>
        <source>Length Inconsistent</source>
        <translation>長度不一致</translation>
    </message>
    <message>
        <source>PIN Inconsistent</source>
        <translation>密碼不一致</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>警告</translation>
    </message>
    <message>
        <source>the same pin</source>
        <translation>新密碼不能與原密碼相同</translation>
    </message>
</context>
<context>
    <name>WaitingDialog</name>
    <message>
        <source>Generate Key Pair</source>
        <translation>生成密鑰對</translation>
    </message>
    <message>
        <source>USBKey is generating key pair, please waiting...</source>
        <translation>USBKey正在生成密鑰對，請稍候...</translation>
    </message>
    <message>
        <source>Transmit Signature Data</source>
        <translation>傳輸簽名數據</translation>
    </message>
    <message>
        <source>USBKey is Transmitting Signature Data, please waiting...</source>
        <translation>USBKey正在傳輸簽名數據，請稍候...</translation>
    </message>
    <message>
        <source>Verify user pin</source>
        <translation>驗證用戶密碼</translation>
    </message>
    <message>
        <source>Please press OK button on USBKey</source>
        <translation>請按下USBKey上的OK鍵</translation>
    </message>
    <message>
        <source>Change user pin</source>
        <translation>修改用戶密碼</translation>
    </message>
    <message>
        <source>Unlock pin</source>
        <translation>解鎖密碼</translation>
    </message>
    <message>
        <source>Trade Confirm</source>
        <translation>交易確認</translation>
    </message>
    <message>
        <source>You will do trade signature! Please check the data on the usbkey screen</source>
        <translation>您將進行交易簽名！請核對USBKey螢幕上顯示的數據</translation>
    </message>
    <message>
        <source>You will restore UKey to default status</source>
        <translation>恢復USBKey初始狀態</translation>
    </message>
    <message>
        <source>Verify admin pin</source>
        <translation>驗證管理員密碼</translation>
    </message>
    <message>
        <source>Change admin pin</source>
        <translation>修改管理員密碼</translation>
    </message>
    <message>
        <source>You will set the user pin</source>
        <translation>設定用戶密碼</translation>
    </message>
    <message>
        <source>Unknown Type</source>
        <translation>未知類型</translation>
    </message>
    <message>
        <source>unknown request %1</source>
        <translation>未知請求%1</translation>
    </message>
    <message>
        <source>Please press OK button on USBKey in &lt;font color=&quot;red&quot;&gt;%1&lt;/font&gt; second(s)</source>
        <translation>請在&lt;font color=&quot;red&quot;&gt;%1&lt;/font&gt;秒內按下USBKey上的OK鍵</translation>
    </message>
</context>
<context>
    <name>SimpleSoftKeyboard</name>
    <message>
        <source>Form</source>
        <translation>軟鍵盤</translation>
    </message>
    <message>
        <source>0</source>
        <translation>0</translation>
    </message>
    <message>
        <source>a</source>
        <translation>a</translation>
    </message>
    <message>
        <source>.</source>
        <translation>.</translation>
    </message>
    <message>
        <source>&lt;-</source>
        <translation>&lt;-</translation>
    </message>
    <message>
        <source>shift</source>
        <translation>shift</translation>
    </message>
</context>
<context>
    <name>SoftKeyboard</name>
    <message>
        <source>Form</source>
        <translation>軟鍵盤</translation>
    </message>
    <message>
        <source>0</source>
        <translation>0</translation>
    </message>
    <message>
        <source>a</source>
        <translation>a</translation>
    </message>
    <message>
        <source>.</source>
        <translation>.</translation>
    </message>
    <message>
        <source>&lt;-</source>
        <translation>&lt;-</translation>
    </message>
    <message>
        <source>shift</source>
        <translation>shift</translation>
    </message>
</context>
<context>
    <name>PINDialog</name>
    <message>
        <source>Form</source>
        <translation>視窗</translation>
    </message>
    <message>
        <source>Old PIN:</source>
        <translation>原密碼：</translation>
    </message>
    <message>
        <source>New PIN:</source>
        <translation>新密碼：</translation>
    </message>
    <message>
        <source>Confirm PIN:</source>
        <translation>確認密碼：</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>確定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Verify USBKey password</source>
        <translation>驗證USBKey密碼</translation>
    </message>
    <message>
        <source>Verify USBKey so password</source>
        <translation>驗證USBKey管理員密碼</translation>
    </message>
    <message>
        <source>Change USBKey password</source>
        <translation>修改USBKey密碼</translation>
    </message>
    <message>
        <source>Change USBKey so password</source>
        <translation>修改USBKey管理員密碼</translation>
    </message>
    <message>
        <source>Unblock USBKey password</source>
        <translation>解鎖USBKey密碼</translation>
    </message>
    <message>
        <source>Set USBKey password</source>
        <translation>設定USBKey密碼</translation>
    </message>
    <message>
        <source>Input User Pin:</source>
        <translation>請輸入使用者密碼：</translation>
    </message>
    <message>
        <source>Input Admin Pin:</source>
        <translation>請輸入管理員密碼：</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_PIN_ANNOTATION</source>
        <translation>密碼長度為%1-%2位。</translation>
    </message>
    <message>
        <source>PIN doesn&apos;t match</source>
        <translation>兩次輸入的密碼不一致</translation>
    </message>
    <message>
        <source>✔</source>
        <translation>✔</translation>
    </message>
    <message>
        <source>✘</source>
        <translation>✘</translation>
    </message>
</context>
</TS>
