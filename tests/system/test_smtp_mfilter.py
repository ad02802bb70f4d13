#!/usr/bin/env python3
"""The rule filter (mfilter.rul in the working directory) at the end of DATA.

The real tolmar runs in the sandbox with the internal lookup (every local
name is a user with the drop mail/<name>) and a gateway that sends
remote.test to an aiosmtpd peer on 127.0.0.5.  smtplib and swaks send;
mailbox and email read the drops back.  One rules file picks its rule by the
message's subject.  What is checked: a reject answered "570 MFilter (line
1: ...)", a drop answered "250 Message delivered OK" with nothing delivered
and the session ready for the next message, a recipients loop refusing one
of two recipients, a forward copy reaching the peer, a Subject rewritten in
the delivered message, the X-SpamDetect header of a medium score as the
last header line, and a report mail with the top of the message reaching
the peer.
"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import smtp_session_server  # noqa: E402
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, ServerCase, Server, find_drop, mbox_messages  # noqa: E402
from test_outbound_auth import have_aiosmtpd  # noqa: E402
from test_smtp_aliases import PEER, start_peer  # noqa: E402

_base = smtp_session_server.BASE_CONF
from test_smtp_zintel import MANAGER_PASS, Manager, save_password  # noqa: E402
smtp_session_server.BASE_CONF = _base  # that module changes the lookup for its own tests

RULES = r"""if ( isin ( subject , lottery ) ) reject "you won nothing"
if ( isin ( subject , junk ) ) drop silently
recipients
  if ( isin ( subject , split ) ) and ( isin ( recipient , rowan@ ) ) reject "not for rowan"
end recipients
if ( isin ( subject , copyme ) ) then
  call forward_cc ( "copy@remote.test" )
end
if ( isin ( subject , tagme ) ) then
  call replace ( subject , "tagme *" , "[tagged] %1" )
end
if ( isin ( subject , pills ) ) then
  call spamdetect ( 30 , pills )
  call spamdetect ( 20 , cheap )
end
if ( isin ( subject , tellme ) ) then
  call report ( "watch@remote.test" , "Filtered message" )
