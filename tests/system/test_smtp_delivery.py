#!/usr/bin/env python3
"""Mail sent over SMTP lands in the local user's mbox drop.

The real tolmar runs in the sandbox (port 25, private /etc); a test user is
added to the sandbox's /etc/passwd and the drops go to the server's own
temporary directory.  smtplib sends, mailbox.mbox and email read the drop
back, and headers and bodies are compared with what was sent (the server's
Received line and the headers a mailbox gets aside).
"""
import concurrent.futures
import email
import email.policy
import mailbox
import os
import re
import signal
import smtplib
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, Client, ServerCase, wait_for  # noqa: E402

USER = "dora"
ADDED = {"received", "x-rcpt-to", "return-path", "date"}


def add_user(home):
    with open("/etc/passwd") as f:
        if any(l.split(":")[0] == USER for l in f):
            return
    with open("/etc/passwd", "a") as f:
        f.write(f"{USER}:x:{os.getuid()}:{os.getgid()}:{USER}:{home}:/bin/sh\n")


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class DeliveryBase(ServerCase):
    conf = ""

    def setUp(self):
        self.start_server(self.conf)
        add_user(self.server.path("home"))

    def drop(self):
        """The user's drop file: the one regular file under mail/."""
        found = []
        for root, _, files in os.walk(self.server.path("mail")):
            found += [os.path.join(root, n) for n in files
                      if not n.endswith((".lock", "_inf", ".fwd", ".append")) and ".lock_" not in n]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def messages(self):
        box = mailbox.mbox(self.drop(), create=False)
        try:
            return [email.message_from_bytes(box.get_bytes(k), policy=email.policy.compat32) for k in box.keys()]
        finally:
            box.close()

    def workfiles(self):
        """workfiles - work files still holding message text (a session keeps its last small one for its next message)"""
        work = self.server.path("work")
        held = []
        for n in os.listdir(work):
            try:
                # The server may remove a file between the listing and the look at its size.
                if n.startswith("m_") and os.path.getsize(os.path.join(work, n)) > 0:
                    held.append(n)
            except FileNotFoundError:
                pass
        return held


def message(subject, body, extra=""):
    return (f"From: Sender <sender@example.org>\r\nTo: {USER}@{HOST}\r\nSubject: {subject}\r\n{extra}"
            f"Message-ID: <{subject.replace(' ', '.')}@example.org>\r\n\r\n").encode() + body


class Delivery(DeliveryBase):
    def test_plain_dots_from_8bit_and_long_lines(self):
        bodies = [
            ("plain", b"Hello Dora,\r\n\r\nsee you.\r\n"),
            ("dots and From", b".\r\n..\r\n.leading dot\r\n...three\r\nFrom the start of a line\r\n"
                              b">From quoted already\r\n From with a blank\r\nend\r\n"),
            ("eight bit", "Gr\u00fc\u00dfe aus K\u00f6ln, \u00e6\u00f8\u00e5 \u20ac\r\n".encode("utf-8")
             + bytes(range(0x80, 0x100)).replace(b"\r", b"") + b"\r\n"),
            ("long lines", b"x" * 998 + b"\r\n" + b"y" * 2000 + b"\r\n" + (b"z" * 70 + b"\r\n") * 3000),
        ]
        s = self.connect()
        for subject, body in bodies:
            self.assertEqual(s.sendmail("sender@example.org", [f"{USER}@{HOST}"], message(subject, body)), {})
        self.assertEqual(s.quit()[0], 221)
        got = self.messages()
        self.assertEqual(len(got), len(bodies))
        for g, (subject, body) in zip(got, bodies):
            with self.subTest(subject):
                want = email.message_from_bytes(message(subject, body), policy=email.policy.compat32)
                self.assertEqual([(k, v) for k, v in g.items() if k.lower() not in ADDED], list(want.items()))
                # the drop quotes "From " (and quoted ones) at a line start; mailbox leaves the quotes
                payload = re.sub(rb"(?m)^>(>*From )", rb"\1", g.get_payload(decode=True))
                self.assertEqual(payload, body.replace(b"\r\n", b"\n"))
                received = g.get_all("Received")
                self.assertEqual(len(received), 1, received)
                self.assertTrue(received[0].startswith(f"from client.example ([127.0.0.1]) by {HOST} ; "),
                                received[0])
                self.assertEqual(g["X-Rcpt-To"], f"<{USER}@{HOST}>")
        self.assertEqual(self.workfiles(), [])

    def test_several_messages_in_one_session_and_rset_between(self):
        s = self.connect()
        for i in range(5):
            self.assertEqual(s.sendmail(f"s{i}@example.org", [f"{USER}@{HOST}"],
                                        message(f"number {i}", f"body {i}\r\n".encode())), {})
            if i == 2:
                self.assertEqual(s.rset()[0], 250)
        # After a message the transaction is over: DATA needs a new MAIL.
        self.assertEqual(s.docmd("DATA"), (503, b"Command DATA rejected: no valid from field"))
        s.quit()
        got = self.messages()
        self.assertEqual([g["Subject"] for g in got], [f"number {i}" for i in range(5)])
        self.assertEqual([g.get_payload() for g in got], [f"body {i}\n" for i in range(5)])

    def test_headers_the_server_keeps_drops_and_adds(self):
        s = self.connect()
        body = b"X-UIDL: in the body stays\r\n"
        raw = (f"From: a@example.org\r\nX-UIDL: 1234 planted\r\nx-uidl: lower\r\nTo: {USER}@{HOST}\r\n"
               f"Subject: uidl\r\n\r\n").encode() + body
        s.sendmail("a@example.org", [f"{USER}@{HOST}"], raw)
        # A message of headers only gets a body of its own.
        s.sendmail("a@example.org", [f"{USER}@{HOST}"], b"Subject: no body\r\nFrom: a@example.org")
        # A message that names its X-Rcpt-To gets no second one.
        s.sendmail("a@example.org", [f"{USER}@{HOST}"],
                   b"Subject: own xrcpt\r\nX-Rcpt-To: <someone@else.example>\r\n\r\nhi\r\n")
        s.quit()
        first, nobody, own = self.messages()
        self.assertIsNone(first["X-UIDL"])
        self.assertEqual(first.get_payload(), "X-UIDL: in the body stays\n")
        self.assertEqual(nobody["Subject"], "no body")
        self.assertEqual(nobody.get_payload(), "[This message had no body]\n")
        self.assertEqual(own.get_all("X-Rcpt-To"), ["<someone@else.example>"])

    def test_bare_lf_dot_is_data_not_the_end(self):
        # A "." behind a bare LF must not end the message: what follows is
        # still message text, never commands of the session.
        c = Client()
        try:
            c.reply()
            self.assertEqual(c.line("HELO client.example")[:4], "250 ")
            self.assertEqual(c.line("MAIL FROM:<a@example.org>")[:4], "250 ")
            self.assertEqual(c.line(f"RCPT TO:<{USER}@{HOST}>")[:4], "250 ")
            self.assertEqual(c.line("DATA")[:4], "354 ")
            c.sock.sendall(b"Subject: smuggle\r\n\r\nfirst\n.\nMAIL FROM:<evil@example.org>\r\n"
                           b"next\r\n.\n\r\nlast\r\n.\r\n")
            self.assertEqual(c.reply(), ["250 Command DATA Processed mail data Ok"])
            self.assertEqual(c.line("QUIT")[:4], "221 ")
        finally:
            c.close()
        (g,) = self.messages()
        self.assertEqual(g.get_payload(), "first\n.\nMAIL FROM:<evil@example.org>\nnext\n.\n\nlast\n")


