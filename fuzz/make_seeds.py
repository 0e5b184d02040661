#!/usr/bin/env python3
"""Writes the small seed corpus of every fuzz target: make_seeds.py [DIR]
creates DIR/<target>/seedNN files (DIR defaults to fuzz/corpus, the corpus
kept in the repository; the first byte of most seeds selects what the target
does with the rest, as its source says)."""
import base64
import os
import struct
import sys


def word(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def text(s):
    if s is None:
        return word(0xFFFFFFFF)
    b = s.encode()
    return word(len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def octets(b):
    return word(len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def seq(items):
    return word(len(items)) + b"".join(items)


def any_(name, value):
    return text(name) + value


def entry(catalog, msg, key, args):
    return text(catalog) + text(msg) + word(key) + any_("QRV_Types::StringList", seq([text(a) for a in args]))


def leaf():
    # flag, o, s, us, u, ref, d (two words), c, bytes, text
    return (word(1) + word(200) + word(-3) + word(65535) + word(7) + word(42) + word(0x40090000) + word(0)
            + word(ord("c")) + octets(b"\x01\x02\x03") + text("leaf"))


def node(children=()):
    return (text("node") + word(5) + any_("long", word(-1)) + seq([leaf()]) + seq(list(children))
            + seq([text("w1"), text(None)]) + text("glue") + word(2) + any_("string", text("g")) + word(9))


def prop(key, value):
    return text(key) + value


def plist(props):
    return seq(props)


props_small = plist([prop("name", any_("string", text("segment"))), prop("size", any_("long", word(42)))])
props_nested = plist([
    prop("flag", any_("boolean", word(1))),
    prop("inner", any_("QRV_Fanout2::Properties", plist([prop("k", any_("unsigned long", word(7)))]))),
    prop("bytes", any_("QRV_Types::OctetList", octets(b"\x00\x01\x02\x03\x04"))),
    prop("dup", any_("short", word(3))), prop("dup", any_("string", text(""))),
])


def description(id_, version, location):
    fields = [prop("id", any_("string", text(id_))), prop("version", any_("string", text(version)))]
    if location is not None:
        fields.append(prop("location", any_("string", text(location))))
    return plist([prop("segment", any_("QRV_Fanout2::Properties", plist(fields)))])


def frame(kind, payload=b""):
    return word(kind) + word(len(payload)) + payload


welcome = frame(2, word(1) + word(7))


def plain_file(enc):
    return struct.pack("<I", len(enc)) + enc


def improved_file(enc, version=1):
    return struct.pack(">II", version, len(enc)) + enc


def toc(id_="S1", version="2", count="1", state="1", checksum="0", deadline="0", location="/d/00000164.0.dat",
        props=b""):
    return ("<<id>%s</id><version>%s</version><reference_count>%s</reference_count><state>%s</state>"
            "<checksum>%s</checksum><deadline>%s</deadline><location>%s</location><properties>%s</properties>>"
            % (id_, version, count, state, checksum, deadline, location,
               base64.b64encode(props).decode())).encode()


xopen = seq([entry("Fanout2Catalog", "Format %1$s", 35, ["x", "y"])])
exception = (text("SysAdminException::ExErrorMsg") + text(None) + word(0) + text("%7$M") + word(1700000000)
             + seq([any_("string", text("ctx"))]) + xopen)

SEEDS = {
    "fuzz_marshal": [
        b"\x00" + any_("long", word(5)),
        b"\x00" + any_("QRV_Types::StringList", seq([text("a"), text(None), text("")])),
        b"\x00" + any_("Fuzz::Node", node([node()])),
        b"\x00" + text(None),
        b"\x01" + seq([text("abc"), text("de")]),
        b"\x02" + node([node()]),
        b"\x03" + seq([any_("boolean", word(1)), any_("octet", word(9)), any_("Object", word(3)),
                       any_("QRV_Types::OctetList", octets(b"xyz"))]),
        b"\x04" + xopen,
        b"\x05" + exception,
        # top bit set: the bytes drive the building of a value to encode
        b"\x80\x0a" + bytes(range(1, 120)), b"\x82" + bytes(range(3, 250, 3)), b"\x85" + b"\x07" * 80,
    ],
    "fuzz_codecs": [
        b"\x00YWJj", b"\x00YQ==", b"\x00YWI=\r\nYWJj", b"\x00Y W\tJ", b"\x01hello world", b"\x01\x00\xff\x80",
        b"\x02\x02id<<id>7</id><version>2</version>>",
        b"\x03\x07version<<id>7</id><version>2</version>>",
        b"\x02\x08!DOCTYPE<!DOCTYPE note><note/>x",
        b"\x03\x02id<idx>1</idx><id>2</id>x",
        b"\x04\x02\x0512345\x02id<a><id>7</id>x",
        b"\x05\x04\x02ab\x02id<id>cd</id>.",
    ],
    "fuzz_match": [
        b"\x0a*.toca.toc", b"\x0a*.toca.toc.bak", b"\x0c[a-c]xbx", b"\x0e[^a-c]xbx", b"\x06a\\*a*",
        b"\x07\x81\\*\x81\\x",  # a double-byte character whose second byte is a backslash
        b"\x02[a", b"\x08a*?[bc]\\abcz",
    ],
    # byte 0 mod 3: plain, improved, without length
    "fuzz_property_files": [
        b"\x00" + plain_file(props_small), b"\x00" + plain_file(props_nested), b"\x00" + plain_file(plist([])),
        b"\x01" + improved_file(props_small), b"\x01" + improved_file(props_nested, version=7),
        b"\x02" + props_small, b"\x02" + props_nested,
        b"\x00" + plain_file(props_small)[:-3], b"\x01\x00\x00\x00\x01\xff\xff\xff\xf0",
    ],
    "fuzz_toc": [
        toc(), toc(props=b"abc"), toc(id_="", version="", location="", props=b"\x00\xff" * 20),
        toc(count="-3", state=" +2", checksum="99999999999", deadline="-1"),
        b"<<version>2</version><id>S1</id><state>0</state><reference_count>0</reference_count>"
        b"<deadline>5</deadline><checksum>1</checksum><properties></properties><location>x</location>>",
        toc()[:100], toc(props=b"q").replace(b"cQ==", b"c Q=\n="),
        toc() + b"\x00stale bytes</properties>>",
    ],
    # octet 0 the type, octet 2 the mobile marker, the text from octet 3
    "fuzz_stream_key": [
        bytes([2, 0, 1]) + b"D1\0", bytes([2, 0, 2]) + b"D1,/var/ep\0", bytes([3, 0, 2]) + b"D1\0",
        bytes([4, 0, 1]) + b"D1,/a/x,/a/y\0", bytes([4, 0, 2]) + b"\0", bytes([9, 0, 2]) + b"D9,/ep/dir\0",
        bytes([10, 0, 1]) + b"dist.1\0", bytes([7, 0, 1]) + b"..,x\0", bytes([6, 0, 1]) + b"a/b\0",
        bytes([5, 0, 1]) + b"D\0", bytes([2, 0, 1]) + b"no end", bytes([4, 0, 2]),
    ],
    # the status file as it is on disk (a list without length prefix)
    "fuzz_status_file": [
        plist([prop("msid", any_("string", text("D1"))), prop("err", any_("boolean", word(0))),
               prop("close", any_("boolean", word(1))), prop("paused", any_("boolean", word(0)))]),
        plist([prop("err", any_("boolean", word(1)))]), plist([prop("msid", any_("long", word(3)))]),
        props_nested, plist([]), b"", props_small[:-2],
    ],
    # byte 0 mod 3: a "*.toc" description, a "*.itc" description, "remote.dir" (bytes % 12 over
    # "d1//.#\n\n\\x \0")
    "fuzz_local_sources": [
        b"\x00" + description("S1", "1", "/src/x.dat"), b"\x01" + improved_file(description("S2", "2", "y.dat")),
        b"\x00" + description("S2", "2", "x.dat"), b"\x00" + description("S1", "1", "D:\\src\\.."),
        b"\x01" + improved_file(description("S1", "1", None)), b"\x00" + plist([prop("segment", any_("long", word(1)))]),
        b"\x00" + description("S1", "1", "x.dat")[:-5],
        b"\x02" + bytes([0, 1, 6]), b"\x02" + bytes([5, 0, 1, 6, 0, 1, 6]), b"\x02" + bytes([6, 0, 1, 2, 6]),
        b"\x02" + bytes([0, 1, 4, 4, 3, 0, 1, 6]), b"\x02" + bytes([9, 0, 1, 6, 11]),
    ],
    # byte 0 bit 0: receive and poll, or the upload; then what the gateway sends
    "fuzz_channel_frames": [
        b"\x00" + welcome + frame(4, b"\x01" + b"data" * 8) + frame(5) + frame(4, b"\x01xy") + frame(6),
        b"\x00" + welcome + frame(4, b"\x02") + frame(4, b"\x03") + frame(4, b"\x01z"),
        b"\x00" + welcome + frame(7, word(-5)), b"\x00" + welcome + frame(4, b"\x01ab")[:10],
        b"\x00" + frame(2, word(2) + word(1)), b"\x00" + welcome + frame(21, word(0) + word(1)),
        b"\x00" + welcome + word(4) + word(0x7FFFFFFF), b"\x00",
        b"\x01" + welcome + frame(21, word(0) + word(16384)) + frame(21, word(0) + word(0)),
        b"\x01" + welcome + frame(7, word(-2)), b"\x01" + welcome + frame(21, word(0) + word(-9)) + frame(6),
    ],
    "fuzz_message": [
        # byte 0 mod 3: 0 message entry, 1 log line, 2 raised record
        b"\x03Cannot open %1$s: %2$s", b"\x03%2$s before %1$s", b"\x03%1$d and %1$x", b"\x03100%% sure",
        b"\x03bad %1$c", b"\x03bare %d", b"\x03%1$.2s", b"\x01log %1$s %2$d %%",
        b"\x01%2$s %1$s", b"\x01%1$s %1$d", b"\x01stray % sign",
        b"\x05File %1$s: %2$d (%3$s)", b"\x05%3$s %1$s %2$s", b"\x05bad %1$ld", b"\x05%2$s only",
    ],
}


def main():
    if len(sys.argv) > 2:
        sys.exit("usage: make_seeds.py [DIR]")
    top = sys.argv[1] if len(sys.argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target, seeds in SEEDS.items():
        d = os.path.join(top, target)
        os.makedirs(d, exist_ok=True)
        for i, s in enumerate(seeds):
            with open(os.path.join(d, "seed%02d" % i), "wb") as f:
                f.write(s)


main()
