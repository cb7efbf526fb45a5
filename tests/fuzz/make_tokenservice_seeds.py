#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_tokenservice_messages into
corpus/tokenservice_messages/ (run it again after changing it; inputs the
fuzzer found and that were added by hand stay).

An input is what a client writes on its connection: frames of a 12-byte
header (type, token id, data length; host order) and the data. The fuzz
target's server has keys 0x20000010 and 0x20000020 (the second held by
another connection), and its client is process 4242 of user 1000.
"""
import os
import struct

KEY1, KEY2, UNKNOWN = 0x20000010, 0x20000020, 0x12345670
MAGIC = 0x4B514B43
PID, OWNER = 4242, b"000003E8\0"
T = dict(EstablishContext=0x8010, ReleaseContext=0x8020, GetDevList=0x8030,
         Connect=0x8040, Disconnect=0x8050, BeginTransaction=0x8060,
         EndTransaction=0x8070, TransmitAPDU=0x8080, IsDevPresent=0x8090,
         GetDevDescription=0x80A0, GetPINCache=0x80B0, SetPINCache=0x80C0,
         SetCurrentADF=0x80D0, ClearADFPinCache=0x80E0, GetCurrentADF=0x80F0,
         ClearGlobalPINCache=0x8100, EnableTradeSignPINCounter=0x8110,
         GetTradeSignPINCount=0x8120, IncrementTradeSignPINCount=0x8130)


def u32(v):
    return struct.pack("<I", v)


def frame(kind, token=KEY1, data=b"", length=None):
    code = T[kind] if isinstance(kind, str) else kind
    return struct.pack("<III", code, token, len(data) if length is None else length) + data


def set_pin(token=KEY1, proc=0, owner=OWNER, value=b"123456", lifetime=60):
    return frame("SetPINCache", token, u32(proc) + u32(lifetime) + owner + value)


def get_pin(token=KEY1, proc=0, owner=OWNER):
    return frame("GetPINCache", token, u32(proc) + owner)


one_of_each = {
    "EstablishContext": frame("EstablishContext", MAGIC),
    "ReleaseContext": frame("ReleaseContext", 0),
    "GetDevList": frame("GetDevList", 0, b"KEY:usb\0"),
    "Connect": frame("Connect"),
    "Disconnect": frame("Disconnect"),
    "BeginTransaction": frame("BeginTransaction"),
    "EndTransaction": frame("EndTransaction"),
    "TransmitAPDU": frame("TransmitAPDU", KEY1, bytes.fromhex("00A4040002 3F00".replace(" ", ""))),
    "IsDevPresent": frame("IsDevPresent"),
    "GetDevDescription": frame("GetDevDescription"),
    "GetPINCache": get_pin(),
    "SetPINCache": set_pin(),
    "SetCurrentADF": frame("SetCurrentADF", KEY1, u32(1)),
    "ClearADFPinCache": frame("ClearADFPinCache", KEY1, u32(1) + u32(PID) + b"\0"),
    "GetCurrentADF": frame("GetCurrentADF"),
    "ClearGlobalPINCache": frame("ClearGlobalPINCache", 0),
    "EnableTradeSignPINCounter": frame("EnableTradeSignPINCounter", KEY1, b"\1"),
    "GetTradeSignPINCount": frame("GetTradeSignPINCount"),
    "IncrementTradeSignPINCount": frame("IncrementTradeSignPINCount"),
}

seeds = {"type-" + name: data for name, data in one_of_each.items()}
seeds.update({
    # conversations, one frame after the other
    "session-transaction": frame("EstablishContext", MAGIC) + frame("GetDevList", 0)
    + frame("Connect") + frame("BeginTransaction")
    + frame("TransmitAPDU", KEY1, bytes.fromhex("0084000008"))
    + frame("EndTransaction") + frame("Disconnect") + frame("ReleaseContext", 0),
    "session-held-key": frame("Connect", KEY2) + frame("BeginTransaction", KEY2)
    + frame("TransmitAPDU", KEY2, bytes.fromhex("00B0000010")) + frame("EndTransaction", KEY2)
    + frame("GetDevDescription", KEY2),
    "session-pin-user": set_pin() + get_pin() + frame("ClearADFPinCache", KEY1, u32(0) + u32(0) + b"\0")
    + get_pin(),
    "session-pin-process": set_pin(proc=PID, owner=b"\0", value=b"87654321")
    + get_pin(proc=PID, owner=b"\0") + frame("SetCurrentADF", KEY1, u32(3))
    + frame("GetCurrentADF") + frame("ClearADFPinCache", KEY1, u32(3) + u32(PID) + b"\0"),
    "session-pin-other-user": set_pin(owner=b"000003E9\0") + get_pin(proc=PID + 1, owner=b"\0"),
    "session-pin-no-nul": frame("SetPINCache", KEY1, u32(0) + u32(5) + b"000003E8"),
    "session-trade-sign": frame("EnableTradeSignPINCounter", KEY1, b"\1")
    + frame("IncrementTradeSignPINCount") * 3 + frame("GetTradeSignPINCount")
    + frame("EnableTradeSignPINCounter", KEY1, b"\0") + frame("IncrementTradeSignPINCount"),
    "session-key-answers": frame("Connect", KEY1)
    + frame("TransmitAPDU", KEY1, bytes.fromhex("00B0FFFF00"))
    + frame("TransmitAPDU", KEY1, bytes.fromhex("FF00000000"))
    + frame("TransmitAPDU", KEY1, bytes.fromhex("80190000"))
    + frame("TransmitAPDU", KEY1, b"\x00"),
    "session-dev-list-filters": frame("GetDevList", 0, b"a:usb,b:\0")
    + frame("GetDevList", 0, b"a:SIM0002,b:cd-rom") + frame("GetDevList", 0, b"x:nothing")
    + frame("GetDevList", 0, b"a:" + b"u" * 258),
    "session-unknown-keys": frame("Connect", UNKNOWN) + frame("IsDevPresent", UNKNOWN)
    + frame("TransmitAPDU", UNKNOWN, b"\0\0\0\0") + get_pin(UNKNOWN) + frame("IsDevPresent", KEY2),
    "session-context-again": frame("EstablishContext", MAGIC) * 2 + frame("EstablishContext", MAGIC + 1),
    # refused lengths and values: each ends the connection
    "bad-release-with-data": frame("ReleaseContext", 0, b"\0"),
    "bad-adf-short": frame("SetCurrentADF", KEY1, b"\1\0\0"),
    "bad-transmit-empty": frame("TransmitAPDU"),
    "bad-transmit-long": frame("TransmitAPDU", KEY1, b"\0" * 8193),
    "bad-pin-short": frame("GetPINCache", KEY1, u32(0)),
    "bad-dev-list-long": frame("GetDevList", 0, b"a:" + b"x" * 259),
    "bad-dev-list-no-colon": frame("GetDevList", 0, b"a:usb,usb"),
    "bad-dev-list-trailing-comma": frame("GetDevList", 0, b"a:usb,"),
    "bad-trade-sign-two-bytes": frame("EnableTradeSignPINCounter", KEY1, b"\1\1"),
    "bad-unknown-type": frame(0x8140, KEY1, u32(1)) + frame("Connect"),
    "bad-after-good": frame("Connect") + frame("BeginTransaction") + frame("Disconnect", KEY1, b"\0")
    + frame("TransmitAPDU", KEY1, b"\0\0\0\0"),
    # framing
    "frame-oversize": frame("TransmitAPDU", KEY1, b"", length=10241) + b"\0" * 64,
    "frame-length-all-ones": frame("Connect", KEY1, b"", length=0xFFFFFFFF),
    "frame-largest": frame("EstablishContext", MAGIC, b"\xAB" * 10240) + frame("Connect"),
    "frame-cut-header": frame("Connect")[:7],
    "frame-cut-data": frame("TransmitAPDU", KEY1, b"", length=20) + b"\0\xA4\0\0\0",
    "frame-cut-after-good": frame("Connect") + frame("BeginTransaction")[:11],
    "frame-empty": b"",
})

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "tokenservice_messages")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {out}")
