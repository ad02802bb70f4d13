#!/usr/bin/env python3
"""AUTH PLAIN to a smarthost that wants a login.

The smarthost is Python's aiosmtpd (Debian's python3-aiosmtpd, run with the
system interpreter /usr/bin/python3, which sees Debian's packages) on
127.0.0.4:2525 with an authenticator and auth_required: it records every
login it is offered and every message it takes.  tolmar reaches it through a
gateway line for smart.test and logs in with its smtp_auth_out value.  The
senders live at back.test, a gateway to the scripted peer of
test_outbound_gateway, where delivery reports arrive.

Checked: the credentials the smarthost sees, the delivery, the report of a
message the smarthost refused after a wrong password, and that neither the
password nor its encoding is written to any log, also with log_data true.
"""
import base64
import email
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import read, wait_for  # noqa: E402
import test_outbound_gateway as gw  # noqa: E402
from test_outbound_gateway import BASE_CONF, IN_SANDBOX, TOLMAR, Peer  # noqa: E402

SYSPY = "/usr/bin/python3"
SMART = ("127.0.0.4", 2525)
USER, PASSWORD = "relayuser", "Pa55-w0rd!x"

SMARTHOST = r'''
import json, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

log_path, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()

def note(rec):
    with lock, open(log_path, "a") as f:
        f.write(json.dumps(rec) + "\n")

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = False
    if isinstance(auth_data, LoginPassword):
        login, pw = auth_data.login.decode(), auth_data.password.decode()
        ok = (login, pw) == (user, password)
        note({"auth": mechanism, "login": login, "password": pw, "ok": ok})
    return AuthResult(success=ok, handled=False)

class Handler:
    async def handle_DATA(self, server, session, envelope):
        note({"from": envelope.mail_from, "to": envelope.rcpt_tos,
              "data": envelope.content.decode("latin-1")})
        return "250 2.0.0 taken"

c = Controller(Handler(), hostname="127.0.0.4", port=2525, authenticator=authenticator,
               auth_required=True, auth_require_tls=False)
c.start()
print("ready", flush=True)
sys.stdin.read()
c.stop()
'''


def have_aiosmtpd():
    if not os.path.exists(SYSPY):
        return False
    return subprocess.run([SYSPY, "-c", "import aiosmtpd"], capture_output=True).returncode == 0


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR) and have_aiosmtpd(),
                     "needs the sandbox, a built tolmar and python3-aiosmtpd")
class OutboundAuth(gw.GatewayCase):
    def start_smarthost(self):
        script = self.path("smarthost.py")
        harness.write_file(script, SMARTHOST)
        self.smartlog = self.path("smarthost.jsonl")
        out = open(self.path("smarthost.out"), "w")
        self.smart = subprocess.Popen([SYSPY, script, self.smartlog, USER, PASSWORD], stdin=subprocess.PIPE,
                                      stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.addCleanup(self.stop_smarthost)
        harness.wait_port(SMART[1], self.smart, "aiosmtpd smarthost", 20, SMART[0])

    def stop_smarthost(self):
        if self.smart.poll() is None:
            self.smart.stdin.close()
            try:
                self.smart.wait(5)
            except subprocess.TimeoutExpired:
                self.smart.kill()
                self.smart.wait()

    def records(self):
        return [json.loads(l) for l in read(self.smartlog).splitlines() if l.strip()]

    def run_with(self, password):
        self.start_smarthost()
        self.peer = Peer()
        self.spool("a.eml", "From: <s@back.test>\nTo: <u@smart.test>\nSubject: via smarthost\n\nsmart body\n")
        harness.write_varnok_conf(BASE_CONF.replace("log_level info", "log_level debug") +
                                  "spool_dir %s/\n" % self.path("spool") +
                                  "gateway smart.test 127.0.0.4:2525\ngateway back.test 127.0.0.2:2525\n"
                                  "smtp_auth_out *.test %s %s\nlog_data true\n" % (USER, password))
        return self.start()

    def assert_no_secret(self, password):
        texts = []
        for root, _, files in os.walk(self.path("work")):
            for n in files:
                if n.endswith(".log"):
                    texts.append(read(os.path.join(root, n)))
        texts.append(read(self.path("stdout.txt")))
        allt = "".join(texts)
        self.assertIn("250-AUTH LOGIN PLAIN", allt)  # the logs are there and talk about it
        encoded = base64.b64encode(("\0%s\0%s" % (USER, password)).encode()).decode()
        for secret in (password, encoded):
            self.assertNotIn(secret, allt)

    def test_login_is_offered_and_the_message_delivered(self):
        p = self.run_with(PASSWORD)
        got = lambda: [r for r in self.records() if "data" in r]
        self.assertTrue(wait_for(got, 30), read(self.path("work", "tolmar.log"))[-3000:] +
                        read(self.path("smarthost.out")))
        auths = [r for r in self.records() if "auth" in r]
        self.assertEqual(auths, [{"auth": "PLAIN", "login": USER, "password": PASSWORD, "ok": True}])
        msg = got()[0]
        self.assertEqual((msg["from"], msg["to"]), ("s@back.test", ["u@smart.test"]))
        self.assertIn("smart body", msg["data"])
        self.assertTrue(wait_for(lambda: not self.queue_files(), 10), self.queue_files())
        self.assertEqual(self.peer.messages, [])  # no report
        self.stop_by_exit_file(p)
        self.assert_no_secret(PASSWORD)

    def test_wrong_password_is_refused_and_reported(self):
        wrong = "Wr0ng-pass!y"
        p = self.run_with(wrong)
        self.assertTrue(wait_for(lambda: self.peer.messages, 30), read(self.path("work", "tolmar.log"))[-3000:])
        self.assertEqual([r["ok"] for r in self.records() if "auth" in r], [False])
        self.assertEqual([r for r in self.records() if "data" in r], [])
        frm, rcpts, text = self.peer.messages[0]
        self.assertEqual((frm, rcpts), ("<>", ["<s@back.test>"]))
        msg = email.message_from_string(text)
        self.assertEqual(msg.get_content_type(), "multipart/report")
        blocks = [dict((k.lower(), v) for k, v in b.items()) for b in msg.get_payload()[1].get_payload()]
        self.assertEqual(blocks[1].get("action"), "failed")
        self.assertEqual(blocks[1].get("final-recipient"), "rfc822;<u@smart.test>")
        self.assertTrue(blocks[1].get("status", "").startswith("5."), blocks[1])
        self.assertIn("(from smart.test:127.0.0.4)", blocks[1].get("diagnostic-code", ""))
        log = read(self.path("work", "tolmar.log"))
        self.assertIn("** Authentication failed for domain smart.test:535", log)
        self.assertTrue(wait_for(lambda: not self.queue_files(), 10), self.queue_files())
        self.stop_by_exit_file(p)
        self.assert_no_secret(wrong)


if __name__ == "__main__":
    unittest.main()
