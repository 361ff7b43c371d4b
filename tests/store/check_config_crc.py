#!/usr/bin/env python3
"""Checks the configuration file's check line from outside the program.

The CRC is zlib's CRC-32 over the bytes from offset 12 to the end, rounded
up to whole 4-byte words with zero bytes. The probe program saves a file
(whose text must be the default text with one change) and must take a file
whose check line Python computed, and refuse one with a wrong check line.

usage: check_config_crc.py PATH_TO_SYS_PARAMS_PROBE
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

# The probe runs as a desk head, whose serial servers are on its own machine.
SERIAL_SERVER = "127.0.0.1"


def key(name, value):
    return "\t%s=%s" % (name, value)


def default_lines():
    return (
        [
            "#0x00000000#Config file for talvex, with CRC check",
            "#Called by talvexmarker and various scripts to setup configuration",
            "#The names are CASE SENSITIVE!!",
            "#Ethernet Configuration",
            key("TalUseDHCP", "0"),
            key("TalIpAddress", "192.168.100.100"),
            key("TalIpMask", "255.255.255.0"),
            key("TalIpBroadcast", "255.255.255.255"),
            key("TalIpGateway", "255.255.255.255"),
            key("TalIpDns1", "255.255.255.255"),
            key("TalIpDns2", "255.255.255.255"),
            "#Webserver Configuration",
            "\t",
            "#Tracking Configuration",
            key("EncoderResolution", "11.90"),
            key("InvertEncoderDirection", "0"),
            key("RisingEdgePartSense", "1"),
            key("SensorDistance", "3.1"),
            key("QuadEncoder", "1"),
            key("UseEncoderless", "0"),
            key("InternalPartTrigger", "0"),
            key("ExternalTrigger", "0"),
            "#part_pitch is in inches/second for tracking with no part sense",
            key("PartPitch", "4.8"),
            "#line_velocity is in inches/second for encoderless tracking",
            key("LineSpeed", "10.3"),
            "#motion_sine and motion_cosine combine to return MotionVector",
            key("motion_sine", "-1.0"),
            key("motion_cosine", "0"),
            key("BannerAngle", "3"),
            key("BannerAngleAdjust", "0.0"),
            "\t",
            "#Lens index: unknown=255, 80mm=6, 125mm=5, 200mm=2, 370mm=4, 125mm HP=7",
            key("TalLens", "2"),
            key("ObjectName", "Talvex%d"),
            key("KeyboardLocked", "0"),
            key("StartUpDrawing", "/"),
            key("MarkOnStart", "0"),
            "\t",
            "#Standalone Properties",
            key("StandaloneMode", "0"),
            key("UseControlFile", "0"),
            key("ClearingMarkSessionStart", "0"),
            key("ClearingMarkInterval", "0"),
            key("TalMarkLogLevel", "2"),
            "\t",
            "#Temperature Sensor",
            key("TalTempSensor", "0"),
            "\t",
            "#IP security",
            key("TalSecurityPW", "murl"),
            key("TalUseSecurity", "0"),
        ]
        + [key("TalIpRange%d" % i, "0.0.0.0/0.0.0.0") for i in range(10)]
        + [
            "\t",
            "#Network support",
            key("TalShareUser", "guest"),
            key("TalSharePassword", "murl"),
            key("TalShareServer", ""),
            key("TalShareName", ""),
            key("TalShareDomain", ""),
            key("TalShareReadOnly", "0"),
            "\t",
            "#User Defined",
            key("BitmapLaserDelay", "200"),
            key("TalAdjustPercent", "100.0000"),
            key("TalPowerAdjust", "1.0000"),
            key("UserFieldWidth", "134.0000"),
            key("UserFieldHeight", "165.0000"),
            key("WorkingDistance", "7.8740"),
            "\t",
            "#External Comms",
            key("ExternalCommType", "0"),
            key("ModbusUserFunction", "67"),
            key("SmartSerialClient", SERIAL_SERVER),
            key("EthernetSerialClient", SERIAL_SERVER),
            "\t",
            "\t",
            key("EnableAbortInput", "0"),
            key("EnableHeadReadyOutput", "0"),
            "#New Additions",
            "#The program does not have the capability to inject new config paramaters",
            "#under the different commented sections.  It is appended to the End of File",
        ]
    )


def file_crc(data):
    count = (len(data) - 9) & ~3
    covered = data[12:12 + count]
    covered += b"\0" * (count - len(covered))
    return zlib.crc32(covered) & 0xFFFFFFFF


def stamp(text):
    data = text.encode()
    return data[:1] + b"0x%08x" % file_crc(data) + data[11:]


def run(probe, root, *args):
    env = dict(os.environ, TALVEX_ROOT=root)
    return subprocess.run([probe] + list(args), env=env, capture_output=True, text=True)


ROOTS = []


def fresh_root():
    root = tempfile.mkdtemp(prefix="talvex-crc-")
    ROOTS.append(root)
    for d in ("home", "etc", "tmp", "var/run", "var/log"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    return root


def main():
    probe = sys.argv[1]
    failures = []

    # The program's save, read by Python.
    root = fresh_root()
    result = run(probe, root, "set", "TalLens", "5")
    if result.returncode != 0:
        failures.append("probe set failed: %d %s" % (result.returncode, result.stderr))
    else:
        data = open(os.path.join(root, "home/talvex.config"), "rb").read()
        lines = data.decode().split("\n")
        if lines[-1] != "":
            failures.append("the file does not end with a line feed")
        lines = lines[:-1]
        expected = default_lines()
        expected[33] = "TalLens=5"
        if len(lines) != 91:
            failures.append("%d lines, not 91" % len(lines))
        for i, (got, want) in enumerate(zip(lines[1:], expected[1:]), start=1):
            if got != want:
                failures.append("line %d: %r, expected %r" % (i + 1, got, want))
        if data[0:3] != b"#0x" or data[11:12] != b"#":
            failures.append("check line layout: %r" % data[:12])
        elif int(data[3:11], 16) != file_crc(data):
            failures.append("stored CRC %s, zlib computes 0x%08x" % (data[1:11].decode(), file_crc(data)))
        if lines[0][11:] != expected[0][11:]:
            failures.append("check line comment: %r" % lines[0])

    # A file Python stamped is taken; one with a wrong check line is not.
    text = "\n".join(default_lines()).replace("\tTalLens=2", "\tTalLens=6") + "\n"
    for name, data, want in (
        ("python's CRC", stamp(text), "6"),
        ("wrong CRC", stamp(text)[:3] + b"%08x" % (file_crc(stamp(text)) ^ 1) + stamp(text)[11:], "2"),
        ("unpadded tail", stamp(text + "Extra=abc"), "6"),
    ):
        root = fresh_root()
        with open(os.path.join(root, "home/talvex.config"), "wb") as f:
            f.write(data)
        result = run(probe, root, "get", "TalLens")
        if result.stdout.strip() != want:
            failures.append("%s: TalLens read %r, expected %r" % (name, result.stdout.strip(), want))

    for root in ROOTS:
        shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
