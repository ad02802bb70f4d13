#!/usr/bin/env python3
"""The SMTP server with external authentication processes.

First with holvet as the process (its users.dat made here, stored forms
from the holvet_crypt helper): AUTH by smtplib and swaks, relay after AUTH,
RCPT and VRFY through the processes with quota and fwd attributes.  Then
with a small stub process of the test's own that answers late, talks
garbage or dies: a late "+OK" never gives 235, a dead process is replaced,
and a connection that was reset never receives an earlier connection's
answer.  With log_data on no log holds a test password.
"""
import base64
import mailbox
import os
import shutil
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_session_server  # noqa: E402
from harness import program, read  # noqa: E402
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, Client, Server  # noqa: E402

smtp_session_server.BASE_CONF = (smtp_session_server.BASE_CONF.replace("authent_method halvane\n", "")
                                 .replace("log_level info", "log_level debug"))

HOLVET = program("keskel", "holvet", "holvet")
CRYPT = program("tests", "holvet_crypt")
PASSWORDS = ["paul-Pw-1", "right-Pw-2", "wrong-Pw-3"]

# The stub: "check <user> <password>" and "lookup <user>" lines; the user
# name picks the behaviour.
STUB = r'''
import sys, time
for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    if w[0] == "exit":
        break
    user = w[1] if len(w) > 1 else ""
    pw = w[2] if len(w) > 2 else ""
    if user == "slow" and pw == "right-Pw-2":
        time.sleep(5)
        print("+OK slow config 0", flush=True)
    elif user == "garbage":
        print("junk without a sign\n+DATA garbage more words", flush=True)
        print("-ERR garbage password wrong", flush=True)
    elif user == "die":
        sys.exit(0)
    else:
        print("-ERR %s password wrong" % user, flush=True)
'''


def plain(user, password):
    return base64.b64encode(b"\0" + user.encode() + b"\0" + password.encode()).decode()


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR) and os.path.exists(HOLVET), "needs the sandbox and builds")
class External(unittest.TestCase):
    def setUp(self):
        self.server = None
        self.top = tempfile.mkdtemp(prefix="tolmar_authent_")
        self.addCleanup(shutil.rmtree, self.top, True)

    def tearDown(self):
        if self.server:
            log = (self.server.log() + read(self.server.path("stdout.txt")) +
                   read(os.path.join(self.top, "holvet.log")))
            self.server.stop()
            self.assertIn("<<< AUTH", log)
            for secret in PASSWORDS:
                self.assertNotIn(secret, log)

    def start(self, process, extra=""):
        self.server = Server(f"authent_method external\nauthent_process {process}\nauthent_timeout 2\n"
                             f"auth_allow relay\nlog_data true\nfake_verify false\n{extra}")

    def holvet(self):
        stored = subprocess.run([CRYPT, "paul-Pw-1"], capture_output=True, text=True, check=True,
                                timeout=10).stdout.strip()
        with open(os.path.join(self.top, "users.dat"), "w") as f:
            f.write(f"paul:{stored}:x:y:Paul P:staff:quota=\"2k\" fwd=\"$user,away@remote.example\"\n"
                    "rita:plain-secret:x:y:Rita::\n")
        os.chmod(os.path.join(self.top, "users.dat"), 0o600)
        self.start(f"{HOLVET} -path {self.top}", "authent_number 2\n")

    def test_holvet_auth_rcpt_and_vrfy(self):
        self.holvet()
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            with self.assertRaises(smtplib.SMTPAuthenticationError) as e:
                s.login("paul", "paul-Pw-1x")
            self.assertEqual(e.exception.smtp_code, 535)
            self.assertEqual(s.login("paul", "paul-Pw-1"), (235, b"Authentication succeeded"))
            s.mail("paul@mail.test.example")
            self.assertEqual(s.rcpt("someone@remote.example"), (250, b"Command RCPT OK (authenticated channel)"))
            s.rset()
            self.assertEqual(s.verify("paul"), (250, b"<paul@mail.test.example>"))
            self.assertEqual(s.verify("ghost")[0], 550)
            s.mail("sender@remote.example")
            self.assertEqual(s.rcpt("ghost@" + HOST)[0], 550)
            self.assertEqual(s.rcpt("paul@" + HOST), (250, b"Command RCPT User found OK"))
            self.assertEqual(s.data(b"Subject: to paul\r\n\r\nhello paul\r\n")[0], 250)
        box = mailbox.mbox(self.server.path("mail", "paul"), create=False)
        try:
            self.assertEqual([m["Subject"] for m in box], ["to paul"])
        finally:
            box.close()
        log = self.server.log()
        self.assertIn("Got quota=2048 for user paul", log)
        self.assertIn('Got fwd="$user,away@remote.example" for user paul', log)
        r = subprocess.run(["swaks", "--server", "127.0.0.1:25", "--helo", "client.example",
                            "--from", "rita@mail.test.example", "--to", "someone@remote.example",
                            "--quit-after", "RCPT", "--auth", "LOGIN", "--auth-user", "rita",
                            "--auth-password", "plain-secret"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("250 Command RCPT OK (authenticated channel)", r.stdout)

    def test_late_garbage_and_dead_processes(self):
        stub = os.path.join(self.top, "stub.py")
        with open(stub, "w") as f:
            f.write(STUB)
        self.start(f"{sys.executable} {stub}", "authent_number 1\n")
        c = Client()
        c.reply()
        c.cmd("EHLO client.example")
        # A right password answered too late: 454, and the late "+OK" must not
        # answer the wrong password that follows.
        self.assertEqual(c.line("AUTH PLAIN " + plain("slow", "right-Pw-2")),
                         "454 Temporary authentication failure, try again later")
        self.assertEqual(c.line("AUTH PLAIN " + plain("slow", "wrong-Pw-3")), "535 Authentication failed")
        self.assertEqual(c.line("AUTH PLAIN " + plain("garbage", "x")), "535 Authentication failed")
        self.assertEqual(c.line("AUTH PLAIN " + plain("die", "x")),
                         "454 Temporary authentication failure, try again later")
        self.assertEqual(c.line("AUTH PLAIN " + plain("after", "x")), "535 Authentication failed")
        # A connection reset while its check is pending: neither its time-out
        # nor its late "+OK" reaches the connection that follows.
        a = Client()
        a.reply()
        a.cmd("EHLO client.example")
        a.sock.sendall(("AUTH PLAIN " + plain("slow", "right-Pw-2") + "\r\n").encode())
        time.sleep(0.5)
        a.close()
        b = Client()
        b.reply()
        b.cmd("EHLO client.example")
        self.assertEqual(b.line("AUTH PLAIN " + plain("next", "x")), "535 Authentication failed")
        b.close()
        c.close()
        log = self.server.log()
        self.assertIn("Ignoring out of sync reply, appears to be a lagged reply for (check slow)", log)
        self.assertIn("Ignoring bad line from authent process (junk without a sign)", log)
        self.assertIn("Authent died on request (check die)", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
