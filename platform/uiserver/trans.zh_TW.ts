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
</TS>
