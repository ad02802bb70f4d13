#!/usr/bin/env python3
"""The SMTP server's resolver against real name servers, inside the sandbox.

Starts dnsmasq on 127.0.0.2:53 with test zones (two MX hosts with
preferences, a name with only an A record, a CNAME, a missing name and a
block-list zone) and a stub name server on 127.0.0.20:53 that sends
malformed answers, then runs the resolver's network tests
(tolmar_dns_net_test) against both over TCP.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from harness import port_open, wait_for

BUILD = os.environ.get("VARNOK_BUILD", "build")
TEST_BIN = os.path.join(BUILD, "tests", "tolmar_dns_net_test")
STUB_ADDR = "127.0.0.20"


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def parse_query(body):
    qid, _flags, qd = struct.unpack(">HHH", body[:6])
    pos, labels = 12, []
    while pos < len(body) and body[pos] != 0:
        n = body[pos]
        labels.append(body[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    qtype = struct.unpack(">H", body[pos + 1:pos + 3])[0]
    return qid, ".".join(labels).lower(), qtype


def answer(qid, qname, qtype, records=b"", ancount=0, rcode=0, qname_sent=None):
    head = struct.pack(">HHHHHH", qid, 0x8180 | rcode, 1, ancount, 0, 0)
    question = encode_name(qname_sent or qname) + struct.pack(">HH", qtype, 1)
    return head + question + records


def a_record(addr, rdlen=4, data=None):
    data = data if data is not None else bytes(int(x) for x in addr.split("."))
    return b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, rdlen) + data


def framed(msg):
    return struct.pack(">H", len(msg)) + msg


def stub_reply(qid, qname, qtype):
    """What the stub sends for one query: a list of raw byte strings, and
    whether to close the connection afterwards."""
    good = framed(answer(qid, qname, qtype, a_record("127.0.0.9"), 1))
    first = qname.split(".")[0]
    if first == "good":
        return [good], False
    if first == "wrongid":
        stale = framed(answer(qid + 1 if qid % 100 != 99 else qid - 1, qname, qtype,
                              a_record("10.6.6.6"), 1))
        return [stale, good], False
    if first == "otherq":
        other = framed(answer(qid, qname, qtype, a_record("10.6.6.6"), 1,
                              qname_sent="another.test"))
        return [other, good], False
    if first == "loop":
        head = struct.pack(">HHHHHH", qid, 0x8180, 1, 0, 0, 0)
        return [framed(head + b"\xc0\x0c" + struct.pack(">HH", qtype, 1))], False
    if first == "forward":
        head = struct.pack(">HHHHHH", qid, 0x8180, 1, 0, 0, 0)
        return [framed(head + b"\xc0\x20" + struct.pack(">HH", qtype, 1) + b"\0" * 30)], False
    if first == "badlen":
        return [b"\xff\xff" + b"\0" * 64], False
    if first == "trunc":
        return [struct.pack(">H", 100) + answer(qid, qname, qtype)[:20]], True
    if first == "rdlen":
        return [framed(answer(qid, qname, qtype, a_record("", 1001, b"\1" * 1001), 1))], False
    if first == "counts":
        return [framed(answer(qid, qname, qtype, a_record("127.0.0.9"), 50))], False
    if first == "label":
        head = struct.pack(">HHHHHH", qid, 0x8180, 1, 0, 0, 0)
        return [framed(head + b"\x41\0\0" + struct.pack(">HH", qtype, 1))], False
    if first == "slow":
        # the length alone, then the body in two pieces: read in one step
        msg = answer(qid, qname, qtype, a_record("127.0.0.9"), 1)
        return [struct.pack(">H", len(msg))[:1], struct.pack(">H", len(msg))[1:] + msg[:10],
                msg[10:]], False
    if first == "closer":
        # closes after every answer; the MX answer is empty, so the A query
        # must go out on a new connection
        if qtype == 15:
            return [framed(answer(qid, qname, qtype))], True
        return [good], True
    if first == "servfail":
        return [framed(answer(qid, qname, qtype, rcode=2))], False
    return [framed(answer(qid, qname, qtype, rcode=3))], False


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve_conn(conn):
    with conn:
        conn.settimeout(60)
        try:
            while True:
                hdr = read_exact(conn, 2)
                if hdr is None:
                    return
                body = read_exact(conn, struct.unpack(">H", hdr)[0])
                if body is None:
                    return
                qid, qname, qtype = parse_query(body)
                parts, close = stub_reply(qid, qname, qtype)
                for part in parts:
                    conn.sendall(part)
                    time.sleep(0.2)  # separate reads for separate pieces
                if close:
                    return
        except OSError:
            return


def run_stub(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve_conn, args=(conn,), daemon=True).start()


def main():
    if not os.path.exists(TEST_BIN):
        print("test binary missing: %s" % TEST_BIN)
        return 1
    dnsmasq = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
    if not os.path.exists(dnsmasq):
        print("dnsmasq is not installed (Debian package dnsmasq-base)")
        return 1
    work = tempfile.mkdtemp(prefix="resolver-sys.")
    procs = []
    listener = None
    try:
        procs.append(subprocess.Popen([
            dnsmasq, "--keep-in-foreground", "--port=53", "--listen-address=127.0.0.2",
            "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root", "--group=root",
            "--pid-file=" + os.path.join(work, "dnsmasq.pid"), "--local=/test/",
            "--mx-host=example.test,mx1.example.test,10",
            "--mx-host=example.test,mx2.example.test,20",
            "--host-record=mx1.example.test,127.0.0.3",
            "--host-record=mx2.example.test,127.0.0.4",
            "--host-record=plain.test,127.0.0.7",
            "--cname=alias.test,plain.test",
            "--host-record=2.0.0.10.bl.test,127.0.0.2",
        ], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((STUB_ADDR, 53))
        listener.listen(16)
        threading.Thread(target=run_stub, args=(listener,), daemon=True).start()
        if not wait_for(lambda: port_open(53, "127.0.0.2", timeout=1), 10, step=0.1):
            print("dnsmasq did not come up")
            return 1
        env = dict(os.environ, VARNOK_DNS_NET="1")
        r = subprocess.run([TEST_BIN], env=env, timeout=400)
        return r.returncode
    finally:
        for p in procs:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        if listener:
            listener.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