end
"""


def message(subject, to="rowan"):
    return (f"From: Sable <sable@example.org>\r\nTo: {to}@{HOST}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}@example.org>\r\nDate: Sat, 26 Dec 2026 12:00:00 +0000\r\n"
            f"\r\nbody of {subject}\r\n").encode()


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class RuleFilter(ServerCase):
    smtp_timeout = 30

    def setUp(self):
        self.server = Server("retry_interval 1\ngateway remote.test %s:%d\n" % PEER,
                             files={"work/mfilter.rul": RULES})
        self.smtp = []

    def send(self, subject, rcpts=("rowan",), s=None):
        """send - one message; the DATA reply (code, text)"""
        if s is None:
            s = self.connect()
        self.assertEqual(s.mail("<sable@example.org>")[0], 250)
        for r in rcpts:
            self.assertEqual(s.rcpt(f"<{r}@{HOST}>")[0], 250, r)
        return s.data(message(subject, rcpts[0]))

    def drop(self, user):
        return mbox_messages(find_drop(self.server.path("mail"), user))

    def subjects(self, user):
        return [m["Subject"] for m in self.drop(user)]

    def test_reject_drop_and_one_refused_recipient(self):
        r = subprocess.run(["swaks", "--server", "127.0.0.1", "--from", "sable@example.org", "--to",
                            f"rowan@{HOST}", "--header", "Subject: lottery win", "--body", "x"],
                           capture_output=True, text=True, timeout=60)
        self.assertIn("<** 570 MFilter (line 1: you won nothing)", r.stdout)

        s = self.connect()
        self.assertEqual(self.send("junk mail", s=s), (250, b"Message delivered OK"))
        # the drop ended the transaction: the same session goes on
        self.assertEqual(self.send("next one", s=s)[0], 250)
        self.assertEqual(self.send("split decision", ("rowan", "sable"))[0], 250)

        self.assertEqual(self.subjects("rowan"), ["next one"])
        self.assertEqual(self.subjects("sable"), ["split decision"])
        log = self.server.log()
        self.assertIn("Message filter hit. Rejecting message (line 1: you won nothing)", log)
        self.assertIn("Message filter hit. Bitbucketing message (999 Drop line 2: silently)", log)

    def test_rewritten_subject_and_spam_score(self):
        self.assertEqual(self.send("tagme hello")[0], 250)
        self.assertEqual(self.send("cheap pills")[0], 250)
        got = self.drop("rowan")
        self.assertEqual([m["Subject"] for m in got], ["[tagged] hello", "cheap pills"])
        spam = got[1]
        self.assertEqual(spam["X-SpamDetect"], "medium: cheap,pills")
        # added at the end of the received header (delivery adds its own lines after it)
        keys = spam.keys()
        self.assertEqual(keys[-2:], ["X-SpamDetect", "Return-Path"], keys)
        self.assertEqual(spam.get_payload(), "body of cheap pills\n")
        self.assertIsNone(got[0]["X-SpamDetect"])

    @unittest.skipUnless(have_aiosmtpd(), "needs python3-aiosmtpd")
    def test_forward_copy_and_report_reach_the_peer(self):
        log = start_peer(self, self.server)

        self.assertEqual(self.send("copyme please")[0], 250)
        self.assertEqual(self.send("tellme about it")[0], 250)

        def records():
            return [json.loads(l) for l in harness.read(log).splitlines() if l.strip()]
        self.assertTrue(harness.wait_for(lambda: len(records()) >= 2, 60), self.server.log()[-3000:])
        by_rcpt = {r["to"][0]: r for r in records()}
        self.assertEqual(sorted(by_rcpt), ["copy@remote.test", "watch@remote.test"])
        self.assertIn("Subject: copyme please", by_rcpt["copy@remote.test"]["data"])
        report = by_rcpt["watch@remote.test"]
        self.assertEqual(report["from"], f"postmaster@{HOST}")
        self.assertIn("X-MFilter-Report: This is a report generated by mfilter.rul", report["data"])
        self.assertIn("Subject: Filtered message", report["data"])
        self.assertIn("Top 100 lines of message attached below", report["data"])
        self.assertIn("Subject: tellme about it", report["data"])
        self.assertEqual(self.subjects("rowan"), ["copyme please", "tellme about it"])

    @unittest.skipUnless(os.path.exists(MANAGER_PASS), "needs the manager_pass helper")
    def test_management_trace_and_reload(self):
        save_password(self.server.path("work"))
        sample = self.server.path("work", "sample.eml")
        harness.write_file(sample, f"To: Rowan <rowan@{HOST}>\r\nSubject: lottery time\r\n\r\nhi\r\n")
        other = self.server.path("other.rul")
        harness.write_file(other, "accept \"all of it\"\n")
        m = Manager()
        self.addCleanup(m.close)
        r = m.ask("mfilter_test " + sample, end="REJECTED IT")
        self.assertEqual(r[-1], "REJECTED IT (line 1: you won nothing)")
        self.assertIn("drun: exp: isin(lottery time,lottery)", r)
        self.assertIn(f"Bounced mfilter.rul rowan@{HOST} line 1: you won nothing", r)
        r = m.ask(f"mfilter_test {sample} {other}", end="ACCEPTED IT")
        self.assertEqual(r[-1], "ACCEPTED IT (line 1: all of it)")
        self.assertIn(f"Compiling {other}", r)

        harness.write_file(self.server.path("work", "mfilter.rul"), "reject \"new rules\"\n")
        self.assertEqual(self.send("lottery")[0], 570)
        self.assertEqual(m.ask("reload")[-1], "+OK tolmar successfully reloaded config file")
        self.assertEqual(self.send("anything"), (570, b"MFilter (line 1: new rules)"))


if __name__ == "__main__":
    unittest.main()
