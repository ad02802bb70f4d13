#!/usr/bin/env python3
"""Local users come from the password files: the system's and a domain's own.

The real tolmar runs in the sandbox with the password-file lookup (the
default).  One user is added to the sandbox's /etc/passwd; a virtual domain
gets its own drop directory and its own password file (hash made with
"openssl passwd -6").  smtplib and swaks send; mailbox.mbox reads the drops
back.  Unknown names get 550, and a domain password file that others may
change counts for nothing.
"""
import email
import email.policy
import mailbox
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

# The session tests' base settings take the internal lookup; these tests
# need the default, the password files.
smtp_session_server.BASE_CONF = smtp_session_server.BASE_CONF.replace("authent_method halvane\n", "")

SYSUSER = "erin"
VUSER = "fern"
VDOM = "virt.example"
PREFIX = "vu"


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class Users(unittest.TestCase):
    def setUp(self):
        self.server = None
        # The domain's drop directory and password file live beside the
        # server's own directory, which exists only once it runs.
        self.top = tempfile.mkdtemp(prefix="tolmar_users_")
        self.addCleanup(shutil.rmtree, self.top, True)
        os.makedirs(os.path.join(self.top, "vmail"))
        os.makedirs(os.path.join(self.top, "home"))
        with open("/etc/passwd") as f:
            known = any(line.split(":")[0] == SYSUSER for line in f)
        if not known:
            add_user(SYSUSER, "erin-secret", os.path.join(self.top, "home"), "erinsalt")
        h = subprocess.run(["openssl", "passwd", "-6", "-salt", "fernsalt", "fern-secret"],
                           capture_output=True, text=True, check=True).stdout.strip()
        self.pwfile = os.path.join(self.top, "virt.passwd")
        with open(self.pwfile, "w") as f:
            f.write(f"other:{h}:1:1:Other:-1:/bin/false\n{VUSER}:{h}:1:1:Fern:-1:/bin/false\n")
        os.chmod(self.pwfile, 0o600)
        self.server = Server(f"vdomain {PREFIX} 127.0.0.2 {VDOM} {self.top}/vmail\n"
                             f"vdomain_passwd {VDOM} {self.pwfile}\n")

    def tearDown(self):
        if self.server:
            self.server.stop()

    def messages(self, path):
        box = mailbox.mbox(path, create=False)
        try:
            return [email.message_from_bytes(box.get_bytes(k), policy=email.policy.compat32) for k in box.keys()]
        finally:
            box.close()

    def message(self, subject, to):
        return (f"From: sender@example.org\r\nTo: {to}\r\nSubject: {subject}\r\n\r\n"
                f"body of {subject}\r\n").encode()

    def test_system_and_domain_users_by_smtplib_and_swaks(self):
        rcpts = [f"{SYSUSER}@{HOST}", f"{VUSER}@{VDOM}"]
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            self.assertEqual(s.mail("sender@example.org")[0], 250)
            for r in rcpts:
                self.assertEqual(s.rcpt(r), (250, b"Command RCPT User found OK"), r)
            for r in ["ghost@" + HOST, "ghost@" + VDOM]:
                self.assertEqual(s.rcpt(r), (550, f"Command RCPT User <{r}> not OK".encode()), r)
            self.assertEqual(s.data(self.message("by smtplib", ", ".join(rcpts)))[0], 250)
            # names compare without regard to case
            self.assertEqual(s.mail("sender@example.org")[0], 250)
            self.assertEqual(s.rcpt(f"{SYSUSER.upper()}@{HOST}")[0], 250)
            self.assertEqual(s.rset()[0], 250)
        swaks = subprocess.run(["swaks", "--server", "127.0.0.1:25", "--helo", "client.example",
                                "--from", "sender@example.org", "--to", f"{VUSER}@{VDOM}",
                                "--header", "Subject: by swaks", "--body", "body of by swaks"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(swaks.returncode, 0, swaks.stdout + swaks.stderr)
        refused = subprocess.run(["swaks", "--server", "127.0.0.1:25", "--helo", "client.example",
                                  "--from", "sender@example.org", "--to", f"ghost@{VDOM}"],
                                 capture_output=True, text=True, timeout=60)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(f"550 Command RCPT User <ghost@{VDOM}> not OK", refused.stdout)

        erin = self.messages(self.server.path("mail", SYSUSER))
        self.assertEqual([m["Subject"] for m in erin], ["by smtplib"])
        self.assertEqual(erin[0].get_payload().strip(), "body of by smtplib")
        fern = self.messages(os.path.join(self.top, "vmail", f"{PREFIX}_{VUSER}"))
        self.assertEqual([m["Subject"] for m in fern], ["by smtplib", "by swaks"])
        self.assertEqual(fern[1].get_payload().strip(), "body of by swaks")
        self.assertFalse(os.path.exists(self.server.path("mail", "ghost")))

    def test_domain_password_file_open_to_others_counts_for_nothing(self):
        os.chmod(self.pwfile, 0o620)
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            s.mail("sender@example.org")
            self.assertEqual(s.rcpt(f"{VUSER}@{VDOM}")[0], 550)
            os.chmod(self.pwfile, 0o600)
            self.assertEqual(s.rcpt(f"{VUSER}@{VDOM}")[0], 250)
        self.assertIn("is not a regular file closed to group and others", self.server.log())

    def test_unsafe_names_never_reach_a_path(self):
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            s.mail("sender@example.org")
            for r in [f"..@{HOST}", f".{SYSUSER}@{HOST}"]:
                self.assertEqual(s.rcpt(r)[0] // 100, 5, r)


if __name__ == "__main__":
    unittest.main(verbosity=2)
