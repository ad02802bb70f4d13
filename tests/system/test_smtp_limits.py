#!/usr/bin/env python3
"""Hourly per-host limits and mail-bomb detection, end to end.

The real tolmar runs in the sandbox; smtplib sends, mailbox reads the drops.
What is checked: a host over fromip_max is refused at DATA with 412 (its
recipients were taken), and with bomb_max 3 the fourth message from one
sender to one recipient is answered 250 but not delivered, kept in a dump
file, and reported to the system administrator by a warning mail that comes
back through the server's own queue into the postmaster's drop.
"""
import os
import smtplib
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import read, wait_for  # noqa: E402
from smtp_session_server import (HOST, IN_SANDBOX, TOLMAR, Server, ServerCase, find_drop,  # noqa: E402
                                 mbox_messages, mbox_subjects, message)
from test_smtp_refusals import ensure_users  # noqa: E402

SENDER, RCPT, OTHER = "sable", "rowan", "quill"


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class LimitsTest(ServerCase):
    smtp_timeout = 30

    def start(self, extra):
        self.server = Server(extra)
        self.smtp = []
        ensure_users(self.server.path("home"))

    def send(self, rcpts, subject):
        s = self.connect()
        self.assertEqual(s.mail(f"<{SENDER}@{HOST}>")[0], 250)
        for r in rcpts:
            self.assertEqual(s.rcpt(f"<{r}@{HOST}>")[0], 250, r)
        try:
            reply = s.data(message(f"{RCPT}@{HOST}", subject))
        except smtplib.SMTPDataError as e:  # refused in place of the 354
            reply = (e.smtp_code, e.smtp_error)
        s.quit()
        return reply

    def test_host_over_the_hourly_limit_is_refused_at_data(self):
        self.start("fromip_max 3\nretry_interval 1\n")
        self.assertEqual(self.send([RCPT, OTHER], "one")[0], 250)
        self.assertEqual(self.send([RCPT, OTHER], "two")[0], 250)  # 2 is not over 3: taken, now 4
        self.assertEqual(self.send([RCPT], "three"),
                         (412, b"Command DATA Too many messages from your domain this hour"))
        self.assertEqual(mbox_subjects(find_drop(self.server.path("mail"), RCPT)), ["one", "two"])
        self.assertIn("Rejected message from 127.0.0.1: fromip_max limit reached", self.server.log())
        self.assertFalse(os.path.exists(self.server.path("work", "m_0.tmp")))

    def test_fourth_message_of_a_pair_is_dumped_and_reported(self):
        self.start("bomb_max 3\nretry_interval 1\n")
        for i in range(4):
            self.assertEqual(self.send([RCPT], f"round {i}")[0], 250, i)
        self.assertEqual(mbox_subjects(find_drop(self.server.path("mail"), RCPT)),
                         ["round 0", "round 1", "round 2"])
        dump = self.server.path("work", "bomb001.ded")
        text = read(dump)
        self.assertTrue(text.startswith(f"From: {SENDER}@{HOST}\nTo: {RCPT}@{HOST}\nReceived: "), text[:200])
        self.assertIn("Subject: round 3\n", text)
        self.assertEqual(os.stat(dump).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists(self.server.path("work", "bomb002.ded")))
        self.assertIn(f"Detected possible mailbomb from {SENDER}@{HOST} to {RCPT}@{HOST}", self.server.log())

        def warnings():
            return [m for m in mbox_messages(find_drop(self.server.path("mail"), "postmaster"))
                    if m["Subject"] == "Possible mail bomb"]
        self.assertTrue(wait_for(lambda: warnings(), 60), self.server.log()[-3000:])
        (warn,) = warnings()
        self.assertEqual((warn["From"], warn["To"], warn["X-AutoResponder"]),
                         (f"POSTMASTER@{HOST}", f"<postmaster@{HOST}>", "mailer-daemon"))
        body = warn.get_payload()
        self.assertIn(f"from {SENDER}@{HOST} to {RCPT}@{HOST} in the last hour has exceeded 3.\n", body)
        self.assertIn(f"dumped to the file ./work/bomb001.ded.\n", body)


if __name__ == "__main__":
    unittest.main()
