#!/usr/bin/env python3
"""Fake USB hot-plug of simulated keys for the rig's private pcscd.

pcscd finds USB readers through libudev: at start-up it enumerates the "usb"
devices under /sys, and afterwards it listens for udev messages on the
NETLINK_KOBJECT_UEVENT multicast group of udev (2), keeping only those of
subsystem "usb", devtype "usb_interface". For each interface it reads the
parent device's idVendor, idProduct, serial and devnode and the interface's
bInterfaceNumber from sysfs, then loads the reader driver whose Info.plist
lists that vendor and product.

This script plays the kernel and udev for that: it writes the sysfs entries
of a USB device and its interface and sends libudev-format "add" and
"remove" messages. Run it inside pcscd's namespaces, where /sys and /run are
private tmpfs mounts and the network namespace keeps both our messages and
the real ones where they belong (scripts/rig.sh does that):

  kq_hotplug.py init                         empty sysfs skeleton
  kq_hotplug.py mkdev N --serial S [ids]     sysfs entries of key N only
  kq_hotplug.py add N --serial S [ids]       mkdev, then the "add" messages
  kq_hotplug.py remove N [ids]               "remove" messages, then rmdev
  ids: --vid HEX --pid HEX (default feed/3405)

Key N is USB device 1-N, devnode /dev/bus/usb/001/NNN; the reader driver
turns that device number back into the key's socket keyN.sock.
Environment: KQ_SYSFS overrides the sysfs root (for trying it outside the
namespace).
"""
import argparse
import os
import shutil
import socket
import struct
import sys
import time

NETLINK_KOBJECT_UEVENT = 15
UDEV_MONITOR_GROUP = 2
LIBUDEV_PREFIX = b"libudev\0"
LIBUDEV_MAGIC = 0xFEEDCAFE
LIBUDEV_HEADER_SIZE = 40

USB_MAJOR = 189
BUS = 1
MAX_DEVICE = 127  # USB addresses are 1..127


def murmur_hash2(data, seed=0):
    """32-bit MurmurHash2: libudev's hash for its socket filter fields."""
    m = 0x5BD1E995
    mask = 0xFFFFFFFF
    h = (seed ^ len(data)) & mask
    whole = len(data) & ~3
    for (k,) in struct.iter_unpack("<I", data[:whole]):
        k = (k * m) & mask
        k ^= k >> 24
        k = (k * m) & mask
        h = ((h * m) & mask) ^ k
    tail = data[whole:]
    if tail:
        for i, byte in reversed(list(enumerate(tail))):
            h ^= byte << (8 * i)
        h = (h * m) & mask
    h ^= h >> 13
    h = (h * m) & mask
    h ^= h >> 15
    return h


class FakeUsbKey:
    """Sysfs entries and uevent properties of simulated key N."""

    def __init__(self, sysfs, number, vid, pid, serial=None):
        if not 1 <= number <= MAX_DEVICE:
            raise ValueError("key number must be 1..%d" % MAX_DEVICE)
        self.sysfs = sysfs
        self.number = number
        self.vid = vid
        self.pid = pid
        self.serial = serial
        self.name = "%d-%d" % (BUS, number)
        self.device_path = "/devices/kqsim/usb%d/%s" % (BUS, self.name)
        self.interface_path = "%s/%s:1.0" % (self.device_path, self.name)
        self.devnode = "bus/usb/%03d/%03d" % (BUS, number)
        self.product = "%x/%x/100" % (vid, pid)

    def _sys(self, path):
        return self.sysfs + path

    def device_properties(self, devname):
        return [("DEVNAME", devname), ("DEVTYPE", "usb_device"),
                ("DRIVER", "usb"), ("PRODUCT", self.product),
                ("TYPE", "0/0/0"), ("BUSNUM", "%03d" % BUS),
                ("DEVNUM", "%03d" % self.number),
                ("MAJOR", str(USB_MAJOR)),
                ("MINOR", str((BUS - 1) * 128 + self.number - 1))]

    def interface_properties(self):
        # class 0b: a smart-card reader interface
        return [("DEVTYPE", "usb_interface"), ("PRODUCT", self.product),
                ("TYPE", "0/0/0"), ("INTERFACE", "11/0/0")]

    def create(self):
        device = self._sys(self.device_path)
        interface = self._sys(self.interface_path)
        os.makedirs(interface, exist_ok=True)
        # the kernel's uevent file names the devnode relative to /dev
        write_uevent(device, self.device_properties(self.devnode))
        write_attributes(device, {
            "idVendor": "%04x" % self.vid,
            "idProduct": "%04x" % self.pid,
            "busnum": str(BUS),
            "devnum": str(self.number),
            "manufacturer": "KQ",
            "product": "KQ simulated key",
            "serial": self.serial,
        })
        write_uevent(interface, self.interface_properties())
        write_attributes(interface, {
            "bInterfaceNumber": "00",
            "bInterfaceClass": "0b",
        })
        bus_usb = self._sys("/bus/usb")
        for path in (device, interface):
            link_to(os.path.join(path, "subsystem"), bus_usb)
            link_to(os.path.join(bus_usb, "devices", os.path.basename(path)),
                    path)

    def destroy(self):
        for path in (self.interface_path, self.device_path):
            link = self._sys("/bus/usb/devices/" + os.path.basename(path))
            if os.path.islink(link):
                os.unlink(link)
        shutil.rmtree(self._sys(self.device_path), ignore_errors=True)

    def events(self, action, seqnum):
        """The kernel announces a device before its interfaces and takes
        them away in the opposite order."""
        device = [("ACTION", action), ("DEVPATH", self.device_path),
                  ("SUBSYSTEM", "usb")] + \
            self.device_properties("/dev/" + self.devnode)
        interface = [("ACTION", action), ("DEVPATH", self.interface_path),
                     ("SUBSYSTEM", "usb")] + self.interface_properties()
        ordered = [device, interface] if action == "add" \
            else [interface, device]
        return [props + [("SEQNUM", str(seqnum + i))]
                for i, props in enumerate(ordered)]


