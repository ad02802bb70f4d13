#!/usr/bin/env python3
"""Accepted messages held for an outside daemon or for virus scanners.

The real tolmar runs in the sandbox.  The outside daemon is played by the
test itself: it reads the control file m_<N>.dmn and the message in the work
directory and writes its answer into m_<N>.rdy.  Scanners are /bin/rm (which
deletes the attachment it is given) and /bin/true; the attachments are
decoded by the content checks (extract_mime).  What is checked: the client
gets its DATA reply only once the daemon has answered, and gets the 550 as
the daemon wrote it, "250 text" for a silent drop, and the normal reply for
a delivery; a client that leaves during a hand-off and a late answer for it
do not decide the next message on the same channel; a scanner that removes
the attachment gives the 571 naming it, one that leaves it lets the message
through; the "delay" form refuses a message whose attachment was removed
during the delay.  Nothing stays behind in the work directory, and no
scanner process is left.
"""
import base64
import os
import select
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import wait_for  # noqa: E402
from smtp_session_server import (HOST, IN_SANDBOX, TOLMAR, Client, Server, ServerCase,  # noqa: E402
                                 find_drop, mbox_subjects)
from test_smtp_refusals import ensure_users  # noqa: E402

SENDER, RCPT = "sable", "rowan"
DELIVERED = "250 Command DATA Processed mail data Ok"


def plain(subject):
    return (f"From: {SENDER}@{HOST}\r\nTo: {RCPT}@{HOST}\r\nSubject: {subject}\r\n\r\nhello\r\n")


def with_attachment(subject, name):
    b = "BOUNDARY42"
    data = base64.b64encode(b"MZ fake program " * 20).decode()
    return (f"From: {SENDER}@{HOST}\r\nTo: {RCPT}@{HOST}\r\nSubject: {subject}\r\n"
            f"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"{b}\"\r\n\r\n"
            f"--{b}\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
            f"--{b}\r\nContent-Type: application/octet-stream; name=\"{name}\"\r\n"
            f"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"{name}\"\r\n\r\n"
            f"{data}\r\n--{b}--\r\n")


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class HandOff(ServerCase):
    smtp_timeout = 30

    def start(self, extra):
        self.server = Server(extra + "retry_interval 1\n")
        self.smtp = []
        os.makedirs(self.server.path("extract"), exist_ok=True)
        ensure_users(self.server.path("home"))

    def work(self, *parts):
        return self.server.path("work", *parts)

    def control_files(self):
        return sorted(n for n in os.listdir(self.work()) if n.startswith("m_"))

    def begin(self, subject_text):
        """begin - a raw session up to the end of the data; the client, the control file's stem"""
        c = Client()
        self.clients.append(c)
        c.reply()
        c.cmd("EHLO client.example")
        self.assertEqual(c.line(f"MAIL FROM:<{SENDER}@{HOST}>")[:3], "250")
        self.assertEqual(c.line(f"RCPT TO:<{RCPT}@{HOST}>")[:3], "250")
        self.assertEqual(c.line("DATA")[:3], "354")
        c.sock.sendall(subject_text.encode().replace(b"\r\n.", b"\r\n..") + b".\r\n")
        return c

    def handed_off(self, ext):
        self.assertTrue(wait_for(lambda: any(n.endswith(ext) for n in self.control_files()), 10),
                        self.control_files())
        return self.work([n for n in self.control_files() if n.endswith(ext)][0][:-4])

    def silent(self, c):
        return not select.select([c.sock], [], [], 0.3)[0]

    def answer(self, stem, text):
        with open(stem + ".rd_", "w") as f:
            f.write(text)
        os.rename(stem + ".rd_", stem + ".rdy")

    def scanners_left(self):
        kids = []
        for p in os.listdir("/proc"):
            if p.isdigit():
                try:
                    with open(f"/proc/{p}/stat") as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == self.server.proc.pid:
                            kids.append(p)
                except (OSError, IndexError, ValueError):
                    pass
        return kids

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            try:
                c.close()
            except OSError:
                pass
        super().tearDown()

    def delivered(self):
        drop = find_drop(self.server.path("mail"), RCPT)
        return mbox_subjects(drop) if drop else []

    def test_daemon_rejects_drops_and_passes(self):
        self.start("external_processor true\n")
        cases = [("550 5.7.1 Not wanted here", "550 5.7.1 Not wanted here"),
                 ("XXX Taken care of", "250 Taken care of"),
                 ("ok", DELIVERED)]
        for i, (answer, reply) in enumerate(cases):
            c = self.begin(plain(f"message {i}"))
            stem = self.handed_off(".dmn")
            with open(stem + ".dmn") as f:
                self.assertTrue(f.read().startswith(f"USERS:\n{RCPT}@{HOST} "))
            self.assertTrue(self.silent(c), "answered before the daemon")
            self.answer(stem, answer + "\n")
            self.assertEqual(c.reply(), [reply])
            self.assertEqual(c.line("NOOP"), "250 Command NOOP OK")
        self.assertEqual(self.delivered(), ["message 2"])
        self.assertTrue(wait_for(lambda: self.control_files() == [], 5), self.control_files())

    def test_client_gone_during_a_hand_off_and_a_late_answer(self):
        self.start("external_processor true\n")
        first = self.begin(plain("left behind"))
        stem = self.handed_off(".dmn")
        first.close()
        self.clients.remove(first)
        self.assertTrue(wait_for(lambda: not os.path.exists(stem + ".dmn"), 10), "the hand-off stayed")
        self.answer(stem, "550 late answer for the message that left\n")
        second = self.begin(plain("judged on its own"))
        self.assertEqual(self.handed_off(".dmn"), stem)  # the same channel again
        self.assertTrue(self.silent(second))
        self.answer(stem, "ok\n")
        self.assertEqual(second.reply(), [DELIVERED])
        self.assertEqual(self.delivered(), ["judged on its own"])

    def test_scanners_and_the_timed_check(self):
        self.start("extract_mime ./extract exe\nexternal_viruschecker /bin/rm $FILE$\n")
        c = self.begin(with_attachment("infected", "evil.exe"))
        (reply,) = c.reply()
        self.assertTrue(reply.startswith("571 This message has been rejected due to its attachment: "), reply)
        self.assertTrue(reply.endswith("evil.exe (possible virus)"), reply)
        self.assertEqual(c.line("QUIT")[:3], "221")
        self.assertEqual(self.delivered(), [])
        self.assertIn("has vanished during virus scanning process", self.server.log())
        self.server.stop()

        self.start("extract_mime ./extract exe\nexternal_viruschecker /bin/true $FILE$\n")
        c = self.begin(with_attachment("clean", "tool.exe"))
        self.assertEqual(c.reply(), [DELIVERED])
        self.assertEqual(self.delivered(), ["clean"])
        self.assertIn("Successfully spawned virus scanner /bin/true", self.server.log())
        self.assertEqual(self.scanners_left(), [])
        self.server.stop()

        self.start("extract_mime ./extract exe\nexternal_viruschecker delay 4\n")
        c = self.begin(with_attachment("timed", "late.exe"))
        self.handed_off(".dly")
        (att,) = os.listdir(self.server.path("extract"))
        os.unlink(self.server.path("extract", att))  # an outside scanner deletes it
        (reply,) = c.reply()
        self.assertEqual(reply, f"571 This message has been rejected due to its attachment:./extract/{att} "
                                f"(possible virus)")
        self.assertEqual(self.delivered(), [])
        self.assertTrue(wait_for(lambda: self.control_files() == [], 5), self.control_files())


if __name__ == "__main__":
    unittest.main()
