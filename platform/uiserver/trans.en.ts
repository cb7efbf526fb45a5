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
<context>
    <name>CertListDialog</name>
    <message>
        <source>Form</source>
        <translation>Select a container</translation>
    </message>
    <message>
        <source>Please select the container to be overlapped:</source>
        <translation>Please select the container to overwrite:</translation>
    </message>
    <message>
        <source>Container name:</source>
        <translation>Container name:</translation>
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
    <name>ChangePINDialog</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
    <message>
        <source>The original USBKey password:</source>
        <translation>Current PIN:</translation>
    </message>
    <message>
        <source>The new USBKey password:</source>
        <translation>New PIN:</translation>
    </message>
    <message>
        <source>Confirm the USBKey password:</source>
        <translation>Confirm new PIN:</translation>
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
        <source>Change USBKey password</source>
        <translation>Change USBKey password</translation>
    </message>
    <message>
        <source>Change USBKey so password</source>
        <translation>Change USBKey administrator password</translation>
    </message>
    <message>
        <source>Set USBKey password</source>
        <translation>Set USBKey password</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_CHANGEPIN_ANNOTATION</source>
        <translation>The PIN has %1 to %2 characters. Mix digits, letters and symbols; runs such as 123456 or qwerty, repeated characters and common words are not accepted.</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_SETPIN_ANNOTATION</source>
        <translation>Choose a new PIN for this USBKey in place of its initial one: %1 to %2 characters. Mix digits, letters and symbols; runs such as 123456 or qwerty, repeated characters and common words are not accepted.</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_SETPIN_LABEL</source>
        <translation>New PIN:</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_CONFIRMPIN_LABEL</source>
        <translation>Confirm new PIN:</translation>
    </message>
    <message>
        <source>Weak</source>
        <translation>Weak</translation>
    </message>
    <message>
        <source>Middle</source>
        <translation>Medium</translation>
    </message>
    <message>
        <source>Strong</source>
        <translation>Strong</translation>
    </message>
    <message>
        <source>Forbidden</source>
        <translation>Rejected</translation>
    </message>
    <message>
        <source>Length Inconsistent</source>
        <translation>Incomplete</translation>
    </message>
    <message>
        <source>PIN Inconsistent</source>
        <translation>No match</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>the same pin</source>
        <translation>The new PIN must differ from the current one.</translation>
    </message>
</context>
<context>
    <name>WaitingDialog</name>
    <message>
        <source>Generate Key Pair</source>
        <translation>Generating a Key Pair</translation>
    </message>
    <message>
        <source>USBKey is generating key pair, please waiting...</source>
        <translation>The USBKey is generating a key pair, please wait...</translation>
    </message>
    <message>
        <source>Transmit Signature Data</source>
        <translation>Transferring Data to Sign</translation>
    </message>
    <message>
        <source>USBKey is Transmitting Signature Data, please waiting...</source>
        <translation>The USBKey is receiving the data to sign, please wait...</translation>
    </message>
    <message>
        <source>Verify user pin</source>
        <translation>Verify User PIN</translation>
    </message>
    <message>
        <source>Please press OK button on USBKey</source>
        <translation>Please press the OK button on the USBKey</translation>
    </message>
    <message>
        <source>Change user pin</source>
        <translation>Change User PIN</translation>
    </message>
    <message>
        <source>Unlock pin</source>
        <translation>Unlock PIN</translation>
    </message>
    <message>
        <source>Trade Confirm</source>
        <translation>Confirm Transaction</translation>
    </message>
    <message>
        <source>You will do trade signature! Please check the data on the usbkey screen</source>
        <translation>You are about to sign a transaction. Please check the data on the USBKey&apos;s screen</translation>
    </message>
    <message>
        <source>You will restore UKey to default status</source>
        <translation>Restore the USBKey to Its Initial State</translation>
    </message>
    <message>
        <source>Verify admin pin</source>
        <translation>Verify Administrator PIN</translation>
    </message>
    <message>
        <source>Change admin pin</source>
        <translation>Change Administrator PIN</translation>
    </message>
    <message>
        <source>You will set the user pin</source>
        <translation>Set the User PIN</translation>
    </message>
    <message>
        <source>Unknown Type</source>
        <translation>Unknown Type</translation>
    </message>
    <message>
        <source>unknown request %1</source>
        <translation>Unknown request %1</translation>
    </message>
    <message>
        <source>Please press OK button on USBKey in &lt;font color=&quot;red&quot;&gt;%1&lt;/font&gt; second(s)</source>
        <translation>Please press the OK button on the USBKey within &lt;font color=&quot;red&quot;&gt;%1&lt;/font&gt; second(s)</translation>
    </message>
</context>
<context>
    <name>SimpleSoftKeyboard</name>
    <message>
        <source>Form</source>
        <translation>Soft keyboard</translation>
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
        <translation>Soft keyboard</translation>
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
        <translation>Form</translation>
    </message>
    <message>
        <source>Old PIN:</source>
        <translation>Current PIN:</translation>
    </message>
    <message>
        <source>New PIN:</source>
        <translation>New PIN:</translation>
    </message>
    <message>
        <source>Confirm PIN:</source>
        <translation>Confirm PIN:</translation>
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
        <source>Change USBKey password</source>
        <translation>Change USBKey password</translation>
    </message>
    <message>
        <source>Change USBKey so password</source>
        <translation>Change USBKey administrator password</translation>
    </message>
    <message>
        <source>Unblock USBKey password</source>
        <translation>Unblock USBKey password</translation>
    </message>
    <message>
        <source>Set USBKey password</source>
        <translation>Set USBKey password</translation>
    </message>
    <message>
        <source>Input User Pin:</source>
        <translation>User PIN:</translation>
    </message>
    <message>
        <source>Input Admin Pin:</source>
        <translation>Administrator PIN:</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_PIN_ANNOTATION</source>
        <translation>The PIN has %1 to %2 characters.</translation>
    </message>
    <message>
        <source>PIN doesn&apos;t match</source>
        <translation>The PINs do not match</translation>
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
