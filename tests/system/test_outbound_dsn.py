#!/usr/bin/env python3
"""Delivery status requests, retries and silent peers on the outbound path.

smtplib hands tolmar (127.0.0.1:25, relaying for 127.0.0.1) messages with
ENVID, NOTIFY and ORCPT for far.test, which a gateway line sends to the
scripted peer of test_outbound_gateway on 127.0.0.2:2525.  The sender lives
at far.test too, so the delivery reports tolmar writes come back to the same
peer, where Python's email package takes them apart.

The retry test runs tolmar's clock through libfaketime and moves it past the
retry interval (120 s, the shortest there is): the index keeps the time of the
last attempt and the queue scan loads a retried message only once a minute, so
the retry comes the way a running server makes it, in seconds.
"""
import email
import glob
import os
import re
import smtplib
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import read, wait_for  # noqa: E402
import test_outbound_gateway as gw  # noqa: E402
from test_outbound_gateway import BASE_CONF, IN_SANDBOX, TOLMAR, Peer  # noqa: E402

SENDER = "s@far.test"
RCPT = "b@far.test"
RELAY = "forward_from_ip 127.0.0.1\nbind_in 127.0.0.1\ngateway far.test 127.0.0.2:2525\n"


def report_fields(msg):
    """report_fields - the per-message and per-recipient blocks of a delivery status part"""
    parts = msg.get_payload()
    status = parts[1]
    assert status.get_content_type() == "message/delivery-status", status.get_content_type()
    return [dict((k.lower(), v) for k, v in block.items()) for block in status.get_payload()]


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class OutboundDsn(gw.GatewayCase):
    def go(self, extra="", clock=None, **peer):
        self.peer = Peer(**peer)
        harness.write_varnok_conf(BASE_CONF + "spool_dir %s/\n" % self.path("spool") + RELAY + extra)
        return clock.started(self.start) if clock else self.start()

    def submit(self, notify, envid="env42", subject="status"):
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.ehlo("client.test")
            self.assertTrue(s.has_extn("dsn"), s.esmtp_features)
            opts = ["NOTIFY=" + notify, "ORCPT=rfc822;" + RCPT]
            s.sendmail(SENDER, [RCPT], "From: <%s>\r\nTo: <%s>\r\nSubject: %s\r\n\r\nthe body\r\n"
                       % (SENDER, RCPT, subject), mail_options=["ENVID=" + envid], rcpt_options=opts)

    def log(self):
        return read(self.path("work", "tolmar.log"))

    def day_log(self):
        return "".join(read(p) for p in sorted(glob.glob(self.path("work", "vk*.log"))))

    def reports(self):
        return [email.message_from_string(m[2]) for m in self.peer.messages if m[0] == "<>"]

    def test_success_request_to_a_peer_that_speaks_dsn_is_passed_on(self):
        p = self.go(ehlo=["DSN", "8BITMIME"])
        self.submit("SUCCESS")
        self.assertTrue(wait_for(lambda: self.peer.messages, 30), self.log()[-3000:])
        cmds = [c for s in self.peer.sessions for c in s]
        self.assertIn("MAIL FROM:<%s> ENVID=env42" % SENDER, [c.split(" SIZE=")[0] for c in cmds])
        self.assertIn("RCPT TO:<%s> NOTIFY=SUCCESS ORCPT=rfc822;%s" % (RCPT, RCPT), cmds)
        self.assertTrue(wait_for(lambda: not self.queue_files(), 10), self.queue_files())
        # the peer reports the delivery itself: tolmar writes nothing
        time.sleep(2)
        self.assertEqual([m[1] for m in self.peer.messages], [["<%s>" % RCPT]])
        self.stop_by_exit_file(p)

    def test_success_request_to_a_peer_without_dsn_gives_a_relayed_report(self):
        p = self.go()
        self.submit("SUCCESS,FAILURE", subject="relay me")
        self.assertTrue(wait_for(lambda: self.reports(), 30), self.log()[-3000:])
        first = self.peer.sessions[0]
        self.assertTrue(first[0].startswith("EHLO "), first)
        # without DSN at the peer the parameters stay home
        self.assertIn("RCPT TO:<%s>" % RCPT, first)
        self.assertTrue(all("ENVID" not in c and "NOTIFY" not in c for c in first), first)
        frm, rcpts, _ = [m for m in self.peer.messages if m[0] == "<>"][0]
        self.assertEqual(rcpts, ["<%s>" % SENDER])
        msg = self.reports()[0]
        self.assertEqual(msg.get_content_type(), "multipart/report")
        self.assertEqual(msg["Subject"], "Mail status report")
        self.assertEqual(msg["From"], "POSTMASTER@mail.test.example")
        self.assertIn("got as far as mail.test.example", msg.get_payload()[0].get_payload())
        blocks = report_fields(msg)
        self.assertEqual(blocks[0].get("original-envelope-id"), "env42")
        self.assertEqual(blocks[0].get("reporting-mta"), "dns; mail.test.example")
        rcpt = blocks[1]
        self.assertEqual(rcpt.get("action"), "relayed")
        self.assertEqual(rcpt.get("original-recipient"), "rfc822;%s" % RCPT)
        self.assertEqual(rcpt.get("final-recipient"), "rfc822;<%s>" % RCPT)
        self.assertEqual(rcpt.get("status"), "2.5.0")
        self.assertIn("Subject: relay me", str(msg.get_payload()[2]))
        self.assertTrue(wait_for(lambda: not self.queue_files(), 10), self.queue_files())
        self.stop_by_exit_file(p)

    @unittest.skipUnless(os.path.exists(harness.FAKETIME_LIB), "needs libfaketime")
    def test_temporary_refusal_warns_then_retries_once(self):
        clock = harness.FakeClock()
        self.addCleanup(clock.close)
        p = self.go("warn_user 1\nretry_interval 2\noneline_stats true\n", clock=clock,
                    later={"<%s>" % RCPT: ["451 4.3.0 try again later"]})
        self.submit("DELAY", subject="patience")
        self.assertTrue(wait_for(lambda: self.reports(), 30), self.log()[-3000:])
        msg = self.reports()[0]
        self.assertIn("experienced a delay in delivery", msg.get_payload()[0].get_payload())
        rcpt = report_fields(msg)[1]
        self.assertEqual(rcpt.get("action"), "delayed")
        self.assertEqual(rcpt.get("status"), "4.5.1")
        self.assertIn("451 4.3.0 try again later (from far.test:127.0.0.2)", rcpt.get("diagnostic-code", ""))
        # the peer holds the report at its final dot; tolmar removes the
        # report's own queue pair only after the 250, so wait for that
        idx = lambda: [n for n in self.queue_files() if n.endswith(".idx")]
        self.assertTrue(wait_for(lambda: len(idx()) == 1, 10), self.queue_files())
        self.assertRegex(read(self.path("work", idx()[0])), r"fwd: <b@far.test> 1 \d+ ")
        tries = lambda: sum(1 for s in self.peer.sessions for c in s if c.startswith("RCPT TO:<%s>" % RCPT))
        # nothing more before the interval is over: not at once, and not once
        # a queue scan has looked at the message 100 s later ...
        for ahead in (0, 100):
            clock.set(ahead)
            self.assertFalse(wait_for(lambda: tries() > 1, 3), (ahead, self.peer.sessions))
        # ... and the one retry once it is
        clock.set(200)
        delivered = lambda: [m for m in self.peer.messages if m[1] == ["<%s>" % RCPT]]
        self.assertTrue(wait_for(delivered, 30), self.log()[-3000:])
        self.assertTrue(wait_for(lambda: not self.queue_files(), 10), self.queue_files())
        time.sleep(2)
        self.assertEqual(len(delivered()), 1)
        self.assertEqual(tries(), 2)
        self.assertIn("Subject: patience", delivered()[0][2])
        self.assertEqual(len(self.reports()), 1, "a DELAY request asks for no success report")
        day = self.day_log()
        sent = [l for l in day.splitlines() if "sent     date" in l and "to <%s>" % RCPT in l]
        self.assertEqual(len(sent), 1, day[-2000:])
        self.assertRegex(sent[0], r"from <s@far.test> to <b@far.test> size \d{9} msgid \S+ ipnum 127\.0\.0\.2")
        self.assertNotIn("failed   date", day)
        self.stop_by_exit_file(p)


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class OutboundSilentPeers(gw.GatewayCase):
    """A peer that never greets and one that goes quiet after HELO are given
    up after tcp_timeout_out, and their messages wait for a retry."""

    def test_silent_peers_are_given_up_after_the_time_out(self):
        self.spool("a.eml", "From: <s@mail.test.example>\nTo: <u@mute1.test>\nSubject: one\n\nbody\n")
        self.spool("b.eml", "From: <s@mail.test.example>\nTo: <u@mute2.test>\nSubject: two\n\nbody\n")
        self.peer = Peer(greet=False)
        quiet = Peer(addr=("127.0.0.3", 2525), mute_after_helo=True)
        self.addCleanup(quiet.close)
        harness.write_varnok_conf(BASE_CONF + "spool_dir %s/\n" % self.path("spool") +
                                  "gateway mute1.test 127.0.0.2:2525\ngateway mute2.test 127.0.0.3:2525\n"
                                  "tcp_timeout_out 3\n")
        p = self.start()
        idx = lambda: [read(self.path("work", n)) for n in self.queue_files() if n.endswith(".idx")]
        waiting = lambda: [t for t in idx() if re.search(r"^fwd: \S+ 1 \d+ ", t, re.M)]
        self.assertTrue(wait_for(lambda: len(waiting()) == 2, 30), "\n".join(idx()) +
                        read(self.path("work", "tolmar.log"))[-3000:])
        text = "\n".join(idx())
        for d in ("mute1.test", "mute2.test"):
            self.assertIn("441X could not connect to destination domain (%s), destination server not responding"
                          % d, text)
        # tolmar hung up on both, after the time-out and not much later
        self.assertTrue(wait_for(lambda: self.peer.closed and quiet.closed, 5))
        for peer in (self.peer, quiet):
            self.assertGreaterEqual(peer.closed[0], 3)
            self.assertLess(peer.closed[0], 10)
        self.assertEqual([s[0].split()[0] for s in quiet.sessions], ["HELO"])
        self.assertIn("timeout of 3 seconds (127.0.0.2)", read(self.path("work", "tolmar.log")))
        self.assertTrue(p.poll() is None)
        self.stop_by_exit_file(p)


if __name__ == "__main__":
    unittest.main()
