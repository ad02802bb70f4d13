#!/usr/bin/env python3
"""rulvo and tremak as robots behind the real tolmar in the sandbox.

Users of the sandbox's /etc/passwd name the robots in their forward files;
tolmar starts them with the message on standard input, and they answer or
resubmit through tolmar on port 25.  smtplib sends; mailbox.mbox reads the
drops.  The robots run under the users' own uids, so the tests need real
root and say they are skipped otherwise.
"""
import email
import email.policy
import os
import shutil
import smtplib
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import smtp_session_server  # noqa: E402
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, Server, find_drop, mbox_messages  # noqa: E402

# Users from /etc/passwd, with their forward files.
smtp_session_server.BASE_CONF = smtp_session_server.BASE_CONF.replace("authent_method halvane\n", "")

USERS = {"rpann": 4201, "rpauto": 4202, "rpmove": 4203, "rpdest": 4204}
BIN = {p: harness.program("tolmar", p, p) for p in ("rulvo", "tremak")}
# trace lines the server adds on each hop
TRACE = {"received", "x-rcpt-to", "return-path", "date"}


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR) and all(map(os.path.exists, BIN.values())),
                     "needs the sandbox, tolmar and the robots")
@unittest.skipUnless(harness.real_root(), "robots run under their users' ids: needs real root (skipped)")
class RobotPrograms(unittest.TestCase):
    conf = ""

    def setUp(self):
        self.server = Server(self.conf)
        self.addCleanup(self.server.stop)
        os.chmod(self.server.dir, 0o755)
        # the robots' copies; they write their logs beside themselves
        self.bin = tempfile.mkdtemp(prefix="robot_programs_")
        self.addCleanup(shutil.rmtree, self.bin, True)
        os.chmod(self.bin, 0o1777)
        for p, path in BIN.items():
            shutil.copy(path, os.path.join(self.bin, p))
        self.reply = os.path.join(self.bin, "reply.txt")
        harness.write_file(self.reply, "We are closed today.\n.\nBack tomorrow.\n")
        os.chmod(self.reply, 0o644)
        with open("/etc/passwd") as f:
            lines = [l for l in f if l.split(":")[0] not in USERS]
        with open("/etc/passwd", "w") as f:
            f.writelines(lines)
        for u, uid in USERS.items():
            home = self.server.path("home", u)
            os.makedirs(home)
            harness.add_user(u, "secret-" + u, home, "saltsalt", uid=uid, gid=uid)
            os.chown(home, uid, uid)
        rule = f"-r<*rpmove@{HOST}><*rpdest@{HOST}>"
        self.forward("rpauto", f"|{self.bin}/rulvo {self.reply}\n")
        self.forward("rpmove", f"|{self.bin}/tremak {rule}\n")

    def forward(self, user, text):
        path = self.server.path("home", user, ".forward")
        harness.write_file(path, text)
        os.chmod(path, 0o600)
        os.chown(path, USERS[user], USERS[user])

    def send(self, sender, to, raw):
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.example")
            self.assertEqual(s.sendmail(sender, [f"{to}@{HOST}"], raw), {})

    def drop(self, user):
        return find_drop(self.server.path("mail"), user)

    def messages(self, user):
        return mbox_messages(self.drop(user))

    def log(self, prog):
        return harness.read(os.path.join(self.bin, prog + ".log"))

    def test_auto_reply_reaches_the_sender(self):
        self.send(f"rpann@{HOST}", "rpauto",
                  f"From: Ann <rpann@{HOST}>\r\nTo: rpauto@{HOST}\r\nSubject: open?\r\n\r\nHello\r\n".encode())
        self.assertTrue(harness.wait_for(lambda: self.messages("rpann"), 20), self.log("rulvo"))
        (m,) = self.messages("rpann")
        self.assertEqual((m["X-Autoresponder"], m["To"], m["Subject"], m["From"]),
                         ("Rulvo", f"<rpann@{HOST}>", "Auto-Responder", f"autoresponder@{HOST}"))
        # the raw From: text, its leading blank kept
        self.assertIn(f"\nX-From:  Ann <rpann@{HOST}>\n", harness.read(self.drop("rpann")))
        self.assertEqual(m.get_payload(), "We are closed today.\n.\nBack tomorrow.\n")
        self.assertEqual(self.log("rulvo"), "")

    def test_bounces_are_not_answered(self):
        cases = [
            ("", f"From: rpann@{HOST}\r\n", "bounce detect; 'MAIL FROM:<>' given to TOLMAR"),
            (f"MAILER-DAEMON@{HOST}", f"From: Mail Delivery <MAILER-DAEMON@{HOST}>\r\n",
             "bounce detect: mailer-daemon@"),
        ]
        for sender, header, why in cases:
            with self.subTest(why=why):
                self.send(sender, "rpauto", f"{header}To: rpauto@{HOST}\r\nSubject: failed\r\n\r\nx\r\n".encode())
                self.assertTrue(harness.wait_for(lambda: why in self.log("rulvo"), 20), self.log("rulvo"))
                self.assertIn("Looks like a bounce, so ignoring it", self.log("rulvo"))
        self.assertEqual(self.messages("rpann"), [])

    def test_resubmitted_under_the_rewritten_recipient(self):
        raw = (f"From: Sender <sender@example.org>\r\nTo: rpmove@{HOST}\r\nSubject: moved\r\n"
               "Message-ID: <moved@example.org>\r\n\r\nfirst\r\n.leading dot\r\n.\r\nFrom the start\r\nlast\r\n").encode()
        self.send("sender@example.org", "rpmove", raw)
        self.assertTrue(harness.wait_for(lambda: self.messages("rpdest"), 20), self.log("tremak"))
        (m,) = self.messages("rpdest")
        sent = email.message_from_bytes(raw, policy=email.policy.compat32)
        self.assertEqual([(k, v) for k, v in m.items() if k.lower() not in TRACE], list(sent.items()))
        self.assertEqual(len(m.get_all("Received")), 2)
        self.assertEqual(m["X-Rcpt-To"], f"<rpmove@{HOST}>")
        self.assertEqual(m["Return-Path"], "<sender@example.org>")
        self.assertEqual(m.get_payload().replace(">From", "From"), "first\n.leading dot\n.\nFrom the start\nlast\n")
        self.assertEqual(self.messages("rpmove"), [])
        # the robot logs its outcome once the server's answer is in
        self.assertTrue(harness.wait_for(lambda: "Message delivered: 250" in self.log("tremak"), 20))
        self.assertIn(f"MAIL FROM = (<sender@example.org>), RCPT TO = (<rpdest@{HOST}>)", self.log("tremak"))


class RobotProgramsDotStuffed(RobotPrograms):
    conf = "dotstuff_robot true\n"


if __name__ == "__main__":
    unittest.main()
