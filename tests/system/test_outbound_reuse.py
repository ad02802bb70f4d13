#!/usr/bin/env python3
"""Outbound connections kept open between messages to the same destination.

smtplib hands tolmar (127.0.0.1:25, relaying for 127.0.0.1) one message,
and a second once the first has arrived.  The second goes out on the
connection that carried the first, kept idle meanwhile: Python's aiosmtpd
(Debian's python3-aiosmtpd, run with the system interpreter) on
127.0.0.4:2525 notes the client port of every transaction.  With the
scripted peer of test_outbound_gateway, which lets a connection go after
one message (hanging up, or answering the next MAIL FROM with 421), the
second message goes out on a new connection and neither message is
recorded as a failed attempt.
"""
import json
import os
import smtplib
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import read, wait_for  # noqa: E402
import test_outbound_gateway as gw  # noqa: E402
from test_outbound_auth import SYSPY, have_aiosmtpd  # noqa: E402
from test_outbound_gateway import BASE_CONF, IN_SANDBOX, TOLMAR, Peer  # noqa: E402

PEER_HOST = ("127.0.0.4", 2525)
RELAY = "forward_from_ip 127.0.0.1\nbind_in 127.0.0.1\n"

RECORDER = r'''
import json, sys, threading
from aiosmtpd.controller import Controller

log_path = sys.argv[1]
lock = threading.Lock()

class Handler:
    async def handle_DATA(self, server, session, envelope):
        with lock, open(log_path, "a") as f:
            f.write(json.dumps({"port": session.peer[1], "to": envelope.rcpt_tos}) + "\n")
        return "250 2.0.0 taken"

c = Controller(Handler(), hostname="127.0.0.4", port=2525)
c.start()
print("ready", flush=True)
sys.stdin.read()
c.stop()
'''


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class OutboundReuse(gw.GatewayCase):
    def submit(self, rcpt, subject):
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.sendmail("s@mail.test.example", [rcpt], "From: <s@mail.test.example>\r\nTo: <%s>\r\n"
                       "Subject: %s\r\n\r\nbody\r\n" % (rcpt, subject))

    def log(self):
        return read(self.path("work", "tolmar.log"))

    def start_recorder(self):
        script = self.path("recorder.py")
        harness.write_file(script, RECORDER)
        self.reclog = self.path("recorder.jsonl")
        out = open(self.path("recorder.out"), "w")
        rec = subprocess.Popen([SYSPY, script, self.reclog], stdin=subprocess.PIPE, stdout=out,
                               stderr=subprocess.STDOUT)
        out.close()

        def stop():
            rec.stdin.close()
            try:
                rec.wait(5)
            except subprocess.TimeoutExpired:
                rec.kill()
                rec.wait()
        self.addCleanup(stop)
        harness.wait_port(PEER_HOST[1], rec, "aiosmtpd recorder", 20, PEER_HOST[0])

    def records(self):
        return [json.loads(l) for l in read(self.reclog).splitlines() if l.strip()]

    @unittest.skipUnless(have_aiosmtpd(), "needs python3-aiosmtpd")
    def test_second_message_goes_on_the_kept_connection(self):
        self.start_recorder()
        harness.write_varnok_conf(BASE_CONF + RELAY + "gateway smart.test %s:%d\n" % PEER_HOST)
        p = self.start()
        self.submit("u@smart.test", "one")
        self.assertTrue(wait_for(lambda: len(self.records()) == 1, 30), self.log()[-3000:])
        self.submit("v@smart.test", "two")
        self.assertTrue(wait_for(lambda: len(self.records()) == 2, 30), self.log()[-3000:])
        recs = self.records()
        self.assertEqual([r["to"] for r in recs], [["u@smart.test"], ["v@smart.test"]])
        self.assertEqual(recs[0]["port"], recs[1]["port"], "two connections: %s" % recs)
        self.assertTrue(wait_for(lambda: not self.queue_files(), 10), self.queue_files())
        self.stop_by_exit_file(p)

    def test_peer_that_lets_the_idle_connection_go(self):
        for how in ("close", "421"):
            with self.subTest(how=how):
                self.peer = Peer(one_message=how)
                harness.write_varnok_conf(BASE_CONF + RELAY + "gateway far.test 127.0.0.2:2525\n")
                p = self.start()
                self.submit("b@far.test", "one")
                self.assertTrue(wait_for(lambda: len(self.peer.messages) == 1, 30), self.log()[-3000:])
                self.submit("c@far.test", "two")
                self.assertTrue(wait_for(lambda: len(self.peer.messages) == 2, 30), self.log()[-3000:])
                self.assertEqual([m[1] for m in self.peer.messages], [["<b@far.test>"], ["<c@far.test>"]])
                self.assertEqual(len(self.peer.sessions), 2, self.peer.sessions)
                self.assertTrue(wait_for(lambda: not self.queue_files(), 10), self.queue_files())
                self.stop_by_exit_file(p)
                log = self.log()
                self.assertNotIn("442 Remote end unexpectedly disconnected", log)
                # one attempt per message: the lost idle connection cost nothing
                self.assertEqual(log.count("send_bounce called"), 2, log[-3000:])
                self.assertEqual(log.count("Sent message from"), 2, log[-3000:])
                self.peer.close()
                self.peer = None
                os.unlink(self.path("work", "tolmar.log"))


if __name__ == "__main__":
    unittest.main()
