#!/usr/bin/env python3
"""Writes a mix of web addresses, one per line (some as RELATIVE<TAB>BASE), for comparing
tesk-url with another URL parser and for timing it: host forms (names, letter case, IDNA,
IPv4 number forms, IPv6), credentials, ports, dot segments and characters to encode.
Usage: url_mix.py COUNT [SEED] > lines.txt
"""
import random
import sys

SCHEMES = ["http", "https", "HTTP", "ws", "wss", "ftp", "file", "foo", "mailto", "data", "blob", "git+ssh"]
USERINFO = ["", "", "", "user@", "user:pass@", "u%40x:p@", "@", ":@", "a:b:c@", "\u00fc:\u00e9@", "a b@"]
HOSTS = [
    "example.com", "EXAMPLE.Com", "a.b.c.d.e", "www.example.org.", "xn--nxasmq6b.com", "b\u00fccher.de",
    "\u0391\u0392\u0393.gr", "\u2603.net", "\u4f8b\u5b50.\u6d4b\u8bd5", "\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com",
    "stra\u00dfe.de", "fa\u00df.de", "caf\u00e9.fr", "\u0440\u0444.ru", "127.0.0.1", "2130706433", "0x7f.1",
    "0177.0.0.1", "127.1", "0x7f000001", "1.2.3.4.", "1.2.3.256", "256.256.256.256", "4294967295",
    "4294967296", "0x", "1.2.3.09", "0..1", "1.2.3.4.5", "100.64.0.1", "172.16.0.1", "[::1]",
    "[::ffff:192.168.1.1]", "[1:0:0:2::3:0]", "[0:0:0:0:0:0:0:1]", "[::1.2.3.4]", "[fe80::1%25eth0]",
    "[::1", "[1::2::3]", "[::ffff:1.2.3]", "[FFFF::abcd]", "exa mple.com", "a%2eb", "%41.com", "a<b",
    "xn--", "xn--zca.de", "-a-.com", "a..b", "", "localhost", "LOCALHOST", "x.internal", "%zz",
    "a%00b", "host:1", "a^b", "a|b",
]
PORTS = ["", "", "", ":", ":80", ":443", ":21", ":8080", ":0", ":65535", ":65536", ":00080", ":x", ":99999999999"]
PATHS = [
    "", "/", "/a/b/c", "/a/./b/../c", "/%2e%2E/x", "/a b", "/\u00fc", "/a\\b", "/..", "/C:/x", "/C|/x",
    "/a?/b", "/{}|^`", "//double", "/%zz", "/.%2e/./", "/a/b/../../..", "/\"q\"", "/%41%7e",
]
QUERIES = ["", "", "?", "?a=b&c=d", "?q='x'", "?a b", "?\u00e9", "?\"<>", "?%zz", "?a#b"]
FRAGMENTS = ["", "", "#", "#frag", "#a b", "#\u00e9", "#`x`", "#<>"]
RELATIVE = ["../x", "?q", "#f", "//other/x", "/abs", "x/./y", "", "\\\\a\\b", "file:x", "http:x", "C|/foo",
            "..", ".", "a b", "https:/y", "//[::1]/", "#", "?"]


def absolute(r):
    scheme = r.choice(SCHEMES)
    if scheme in ("mailto", "data"):
        return scheme + ":" + r.choice(["x@y.z", "text/plain,a b", " a ?b#c", "", "%zz"])
    slashes = r.choice(["//", "//", "//", "/", "", "\\\\", "///"])
    return (scheme + ":" + slashes + r.choice(USERINFO) + r.choice(HOSTS) + r.choice(PORTS) + r.choice(PATHS) +
            r.choice(QUERIES) + r.choice(FRAGMENTS))


def main():
    count = int(sys.argv[1])
    r = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    out = []
    for _ in range(count):
        line = absolute(r)
        if r.random() < 0.2:
            line = r.choice(RELATIVE) + "\t" + line
        out.append(line)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
