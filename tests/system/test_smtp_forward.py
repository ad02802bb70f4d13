#!/usr/bin/env python3
"""Forwarding: a configuration rule and a user's forward file.

The real tolmar runs in the sandbox with test users in the sandbox's
/etc/passwd (uid = the test's own, so the server may write their drops and
their forward files count as theirs).  smtplib sends; mailbox.mbox reads
every drop back.  A "forward" rule sends one user's mail to another user
only; a ~/.forward holding "$user" and another local user keeps a copy and
forwards one.  A forward file that others may write is ignored.
"""
import os
import smtplib
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, Server, mbox_subjects, message  # noqa: E402

USERS = ("fwann", "fwben", "fwcyd")


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class ForwardBase(unittest.TestCase):
    conf = ""

    def setUp(self):
        self.server = Server(self.conf)
        with open("/etc/passwd") as f:
            known = {l.split(":")[0] for l in f}
        for u in USERS:
            home = self.server.path("home", u)
            os.makedirs(home, exist_ok=True)
            if u not in known:
                harness.add_user(u, "secret-" + u, home, "saltsalt")
            else:
                # A user left by an earlier test of this file: point its
                # home at this server's tree.
                with open("/etc/passwd") as f:
                    lines = f.readlines()
                with open("/etc/passwd", "w") as f:
                    for l in lines:
                        p = l.split(":")
                        if p[0] == u:
                            p[5] = home
                            l = ":".join(p)
                        f.write(l)

    def tearDown(self):
        self.server.stop()

    def forward_file(self, user, text, mode=0o600):
        path = self.server.path("home", user, ".forward")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def send(self, to, subject):
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            self.assertEqual(s.sendmail("sender@example.org", [f"{to}@{HOST}"], message(f"{to}@{HOST}", subject)), {})

    def subjects(self, user):
        """Subjects in the user's drop; [] when it has none."""
        found = []
        for root, _, files in os.walk(self.server.path("mail")):
            found += [os.path.join(root, n) for n in files if n == user]
        self.assertLessEqual(len(found), 1, found)
        return mbox_subjects(found[0]) if found else []


class ConfigRule(ForwardBase):
    conf = f"forward fwann@{HOST} fwben@{HOST}\n"

    def test_rule_sends_the_recipient_to_another_user(self):
        self.send("fwann", "by rule")
        self.assertEqual(self.subjects("fwben"), ["by rule"])
        self.assertEqual(self.subjects("fwann"), [])
        self.assertIn("config file forwarding command matched", self.server.log())


class ForwardFile(ForwardBase):
    def test_user_keeps_a_copy_and_forwards_one(self):
        self.forward_file("fwcyd", f"$user, fwben@{HOST}\n")
        self.send("fwcyd", "kept and forwarded")
        self.assertEqual(self.subjects("fwcyd"), ["kept and forwarded"])
        self.assertEqual(self.subjects("fwben"), ["kept and forwarded"])

    def test_forward_only_and_a_file_others_may_write(self):
        self.forward_file("fwann", f"fwben@{HOST}\n")
        self.send("fwann", "forwarded only")
        self.assertEqual(self.subjects("fwben"), ["forwarded only"])
        self.assertEqual(self.subjects("fwann"), [])
        # Writable by others: not the user's word, so the mail stays home.
        self.forward_file("fwann", f"fwben@{HOST}\n", 0o666)
        self.send("fwann", "stays home")
        self.assertEqual(self.subjects("fwann"), ["stays home"])
        self.assertEqual(self.subjects("fwben"), ["forwarded only"])
        self.assertIn("Ignoring forward file", self.server.log())


if __name__ == "__main__":
    unittest.main()