def write_uevent(directory, properties):
    write_attributes(directory, {
        "uevent": "".join("%s=%s\n" % kv for kv in properties).rstrip("\n")})


def write_attributes(directory, attributes):
    for name, value in attributes.items():
        if value is None:
            continue
        with open(os.path.join(directory, name), "w") as f:
            f.write(value + "\n")


def link_to(link, target):
    if os.path.islink(link):
        return
    os.makedirs(os.path.dirname(link), exist_ok=True)
    os.symlink(os.path.relpath(target, os.path.dirname(link)), link)


def init_sysfs(sysfs):
    for directory in ("bus/usb/devices", "bus/usb/drivers",
                      "devices/kqsim/usb%d" % BUS, "class"):
        os.makedirs(os.path.join(sysfs, directory), exist_ok=True)


def libudev_message(properties):
    """One message as libudev's monitor sends it: a fixed header, then the
    properties as NUL-terminated KEY=value strings."""
    body = b"".join(("%s=%s" % kv).encode() + b"\0" for kv in properties)
    values = dict(properties)
    subsystem_hash = murmur_hash2(values["SUBSYSTEM"].encode())
    devtype_hash = murmur_hash2(values["DEVTYPE"].encode()) \
        if "DEVTYPE" in values else 0
    header = (LIBUDEV_PREFIX
              + struct.pack(">I", LIBUDEV_MAGIC)
              + struct.pack("=III", LIBUDEV_HEADER_SIZE, LIBUDEV_HEADER_SIZE,
                            len(body))
              # filter hashes, then the tag bloom filter (no tags)
              + struct.pack(">IIII", subsystem_hash, devtype_hash, 0, 0))
    assert len(header) == LIBUDEV_HEADER_SIZE
    return header + body


def broadcast(messages):
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW,
                       NETLINK_KOBJECT_UEVENT) as sock:
        sock.bind((0, 0))
        for message in messages:
            try:
                sock.sendto(message, (0, UDEV_MONITOR_GROUP))
            except ConnectionRefusedError:
                pass  # nobody listens (pcscd not up): not an error


def new_seqnum():
    # unique enough per namespace; libudev only refuses 0
    return (time.monotonic_ns() // 1000) % 2000000000 + 1


def main(argv):
    parser = argparse.ArgumentParser(
        description="Fake USB hot-plug of simulated keys.")
    parser.add_argument("command", choices=("init", "mkdev", "add", "remove"))
    parser.add_argument("number", type=int, nargs="?")
    parser.add_argument("--serial")
    parser.add_argument("--vid", default="feed")
    parser.add_argument("--pid", default="3405")
    args = parser.parse_args(argv)
    sysfs = os.environ.get("KQ_SYSFS", "/sys")

    init_sysfs(sysfs)
    if args.command == "init":
        return 0
    if args.number is None:
        parser.error("%s needs a key number" % args.command)
    try:
        key = FakeUsbKey(sysfs, args.number, int(args.vid, 16),
                         int(args.pid, 16), args.serial)
    except ValueError as e:
        parser.error(str(e))

    if args.command in ("mkdev", "add"):
        key.create()
    if args.command in ("add", "remove"):
        broadcast(libudev_message(props)
                  for props in key.events(args.command, new_seqnum()))
    if args.command == "remove":
        key.destroy()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
