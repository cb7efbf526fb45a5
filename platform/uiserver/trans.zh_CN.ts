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
<context>
    <name>CertListDialog</name>
    <message>
        <source>Form</source>
        <translation>选择容器</translation>
    </message>
    <message>
        <source>Please select the container to be overlapped:</source>
        <translation>请选择要覆盖的容器：</translation>
    </message>
    <message>
        <source>Container name:</source>
        <translation>容器名称：</translation>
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
    <name>ChangePINDialog</name>
    <message>
        <source>Form</source>
        <translation>窗口</translation>
    </message>
    <message>
        <source>The original USBKey password:</source>
        <translation>原USBKey密码：</translation>
    </message>
    <message>
        <source>The new USBKey password:</source>
        <translation>新USBKey密码：</translation>
    </message>
    <message>
        <source>Confirm the USBKey password:</source>
        <translation>确认新密码：</translation>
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
        <source>Change USBKey password</source>
        <translation>修改USBKey密码</translation>
    </message>
    <message>
        <source>Change USBKey so password</source>
        <translation>修改USBKey管理员密码</translation>
    </message>
    <message>
        <source>Set USBKey password</source>
        <translation>设置USBKey密码</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_CHANGEPIN_ANNOTATION</source>
        <translation>密码长度为%1-%2位，建议混合使用数字、字母和符号；不接受123456、qwerty之类的连续字符、重复字符和常见单词。</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_SETPIN_ANNOTATION</source>
        <translation>请为USBKey设置新密码，以替换初始密码。密码长度为%1-%2位，建议混合使用数字、字母和符号；不接受123456、qwerty之类的连续字符、重复字符和常见单词。</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_SETPIN_LABEL</source>
        <translation>设置密码：</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_CONFIRMPIN_LABEL</source>
        <translation>确认密码：</translation>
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
        <translation>强</translation>
    </message>
    <message>
        <source>Forbidden</source>
        <translation>禁止使用</translation>
    </message>
    <message>
        <source>Length Inconsistent</source>
        <translation>长度不一致</translation>
    </message>
    <message>
        <source>PIN Inconsistent</source>
        <translation>密码不一致</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>警告</translation>
    </message>
    <message>
        <source>the same pin</source>
        <translation>新密码不能与原密码相同</translation>
    </message>
</context>
<context>
    <name>WaitingDialog</name>
    <message>
        <source>Generate Key Pair</source>
        <translation>生成密钥对</translation>
    </message>
    <message>
        <source>USBKey is generating key pair, please waiting...</source>
        <translation>USBKey正在生成密钥对，请稍候...</translation>
    </message>
    <message>
        <source>Transmit Signature Data</source>
        <translation>传输签名数据</translation>
    </message>
    <message>
        <source>USBKey is Transmitting Signature Data, please waiting...</source>
        <translation>USBKey正在传输签名数据，请稍候...</translation>
    </message>
    <message>
        <source>Verify user pin</source>
        <translation>验证用户密码</translation>
    </message>
    <message>
        <source>Please press OK button on USBKey</source>
        <translation>请按下USBKey上的OK键</translation>
    </message>
    <message>
        <source>Change user pin</source>
        <translation>修改用户密码</translation>
    </message>
    <message>
        <source>Unlock pin</source>
        <translation>解锁密码</translation>
    </message>
    <message>
        <source>Trade Confirm</source>
        <translation>交易确认</translation>
    </message>
    <message>
        <source>You will do trade signature! Please check the data on the usbkey screen</source>
        <translation>您将进行交易签名！请核对USBKey屏幕上显示的数据</translation>
    </message>
    <message>
        <source>You will restore UKey to default status</source>
        <translation>恢复USBKey初始状态</translation>
    </message>
    <message>
        <source>Verify admin pin</source>
        <translation>验证管理员密码</translation>
    </message>
    <message>
        <source>Change admin pin</source>
        <translation>修改管理员密码</translation>
    </message>
    <message>
        <source>You will set the user pin</source>
        <translation>设置用户密码</translation>
    </message>
    <message>
        <source>Unknown Type</source>
        <translation>未知类型</translation>
    </message>
    <message>
        <source>unknown request %1</source>
        <translation>未知请求%1</translation>
    </message>
    <message>
        <source>Please press OK button on USBKey in &lt;font color=&quot;red&quot;&gt;%1&lt;/font&gt; second(s)</source>
        <translation>请在&lt;font color=&quot;red&quot;&gt;%1&lt;/font&gt;秒内按下USBKey上的OK键</translation>
    </message>
</context>
<context>
    <name>SimpleSoftKeyboard</name>
    <message>
        <source>Form</source>
        <translation>软键盘</translation>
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
        <translation>软键盘</translation>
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
        <translation>窗口</translation>
    </message>
    <message>
        <source>Old PIN:</source>
        <translation>原密码：</translation>
    </message>
    <message>
        <source>New PIN:</source>
        <translation>新密码：</translation>
    </message>
    <message>
        <source>Confirm PIN:</source>
        <translation>确认密码：</translation>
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
        <source>Change USBKey password</source>
        <translation>修改USBKey密码</translation>
    </message>
    <message>
        <source>Change USBKey so password</source>
        <translation>修改USBKey管理员密码</translation>
    </message>
    <message>
        <source>Unblock USBKey password</source>
        <translation>解锁USBKey密码</translation>
    </message>
    <message>
        <source>Set USBKey password</source>
        <translation>设置USBKey密码</translation>
    </message>
    <message>
        <source>Input User Pin:</source>
        <translation>请输入用户密码：</translation>
    </message>
    <message>
        <source>Input Admin Pin:</source>
        <translation>请输入管理员密码：</translation>
    </message>
    <message>
        <source>IDC_CUSTOM_PIN_ANNOTATION</source>
        <translation>密码长度为%1-%2位。</translation>
    </message>
    <message>
        <source>PIN doesn&apos;t match</source>
        <translation>两次输入的密码不一致</translation>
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
