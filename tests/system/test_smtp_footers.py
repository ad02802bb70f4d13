#!/usr/bin/env python3
"""Footers, truncation of oversized messages and the loop alert.

The real tolmar runs in the sandbox with test users; smtplib and swaks send,
mailbox and email read the drops back.  What is checked: a sender in one of
the server's domains gets the local footer and any other sender the default
one, with a footer line "." and one beginning with a dot arriving as they
stand, and a message that came with a Received line gets none; a message
over max_msgsize is delivered cut to its first 20 lines with the truncation
note, and the sender finds the "Failed delivery" notice in its own drop; a
message with more Received lines than max_rcvd is refused and the alert
reaches the administrator's drop.
"""
import os
import shutil
import smtplib
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import wait_for  # noqa: E402
from smtp_session_server import (HOST, IN_SANDBOX, TOLMAR, Server, ServerCase, find_drop,  # noqa: E402
                                 mbox_messages)
from test_smtp_refusals import ensure_users  # noqa: E402

SENDER, ADMIN, RCPT = "sable", "quill", "rowan"
BASE = f"""sysadmin {ADMIN}@{HOST}
work_path ./work/
drop_path ./mail/
host_domain {HOST}
authent_method halvane
quiet false
log_level debug
retry_interval 1
"""
LOCAL_FOOTER = "-- \n.\n.signed here\nlocal footer\n"
DEFAULT_FOOTER = "-- \ndefault footer\n"
DASHES = "-" * 64


def msg(subject, body="hello\n", sender=f"{SENDER}@{HOST}", extra=""):
    return (f"{extra}From: {sender}\nTo: {RCPT}@{HOST}\nSubject: {subject}\n\n{body}").replace("\n", "\r\n")


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class FooterCase(ServerCase):
    smtp_timeout = 30
    conf = ""

    def setUp(self):
        self.server = Server(self.conf, base=BASE,
                             files={"local.ftr": LOCAL_FOOTER, "default.ftr": DEFAULT_FOOTER})
        self.smtp = []
        ensure_users(self.server.path("home"))

    def send(self, sender, message):
        s = self.connect()
        self.assertEqual(s.mail(f"<{sender}>")[0], 250)
        self.assertEqual(s.rcpt(f"<{RCPT}@{HOST}>")[0], 250)
        try:
            return s.data(message)
        except smtplib.SMTPDataError as e:
            return e.smtp_code, e.smtp_error
        finally:
            s.quit()

    def drop(self, user, count, timeout=20):
        """drop - user's messages once there are count of them"""
        wait_for(lambda: len(mbox_messages(find_drop(self.server.path("mail"), user))) >= count, timeout, 0.2)
        return mbox_messages(find_drop(self.server.path("mail"), user))


class Footers(FooterCase):
    conf = "add_footer local.ftr local\nadd_footer default.ftr default\n"

    def test_footer_by_sender_domain(self):
        self.assertEqual(self.send(f"{SENDER}@{HOST}", msg("from here"))[0], 250)
        # swaks, a client of its own, for the outside sender
        swaks = shutil.which("swaks")
        if swaks:
            r = subprocess.run([swaks, "--server", "127.0.0.1", "--from", "ann@far.example", "--to",
                                f"{RCPT}@{HOST}", "--header", "Subject: from far", "--body", "far body"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        else:
            self.assertEqual(self.send("ann@far.example", msg("from far", "far body\n", "ann@far.example"))[0], 250)
        self.assertEqual(self.send(f"{SENDER}@{HOST}",
                                   msg("relayed", extra="Received: from a.example by b.example\n"))[0], 250)
        got = {m["Subject"]: m.get_payload() for m in self.drop(RCPT, 3)}
        self.assertEqual(got["from here"], "hello\n" + LOCAL_FOOTER)
        self.assertTrue(got["from far"].startswith("far body\n"), got["from far"])
        self.assertTrue(got["from far"].endswith("\n" + DEFAULT_FOOTER), got["from far"])
        self.assertEqual(got["relayed"], "hello\n")
        log = self.server.log()
        self.assertIn(f"Fresh message with domain {HOST} found footer ./local.ftr", log)
        self.assertIn("Fresh message with domain far.example found footer ./default.ftr", log)


class Truncation(FooterCase):
    conf = "max_msgsize 2\n"

    def test_oversized_message_is_cut_and_the_sender_told(self):
        lines = [f"line {i:03d} " + "x" * 60 for i in range(200)]
        self.assertEqual(self.send(f"{SENDER}@{HOST}", msg("too big", "\n".join(lines) + "\n"))[0], 250)
        (cut,) = self.drop(RCPT, 1)
        self.assertEqual(cut["Subject"], "too big")
        body = cut.get_payload()
        # 20 lines with the Received line, four header lines, X-Rcpt-To and the empty line
        # (the drop's separating empty line is not part of the message)
        self.assertEqual(body + "\n",
                         "\n".join(lines[:14]) + "\n\n" + DASHES + "\n"
                         "This message has been truncated, as it exceeded the maximum size\n"
                         "of 2k as specified by the system administrator.\n"
                         "The sender of this message has been notified of the problem.\n" + DASHES + "\n\n")
        (notice,) = self.drop(SENDER, 1)
        self.assertEqual((notice["Subject"], notice["From"], notice["To"], notice["X-AutoResponder"]),
                         ("Failed delivery", f"POSTMASTER@{HOST}", f"<{SENDER}@{HOST}>", "mailer-daemon"))
        self.assertEqual(notice.get_payload(),
                         "Your message could not be delivered to the following address:\n"
                         f"<{RCPT}@{HOST}>\n"
                         "It exceeded the maximum message size of 2k as set by the system admininstrator.\n")


class LoopAlert(FooterCase):
    conf = "max_rcvd 4\n"

    def test_too_many_received_lines_refused_and_the_admin_alerted(self):
        hops = "".join(f"Received: from hop{i}.example by hop{i + 1}.example\n" for i in range(5))
        code, text = self.send(f"{SENDER}@{HOST}", msg("looping", extra=hops))
        self.assertEqual((code, text), (501, b"Command DATA found possible MX loop"))
        (alert,) = self.drop(ADMIN, 1)
        self.assertEqual((alert["Subject"], alert["To"]), ("Possible message loop", f"<{ADMIN}@{HOST}>"))
        body = alert.get_payload()
        self.assertTrue(body.startswith("A possible message loop has been found by tolmar.\n"), body)
        self.assertIn("It is currently 4.\n\n", body)
        self.assertIn(f"{RCPT}@{HOST}: to = <{RCPT}@{HOST}>, from = <{SENDER}@{HOST}>\n", body)
        self.assertEqual(mbox_messages(find_drop(self.server.path("mail"), RCPT)), [])


if __name__ == "__main__":
    unittest.main()
