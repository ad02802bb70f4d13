#!/usr/bin/env python3
"""ETRN: a queued domain made due, and the request passed on to relay hosts.

Three servers on their own loopback addresses, all on port 25:
  A  127.0.0.2  a tolmar that queues mail for peer.test (gateway 127.0.0.5)
                and relays ETRN to 127.0.0.4 and 127.0.0.3
  B  127.0.0.3  a second tolmar, itself relaying ETRN to 127.0.0.4
  L  127.0.0.4  a small Python listener that records the lines it gets and
                answers EHLO with a reply of several lines
The aiosmtpd peer for peer.test (127.0.0.5) starts only after A's first
attempt failed, so the message waits for its retry; ETRN makes it due and
the peer receives it.  What is checked: the 459, 250 and 251 replies; the
four-line script at L, ETRNX sent only after the last EHLO line; B takes the
relayed ETRN but, told ETRNX first, relays nothing further; ETRNX followed
by ETRN in a session of A relays nothing.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from smtp_session_server import Client  # noqa: E402
from test_outbound_relay import Tolmar  # noqa: E402

TOLMAR = harness.program("tolmar", "tolmar")
SYSPY = "/usr/bin/python3"
A_ADDR, B_ADDR, L_ADDR, PEER_ADDR = "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"

SINK = r'''
import json, sys
from aiosmtpd.controller import Controller
class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(sys.argv[1], "a") as f:
            f.write(json.dumps({"to": envelope.rcpt_tos, "data": envelope.content.decode("latin-1")}) + "\n")
        return "250 2.0.0 taken"
c = Controller(Handler(), hostname=sys.argv[2], port=25)
c.start()
print("ready", flush=True)
sys.stdin.read()
c.stop()
'''


class Listener:
    """Records every session's lines; a multi-line EHLO reply, 250 to the rest."""

    def __init__(self, addr):
        self.sessions = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, 25))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        lines = []
        self.sessions.append(lines)
        conn.settimeout(20)
        f = conn.makefile("rb")
        try:
            conn.sendall(b"220 listener ready\r\n")
            for raw in f:
                line = raw.decode("latin-1").rstrip("\r\n")
                lines.append(line)
                if line.upper().startswith("EHLO"):
                    conn.sendall(b"250-listener\r\n250-ETRN\r\n250 HELP\r\n")
                elif line.upper() == "QUIT":
                    conn.sendall(b"221 bye\r\n")
                    break
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass
        finally:
            f.close()
            conn.close()

    def stop(self):
        self.stopping = True
        self.thread.join(2)
        self.sock.close()


@unittest.skipUnless(harness.IN_SANDBOX and os.path.exists(TOLMAR) and os.path.exists(SYSPY),
                     "needs the sandbox, a built tolmar and python3-aiosmtpd")
class Etrn(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="tolmar_etrn_")
        self.servers, self.peer, self.failed = [], None, True
        self.addCleanup(self.cleanup)
        self.listener = Listener(L_ADDR)
        self.b = self.start("b", "b.test", B_ADDR, f"etrn_relay {L_ADDR}\n")
        self.a = self.start("a", "a.test", A_ADDR,
                            f"forward_from_ip 127.0.0.1\ngateway peer.test {PEER_ADDR}\n"
                            f"bind_out {A_ADDR}\netrn_relay {L_ADDR}\netrn_relay {B_ADDR}\n")

    def start(self, name, dom, addr, extra):
        t = Tolmar(os.path.join(self.top, name), dom, addr, extra)
        self.servers.append(t)
        return t

    def cleanup(self):
        for t in self.servers:
            t.stop()
            if self.failed:
                print(f"--- {t.addr} ---\n" + t.log()[-4000:])
        if self.peer:
            self.peer.stdin.close()
            self.peer.wait(10)
        self.listener.stop()
        subprocess.run(["rm", "-rf", self.top])

    def session(self, *cmds):
        c = Client.__new__(Client)
        c.sock = socket.create_connection((A_ADDR, 25), timeout=20, source_address=("127.0.0.1", 0))
        c.f = c.sock.makefile("rb")
        try:
            c.reply()
            c.cmd("EHLO client.example")
            return [c.line(x) for x in cmds]
        finally:
            c.cmd("QUIT")
            c.close()

    def relays(self, t):
        return t.log().count("** Initialised command packet")

    def test_etrn_forces_the_domain_and_is_relayed_once(self):
        import smtplib
        with smtplib.SMTP(A_ADDR, 25, timeout=20, source_address=("127.0.0.1", 0)) as s:
            s.ehlo("client.example")
            s.sendmail("sender@a.test", ["user@peer.test"], b"Subject: held\r\n\r\nwaiting for ETRN\r\n")
        # The first attempt finds nobody at the peer's address: the message waits.
        self.assertTrue(harness.wait_for(lambda: "could not connect to destination domain (peer.test)"
                                         in self.a.log(), 30), "no failed attempt")
        got = os.path.join(self.top, "peer.jsonl")
        self.peer = subprocess.Popen([SYSPY, "-c", SINK, got, PEER_ADDR], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.peer.stdout.readline().strip(), "ready")

        self.assertEqual(self.session("ETRN ab", "ETRN *", "ETRN @peer.test"), [
            "459 Command ETRN will have no effect: messages already being sent to ab",
            "459 Command ETRN will have no effect: messages already being sent to *",
            "250 Command ETRN OK. Messages queued for @peer.test"])
        self.assertEqual(self.relays(self.a), 2)
        # The sink's line is whole once its newline is written, not when the file appears.
        self.assertTrue(harness.wait_for(lambda: os.path.exists(got) and harness.read(got).endswith("\n"), 30),
                        "the peer got nothing")
        (msg,) = [json.loads(l) for l in harness.read(got).splitlines()]
        self.assertEqual(msg["to"], ["user@peer.test"])
        self.assertIn("waiting for ETRN", msg["data"])

        # Both relay packets ran to the end.
        self.assertTrue(harness.wait_for(lambda: self.a.log().count("Dispatched command packet") == 2, 30))
        self.assertEqual(self.listener.sessions, [["EHLO a.test", "ETRNX", "ETRN @peer.test", "QUIT"]])
        self.assertIn("Command from domain a.test [127.0.0.2]: etrnx", self.b.log())
        self.assertIn("Command from domain a.test [127.0.0.2]: etrn @peer.test", self.b.log())
        self.assertEqual(self.relays(self.b), 0)  # B was told ETRNX: nothing further

        # ETRNX then ETRN: answered, not relayed; a new session relays again.
        self.assertEqual(self.session("ETRNX", "ETRN peer.test"),
                         ["250 OK", "251 Command ETRN OK. No messages for peer.test"])
        self.assertEqual(self.relays(self.a), 2)
        self.assertEqual(self.session("ETRN other.test"), ["251 Command ETRN OK. No messages for other.test"])
        self.assertEqual(self.relays(self.a), 4)
        self.assertTrue(harness.wait_for(lambda: self.a.log().count("Dispatched command packet") == 4, 30))
        self.failed = False


if __name__ == "__main__":
    unittest.main()
