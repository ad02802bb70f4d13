#!/usr/bin/env python3
"""SMTP AUTH against the password files, driven by smtplib and swaks.

The real tolmar runs in the sandbox with the password-file method.  A
virtual domain has its own password file (hashes from "openssl passwd -6");
a system test user has its hash in the sandbox's /etc/shadow.  AUTH PLAIN
and AUTH LOGIN log in, wrong passwords get 535, an authenticated session may
relay (auth_allow relay), and with log_data on no log holds a password or
its base64 form.
"""
import base64
import os
import shutil
import smtplib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_session_server  # noqa: E402
from harness import add_user  # noqa: E402
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, Server  # noqa: E402

smtp_session_server.BASE_CONF = (smtp_session_server.BASE_CONF.replace("authent_method halvane\n", "")
                                 .replace("log_level info", "log_level debug"))

VDOM = "virt.example"
VPASS = "fern pass-1"
SYSUSER = "gwen"
SYSPASS = "gwen-Secret-2"


def b64(text):
    return base64.b64encode(text.encode()).decode()


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class Auth(unittest.TestCase):
    def setUp(self):
        self.server = None
        self.top = tempfile.mkdtemp(prefix="tolmar_auth_")
        self.addCleanup(shutil.rmtree, self.top, True)
        os.makedirs(os.path.join(self.top, "vmail"))
        h = subprocess.run(["openssl", "passwd", "-6", "-salt", "fernsalt", VPASS],
                           capture_output=True, text=True, check=True).stdout.strip()
        pwfile = os.path.join(self.top, "virt.passwd")
        with open(pwfile, "w") as f:
            f.write(f"fern:{h}:1:1:Fern:-1:/bin/false\n")
        os.chmod(pwfile, 0o600)
        with open("/etc/passwd") as f:
            self.shadow_user = any(line.split(":")[0] == SYSUSER for line in f)
        if not self.shadow_user and os.geteuid() == 0:
            add_user(SYSUSER, SYSPASS, self.top, "gwensalt")
            self.shadow_user = True
        self.server = Server(f"vdomain vu 127.0.0.2 {VDOM} {self.top}/vmail\nvdomain_passwd {VDOM} {pwfile}\n"
                             "auth_allow relay\nlog_data true\n")

    def tearDown(self):
        if self.server:
            log = self.server.log() + smtp_session_server.read(self.server.path("stdout.txt"))
            self.server.stop()
            self.assertIn("<<< AUTH", log)  # the data log ran
            for secret in (VPASS, SYSPASS, b64(VPASS), b64(SYSPASS)):
                self.assertNotIn(secret, log)

    def swaks(self, *args):
        return subprocess.run(["swaks", "--server", "127.0.0.1:25", "--helo", "client.example",
                               "--from", "sender@example.org", "--to", "someone@remote.example",
                               "--quit-after", "RCPT", *args], capture_output=True, text=True, timeout=60)

    def test_smtplib_plain_and_login_then_relay(self):
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            self.assertIn("PLAIN LOGIN", s.esmtp_features.get("auth", ""))
            s.mail("sender@example.org")
            self.assertNotEqual(s.rcpt("someone@remote.example")[0], 250)
            s.rset()
            with self.assertRaises(smtplib.SMTPAuthenticationError) as e:
                s.login(f"fern@{VDOM}", "wrong")
            self.assertEqual(e.exception.smtp_code, 535)
            self.assertEqual(s.login(f"fern@{VDOM}", VPASS), (235, b"Authentication succeeded"))
            s.mail("fern@virt.example")
            self.assertEqual(s.rcpt("someone@remote.example"),
                             (250, b"Command RCPT OK (authenticated channel)"))
            s.rset()
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            s.user, s.password = f"fern@{VDOM}", VPASS
            self.assertEqual(s.auth("LOGIN", s.auth_login, initial_response_ok=False)[0], 235)

    def test_swaks_plain_and_login(self):
        cases = [("PLAIN", VPASS, 0, "235 Authentication succeeded"),
                 ("LOGIN", VPASS, 0, "235 Authentication succeeded"),
                 ("PLAIN", "nope", 28, "535 Authentication failed"),
                 ("LOGIN", "nope", 28, "535 Authentication failed")]
        for mech, password, rc, text in cases:
            r = self.swaks("--auth", mech, "--auth-user", f"fern@{VDOM}", "--auth-password", password)
            self.assertEqual(r.returncode, rc, r.stdout + r.stderr)
            self.assertIn(text, r.stdout)
            if rc == 0:
                self.assertIn("250 Command RCPT OK (authenticated channel)", r.stdout)

    def test_domain_guessed_from_the_address_connected_to(self):
        with smtplib.SMTP("127.0.0.2", 25, timeout=20) as s:
            s.ehlo("client.example")
            self.assertEqual(s.login("fern", VPASS)[0], 235)
        self.assertIn("based on the IP number they connected to", self.server.log())

    def test_system_user_from_shadow(self):
        if not self.shadow_user:
            self.skipTest("needs root to add a shadow test user")
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            with self.assertRaises(smtplib.SMTPAuthenticationError):
                s.login(SYSUSER, SYSPASS.upper())
            self.assertEqual(s.login(SYSUSER, SYSPASS)[0], 235)


if __name__ == "__main__":
    unittest.main(verbosity=2)
