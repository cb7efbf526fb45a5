<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>FIFO_Service</name>
    <message>
        <source>USBKey password error</source>
        <translation>USBKey密码错误</translation>
    </message>
    <message>
        <source>There are %1 times remaining</source>
        <translation>您还有%1次重试机会</translation>
    </message>
    <message>
        <source>Default PIN Is Forbidden</source>
        <translation>不允许使用默认密码</translation>
    </message>
</context>
<context>
    <name>MessageDialog</name>
    <message>
        <source>启衡证书管理工具</source>
        <translation>启衡证书管理工具</translation>
    </message>
    <message>
        <source>Title_ChangePIN</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <source>Change PIN Successed</source>
        <translation>密码修改成功</translation>
    </message>
    <message>
        <source>User Cancel</source>
        <translation>用户已取消</translation>
    </message>
    <message>
        <source>PIN Locked</source>
        <translation>密码已锁定</translation>
    </message>
    <message>
        <source>Change PIN Timeout</source>
        <translation>修改密码超时</translation>
    </message>
    <message>
        <source>Default PIN Is Forbidden</source>
        <translation>不允许使用默认密码</translation>
    </message>
    <message>
        <source>Change PIN Failed</source>
        <translation>密码修改失败</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>重试</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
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
        <translation>窗口</translation>
    </message>
    <message>
        <source>The original USBKey password:</source>
        <translation>原USBKey密码：</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Verify USBKey password</source>
        <translation>验证USBKey密码</translation>
    </message>
    <message>
        <source>Verify USBKey so password</source>
        <translation>验证USBKey管理员密码</translation>
    </message>
    <message>
        <source>Input User Pin:</source>
        <translation>请输入用户密码（%1-%2位）：</translation>
    </message>
    <message>
        <source>Input Admin Pin:</source>
        <translation>请输入管理员密码（%1-%2位）：</translation>
    </message>
</context>
</TS>
