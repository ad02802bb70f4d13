#!/usr/bin/env python3
"""Keyword filter and banned attachments at the end of DATA.

The real tolmar runs in the sandbox with a filter file in its working
directory; smtplib sends, email builds the MIME messages.  What is checked:
a header rule and a body rule refuse a message with the content reply, an
accept rule with a higher number lets it through, a clean message is
delivered, and an attachment whose name matches an attachment rule is
refused with the banned-attachment reply; every refused message is copied
whole into each spam dump, which Python's mailbox reads back.
"""
import email.message
import mailbox
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, Server, ServerCase, mbox_subjects  # noqa: E402
from test_smtp_refusals import ensure_users  # noqa: E402

RULES = """reject Subject: *win*
accept Subject: *winner*
reject body lottery
reject attachment *.exe
"""
CONTENT = (570, b"Command DATA Message rejected due to content")
ATTACH = (570, b"Command DATA Message rejected due to presence of banned attachment")
RCPT = "rowan"


def mail(subject, body, attachment=None):
    m = email.message.EmailMessage()
    m["From"] = f"sable@{HOST}"
    m["To"] = f"{RCPT}@{HOST}"
    m["Subject"] = subject
    m.set_content(body)
    if attachment:
        m.add_attachment(b"MZ\x90\x00payload", maintype="application", subtype="octet-stream",
                         filename=attachment)
        # the tracker reads the part's name from its Content-Type header
        m.get_payload()[-1].set_param("name", attachment)
    return m.as_bytes().replace(b"\n", b"\r\n")


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class FilterTest(ServerCase):
    smtp_timeout = 30

    def setUp(self):
        self.server = Server("msg_filter ./vkfilter.txt\nspam_dump ./spam.mbox\nspam_dump ./dumps/spam2.mbox\n",
                             files={"vkfilter.txt": RULES})
        os.makedirs(self.server.path("dumps"), exist_ok=True)
        self.smtp = []
        ensure_users(self.server.path("home"))

    def send(self, msg):
        s = self.connect()
        self.assertEqual(s.mail(f"<sable@{HOST}>")[0], 250)
        self.assertEqual(s.rcpt(f"<{RCPT}@{HOST}>")[0], 250)
        reply = s.data(msg)
        s.quit()
        return reply

    def test_verdicts(self):
        cases = [
            ("you win", "hello", None, CONTENT),
            ("a winner", "hello", None, (250, None)),
            ("plain", "the LOTTERY results", None, CONTENT),
            ("clean", "nothing to see", None, (250, None)),
            ("tool", "see attached", "Setup.EXE", ATTACH),
            ("notes", "see attached", "notes.txt", (250, None)),
        ]
        for subject, body, att, want in cases:
            with self.subTest(subject=subject):
                code, text = self.send(mail(subject, body, att))
                self.assertEqual(code, want[0], text)
                if want[1] is not None:
                    self.assertEqual(text, want[1])
        log = self.server.log()
        self.assertIn("due to rule 1", log)
        self.assertIn("due to attachment rule 4", log)
        drop = None
        for root, _, files in os.walk(self.server.path("mail")):
            if RCPT in files:
                drop = os.path.join(root, RCPT)
        self.assertIsNotNone(drop)
        self.assertEqual(sorted(mbox_subjects(drop)), ["a winner", "clean", "notes"])

    def test_spam_dumps(self):
        refused = [("you win", "hello", None), ("tool", "see attached", "Setup.EXE")]
        for subject, body, att in refused + [("clean", "nothing to see", None)]:
            self.send(mail(subject, body, att))
        for name in ("spam.mbox", "dumps/spam2.mbox"):
            path = self.server.path(name)
            with self.subTest(dump=name):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                box = mailbox.mbox(path, create=False)
                try:
                    keys = box.keys()
                    self.assertEqual(len(keys), len(refused))
                    for key, (subject, _, att) in zip(keys, refused):
                        self.assertTrue(box.get_message(key).get_from().startswith("SpamDump  "))
                        # the From line is followed by an empty line, then the message as received
                        text = box.get_bytes(key)
                        self.assertTrue(text.startswith(b"\nReceived: "), text[:80])
                        self.assertIn(f"Subject: {subject}\n".encode(), text)
                        if att:
                            self.assertIn(att.encode(), text)
                finally:
                    box.close()


if __name__ == "__main__":
    unittest.main()
