#!/usr/bin/env python3
"""Relay rules of tolmar's RCPT from outside: refused by default, allowed by
each rule, and a matrix of classic relay tricks that must all be refused
from an address that may not relay.

Clients bind to 127.0.0.1 (the server's own address) or 127.0.0.2 and
127.0.0.3 (other hosts of the sandbox's loopback network).
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import wait_for  # noqa: E402
from smtp_session_server import IN_SANDBOX, TOLMAR, Client, Server  # noqa: E402

REFUSED = "551 Command RCPT User not local and relaying not permitted from you (%s)"


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class RelayBase(unittest.TestCase):
    conf = ""
    files = None

    def setUp(self):
        self.server = Server(self.conf, self.files)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.server.stop()

    def session(self, source="127.0.0.2", sender="<someone@outside.example>", helo="outside.example"):
        c = Client(source)
        self.clients.append(c)
        c.reply()
        self.assertEqual(c.cmd("EHLO " + helo)[-1], "250 HELP")
        self.assertEqual(c.line("MAIL FROM:" + sender), "250 Command MAIL OK")
        return c


class DefaultRelaysForNobody(RelayBase):
    def test_remote_recipient_refused_from_everywhere(self):
        for source in ("127.0.0.1", "127.0.0.2"):
            c = self.session(source)
            self.assertEqual(c.line("RCPT TO:<victim@remote.example>"), REFUSED % source)
            self.assertEqual(c.line("RCPT TO:<postmaster@mail.test.example>"), "250 Command RCPT User found OK")
        self.assertIn("Command RCPT NOT OK (no relaying permission)", self.server.log())
        self.assertNotIn("relaying allowed", self.server.log())

    def test_relay_attempt_matrix(self):
        # Each one tries to get mail to remote.example through this server.
        attempts = [
            "<victim@remote.example>",
            "<victim%remote.example@mail.test.example>",
            "<victim%remote.example>",
            "<remote.example!victim@mail.test.example>",
            "<remote.example!victim>",
            "<victim@remote.example@mail.test.example>",
            "<\"victim@remote.example\"@mail.test.example>",
            "<\"victim%remote.example\"@mail.test.example>",
            "<\"victim\"@remote.example>",
            "<@mail.test.example:victim@remote.example>",
            "<@remote.example:victim@mail.test.example>",
            "<@mail.test.example,@remote.example:victim@mail.test.example>",
            "<victim@[10.9.8.7]>",
            "<\"victim@[10.9.8.7]\"@mail.test.example>",
            "<victim@remote.example.>",
            "<victim@remote.example\\@mail.test.example>",
            "victim@remote.example",
            "<VICTIM@REMOTE.EXAMPLE>",
            "<victim@remote.example> NOTIFY=NEVER",
        ]
        for sender in ("<someone@outside.example>", "<>", "<someone@mail.test.example>"):
            c = self.session("127.0.0.2", sender=sender, helo="mail.test.example")
            for rcpt in attempts:
                reply = c.line("RCPT TO:" + rcpt)
                self.assertRegex(reply, r"^5\d\d ", "%s from %s" % (rcpt, sender))
            self.assertEqual(c.line("DATA"), "503 Command DATA rejected: no valid rcpt fields")
        self.assertNotIn("OK (relaying allowed)", self.server.log())
        self.assertNotIn("OK (forward_from allowed)", self.server.log())
        self.assertNotIn("OK (relay_to allowed)", self.server.log())


class RelayTo(RelayBase):
    conf = "relay_to *.partner.example\n"

    def test_relay_to_domain_only(self):
        c = self.session()
        self.assertEqual(c.line("RCPT TO:<a@mx.partner.example>"), "250 Command RCPT (remote) OK")
        self.assertEqual(c.line("RCPT TO:<a@partner.example.evil>"), REFUSED % "127.0.0.2")
        # "@" in the domain is no way around the pattern.
        self.assertRegex(c.line("RCPT TO:<a@victim.example@mx.partner.example>"), r"^501 ")


class ForwardFromIp(RelayBase):
    conf = "forward_from_ip 127.0.0.2\n"

    def test_listed_client_relays(self):
        c = self.session("127.0.0.2")
        self.assertEqual(c.line("RCPT TO:<a@remote.example>"), "250 Command RCPT OK")
        d = self.session("127.0.0.3")
        self.assertEqual(d.line("RCPT TO:<a@remote.example>"), REFUSED % "127.0.0.3")


class ForwardFromAndIp(RelayBase):
    conf = "forward_from_and_ip inside.example 127.0.0.2-3\n"

    def test_sender_domain_with_client_range(self):
        c = self.session("127.0.0.2", sender="<a@inside.example>")
        self.assertEqual(c.line("RCPT TO:<x@remote.example>"), "250 Command RCPT (non-local) OK")
        d = self.session("127.0.0.4", sender="<a@inside.example>")
        self.assertEqual(d.line("RCPT TO:<x@remote.example>"), REFUSED % "127.0.0.4")
        e = self.session("127.0.0.3", sender="<a@outside.example>")
        self.assertEqual(e.line("RCPT TO:<x@remote.example>"), REFUSED % "127.0.0.3")


class ForwardFrom(RelayBase):
    conf = "forward_from inside.example\n"

    def test_claimed_sender_domain_but_never_null_sender_or_helo(self):
        c = self.session("127.0.0.2", sender="<a@inside.example>")
        self.assertEqual(c.line("RCPT TO:<x@remote.example>"), "250 Command RCPT (non-local) OK")
        # The null sender would fall back to the HELO name: no relay from it.
        d = self.session("127.0.0.2", sender="<>", helo="inside.example")
        self.assertEqual(d.line("RCPT TO:<x@remote.example>"), REFUSED % "127.0.0.2")
        started = self.server.log() + open(self.server.path("stdout.txt"), errors="replace").read()
        self.assertIn("*** Warning *** forward_from lets any client", started)


class RecentPopLogin(RelayBase):
    conf = "forward_user true\nforward_window 600\n"

    def test_recent_pop_login_relays_until_the_window_ends(self):
        now = int(time.time())
        with open(self.server.path("work", "access.now"), "w") as f:
            f.write("%d 127.0.0.2 bob\n%d 127.0.0.3 carol\n" % (now, now - 3600))
        os.chmod(self.server.path("work", "access.now"), 0o644)
        c = self.session("127.0.0.2")
        self.assertEqual(c.line("RCPT TO:<x@remote.example>"), "250 Command RCPT OK")
        d = self.session("127.0.0.3")
        self.assertEqual(d.line("RCPT TO:<x@remote.example>"), REFUSED % "127.0.0.3")
        e = self.session("127.0.0.4")
        self.assertEqual(e.line("RCPT TO:<x@remote.example>"), REFUSED % "127.0.0.4")


class DelayedRefusal(RelayBase):
    conf = "delay_badrcpt true\n"

    def test_refusal_answered_250_but_never_relayed(self):
        c = self.session()
        self.assertEqual(c.line("RCPT TO:<x@remote.example>"), "250 Command RCPT accepted")
        # The server writes a pass's log lines once its replies are out.
        line = "delayed DSN for <x@remote.example>/<someone@outside.example>"
        self.assertTrue(wait_for(lambda: line in self.server.log(), 30), self.server.log()[-2000:])


@unittest.skipUnless(shutil.which("swaks"), "needs swaks")
class WithSwaks(RelayBase):
    conf = "relay_to partner.example\n"

    def swaks(self, to, source="127.0.0.2"):
        return subprocess.run(["swaks", "--server", "127.0.0.1", "--local-interface", source, "--to", to,
                               "--from", "someone@outside.example", "--helo", "outside.example",
                               "--quit-after", "RCPT", "--timeout", "10"],
                              capture_output=True, text=True, timeout=30)

    def test_swaks_sees_refusal_and_acceptance(self):
        r = self.swaks("victim@remote.example")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("<** 551 Command RCPT User not local and relaying not permitted from you (127.0.0.2)",
                      r.stdout)
        r = self.swaks("someone@partner.example")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("<-  250 Command RCPT (remote) OK", r.stdout)
        self.assertIn("<-  220 mail.test.example TOLMAR ESMTP Mail Server", r.stdout)
        r = self.swaks("bob@mail.test.example")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("<-  250 Command RCPT User found OK", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
