<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>FIFO_Service</name>
    <message>
        <source>USBKey password error</source>
        <translation>USBKey password error</translation>
    </message>
    <message>
        <source>There are %1 times remaining</source>
        <translation>%1 attempts remaining</translation>
    </message>
    <message>
        <source>Default PIN Is Forbidden</source>
        <translation>The default PIN is not allowed</translation>
    </message>
</context>
<context>
    <name>MessageDialog</name>
    <message>
        <source>启衡证书管理工具</source>
        <translation>Qiheng Certificate Manager</translation>
    </message>
    <message>
        <source>Title_ChangePIN</source>
        <translation>Change PIN</translation>
    </message>
    <message>
        <source>Change PIN Successed</source>
        <translation>The PIN was changed successfully</translation>
    </message>
    <message>
        <source>User Cancel</source>
        <translation>Cancelled by the user</translation>
    </message>
    <message>
        <source>PIN Locked</source>
        <translation>The PIN is locked</translation>
    </message>
    <message>
        <source>Change PIN Timeout</source>
        <translation>Changing the PIN timed out</translation>
    </message>
    <message>
        <source>Default PIN Is Forbidden</source>
        <translation>The default PIN is not allowed</translation>
    </message>
    <message>
        <source>Change PIN Failed</source>
        <translation>Changing the PIN failed</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>VerifyPINDialog</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>The original USBKey password:</source>
        <translation>Current USBKey password:</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Verify USBKey password</source>
        <translation>Verify USBKey password</translation>
    </message>
    <message>
        <source>Verify USBKey so password</source>
        <translation>Verify USBKey administrator password</translation>
    </message>
    <message>
        <source>Input User Pin:</source>
        <translation>Enter the user PIN (%1 to %2 characters):</translation>
    </message>
    <message>
        <source>Input Admin Pin:</source>
        <translation>Enter the administrator PIN (%1 to %2 characters):</translation>
    </message>
</context>
</TS>
