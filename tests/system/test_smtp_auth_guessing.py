#!/usr/bin/env python3
"""Password guessing over SMTP AUTH, and what the logs keep of it.

The real tolmar runs in the sandbox with a virtual domain's password file.
A wrong password is answered 535 only after a hold that doubles with each
failure of the connection, while other clients are served meanwhile; the
third failure closes the connection; an address with too many failures gets
454 for any AUTH while 127.0.0.1 still logs in.  With log_data on, no
credential reaches the log: not the arguments of odd AUTH lines, not a line
sent in answer to a refused AUTH, not a malformed PLAIN message.  The hacker
log is the server's alone.
"""
import base64
import os
import select
import shutil
import smtplib
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_session_server  # noqa: E402
from harness import read, wait_for  # noqa: E402
from smtp_session_server import IN_SANDBOX, TOLMAR, Client, Server  # noqa: E402

smtp_session_server.BASE_CONF = (smtp_session_server.BASE_CONF.replace("authent_method halvane\n", "")
                                 .replace("log_level info", "log_level debug"))

VDOM = "virt.example"
USER = f"fern@{VDOM}"
VPASS = "fern-Right-9"
GUESSES = ["guess-One-1", "guess-Two-2", "guess-Three-3", "guess-Four-4", "guess-Five-5"]
OUTSIDER = "127.0.0.5"
HOLD = 0.4  # seconds before the first 535 of a connection


def plain(user, password):
    return base64.b64encode(b"\0" + user.encode() + b"\0" + password.encode()).decode()


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class Guessing(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="tolmar_guess_")
        self.addCleanup(shutil.rmtree, self.top, True)
        h = subprocess.run(["openssl", "passwd", "-6", "-salt", "fernsalt", VPASS],
                           capture_output=True, text=True, check=True, timeout=30).stdout.strip()
        pwfile = os.path.join(self.top, "virt.passwd")
        with open(pwfile, "w") as f:
            f.write(f"fern:{h}:1:1:Fern:-1:/bin/false\n")
        os.chmod(pwfile, 0o600)
        self.server = Server(f"vdomain_passwd {VDOM} {pwfile}\nauth_allow relay\nlog_data true\n"
                             f"auth_fail_delay {int(HOLD * 1000)}\nauth_fail_close 3\nauth_fail_limit 5\n")
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        log = self.server.log() + read(self.server.path("stdout.txt"))
        self.server.stop()
        self.assertIn("<<< AUTH", log)  # the data log ran
        for secret in [VPASS] + GUESSES:
            self.assertNotIn(secret, log)
            self.assertNotIn(plain(USER, secret), log)

    def client(self, source="127.0.0.1"):
        c = Client(source)
        self.clients.append(c)
        self.assertEqual(c.reply()[0][:4], "220 ")
        c.cmd("EHLO client.example")
        return c

    def test_failures_are_held_longer_each_time_then_the_connection_closes(self):
        a = self.client(OUTSIDER)
        b = self.client()
        for n, guess in enumerate(GUESSES[:3]):
            hold = HOLD * 2 ** n
            start = time.monotonic()
            a.sock.sendall(f"AUTH PLAIN {plain(USER, guess)}\r\n".encode())
            # Another client is served while the reply is held.
            self.assertEqual(b.line("NOOP"), "250 Command NOOP OK")
            if time.monotonic() - start < hold * 0.9:
                self.assertEqual(select.select([a.sock], [], [], 0)[0], [], "535 sent before its hold")
            self.assertEqual(a.reply(), ["535 Authentication failed"])
            self.assertGreaterEqual(time.monotonic() - start, hold * 0.9, guess)
        # Closed behind the third 535.
        self.assertEqual(a.f.readline(), b"")
        self.assertIn(f"Closing the connection from {OUTSIDER} after 3 failed AUTH attempts", self.server.log())

    def test_an_address_with_too_many_failures_is_refused(self):
        first = self.client(OUTSIDER)
        for guess in GUESSES[:3]:
            self.assertEqual(first.line(f"AUTH PLAIN {plain(USER, guess)}"), "535 Authentication failed")
        self.assertEqual(first.f.readline(), b"")
        with smtplib.SMTP("127.0.0.1", 25, timeout=30, source_address=(OUTSIDER, 0)) as s:
            s.ehlo("client.example")
            for guess in GUESSES[3:]:
                self.assertEqual(s.docmd("AUTH", f"PLAIN {plain(USER, guess)}")[0], 535)
            # The fifth failure barred the address: the right password gets 454.
            with self.assertRaises(smtplib.SMTPAuthenticationError) as e:
                s.login(USER, VPASS)
            self.assertEqual(e.exception.smtp_code, 454)
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            s.ehlo("client.example")
            self.assertEqual(s.login(USER, VPASS)[0], 235)
        log = self.server.log()
        self.assertEqual(log.count(f"*** Warning *** 5 failed AUTH attempts from {OUTSIDER}"), 1)
        self.assertIn(f"AUTH refused: too many failed attempts from {OUTSIDER}", log)

    def test_credentials_never_reach_the_logs(self):
        c = self.client()
        bare = plain(USER, GUESSES[0])
        doubled = plain(USER, GUESSES[1]) + "AUTH PLAIN " + plain(USER, GUESSES[2])
        malformed = base64.b64encode(b"\0alice\xbc" + GUESSES[3].encode()).decode()
        cases = [
            ("AUTH PLAIN", "503 Command AUTH rejected: must provide an authentication string"),
            (bare, "500 Command xxxx not recognised"),
            (f"AUTH PLAIN {doubled}", "535 Authentication failed"),
            (f"AUTH PLAIN {malformed}", "503 Command AUTH rejected: must provide a valid authentication string"),
            (f"AUTH LOGIN {base64.b64encode(USER.encode()).decode()}", "334 UGFzc3dvcmQ6"),
            (base64.b64encode(VPASS.encode()).decode(), "235 Authentication succeeded"),
        ]
        for line, reply in cases:
            self.assertEqual(c.line(line), reply, line)
        # An over-long line lands in the hacker log, which only the server reads.
        self.assertEqual(c.line("NOOP " + "x" * 300), "501 Error: Line too long")
        hacker = self.server.path("work", "hacker.log")
        self.assertTrue(wait_for(lambda: os.path.exists(hacker), 10))
        self.assertEqual(stat.S_IMODE(os.stat(hacker).st_mode), 0o600)
        log = self.server.log()
        for secret in (bare, doubled, malformed, "alice", base64.b64encode(VPASS.encode()).decode()):
            self.assertNotIn(secret, log)
        self.assertIn("auth xxxx xxxx xxxx xxxx", log)


if __name__ == "__main__":
    unittest.main()