class Durability(DeliveryBase):
    def test_parallel_senders_each_message_once(self):
        def sender(k):
            with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
                s.ehlo(f"client{k}.example")
                for i in range(10):
                    s.sendmail(f"s{k}@example.org", [f"{USER}@{HOST}"],
                               message(f"p {k} {i}", f"from sender {k}, number {i}\r\n".encode() * 20))
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            for f in [pool.submit(sender, k) for k in range(6)]:
                f.result(timeout=60)
        got = sorted(g["Subject"] for g in self.messages())
        self.assertEqual(got, sorted(f"p {k} {i}" for k in range(6) for i in range(10)))

    def test_kill_after_250_loses_nothing(self):
        s = self.connect()
        self.assertEqual(s.sendmail("a@example.org", [f"{USER}@{HOST}"], message("kept", b"kept\r\n")), {})
        self.server.proc.send_signal(signal.SIGKILL)
        self.server.proc.wait(5)
        (g,) = self.messages()
        self.assertEqual((g["Subject"], g.get_payload()), ("kept", "kept\n"))


class SizeLimit(DeliveryBase):
    conf = "max_msgsize 20\n"

    def test_over_the_limit_is_cut_and_the_session_goes_on(self):
        s = self.connect()
        big = (b"b" * 99 + b"\r\n") * 300  # 30 000 bytes
        self.assertEqual(s.sendmail("a@example.org", [f"{USER}@{HOST}"], message("too big", big)), {})
        # The cut message's work file is written over by the next, shorter one.
        small = (b"s" * 99 + b"\r\n") * 150  # 15 000 bytes
        self.assertEqual(s.sendmail("a@example.org", [f"{USER}@{HOST}"], message("fits", small)), {})
        s.quit()
        # No message text outlives its session.
        self.assertTrue(wait_for(lambda: self.workfiles() == [], 5), self.workfiles())
        cut, fits = self.messages()
        self.assertEqual(cut["Subject"], "too big")
        self.assertIn("This message has been truncated", cut.get_payload())
        self.assertLess(len(cut.get_payload()), 3000)
        self.assertEqual(fits["Subject"], "fits")
        self.assertEqual(fits.get_payload(), small.decode().replace("\r\n", "\n"))


class Template(DeliveryBase):
    conf = ("received_template by $LOCAL for $RCPT from $FROM via $REMOTE $unknown $$ end\n"
            "hide_rcvd_ip 127.0.0.1\n")

    def test_received_template_macros(self):
        s = self.connect()
        s.sendmail("a@example.org", [f"{USER}@{HOST}"], b"Subject: t\r\n\r\nbody\r\n")
        s.quit()
        (g,) = self.messages()
        self.assertEqual(g["Received"], f"by {HOST} for (unknown) from <a@example.org> via client.example "
                                        "$unknown $$ end")


if __name__ == "__main__":
    unittest.main()
