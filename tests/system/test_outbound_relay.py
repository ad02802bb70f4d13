#!/usr/bin/env python3
"""A message relayed from one tolmar to another, and back, arrives intact.

Two real tolmar servers run in the sandbox, both on port 25 but on
different loopback addresses, each with its own configuration file (-i)
and its own directories under one temp dir:
  A  127.0.0.2  a.test; lets 127.0.0.1 relay and sends b.test through a
                gateway line to B
  B  127.0.0.3  b.test; delivers to a local user's drop (built-in method),
                and a "forward" rule sends one address on to a user at
                a.test, through a gateway line back to A
smtplib sends from 127.0.0.1 to A; the test polls the receiving drop, reads
it back with mailbox and email and compares headers and body with what was
sent (trace headers aside).  Afterwards both queues are empty and exactly
one copy has arrived.  One test takes the single hop A to B, the other the
round trip A to B to A, where the message crosses between the servers twice.

No queue setting is needed for speed: a message A accepts is entered in its
queue index at once and goes out in the next scheduler pass (about a second);
the minute-long queue scan and retry_interval only matter for retries.
"""
import email
import email.policy
import mailbox
import os
import re
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TOLMAR = harness.program("tolmar", "tolmar")
USER = "relayrita"
# B forwards BACK@b.test to HOME@a.test, a local user of A
BACK, HOME = "relayback", "relayrolf"
A_ADDR, B_ADDR = "127.0.0.2", "127.0.0.3"
# headers the servers add on the way: trace lines and the drop's own
ADDED = {"received", "x-rcpt-to", "return-path"}

CONF = """sysadmin postmaster@{dom}
host_domain {dom}
work_path {top}/work/
log_path {top}/log/
drop_path {top}/mail/
mirrek_path {top}/mirrek/
spool_dir {top}/spool/
bind_in {addr}
quiet false
log_level info
"""


class Tolmar:
    """One tolmar with its own tree under top and its configuration file."""

    def __init__(self, top, dom, addr, extra=""):
        self.top, self.addr = top, addr
        for d in ("work", "log", "mail", "mirrek", "spool", "home"):
            os.makedirs(os.path.join(top, d))
        self.conf = os.path.join(top, "tolmar.conf")
        harness.write_file(self.conf, CONF.format(dom=dom, top=top, addr=addr) + extra)
        self.out = os.path.join(top, "stdout.txt")
        self.proc = harness.spawn([TOLMAR, "-i", self.conf, "-nofork"], self.out, cwd=top,
                                  preexec_fn=harness.no_core)
        if not harness.wait_listen(self.proc, 25, 15, addr) or self.proc.poll() is not None:
            text = harness.read(self.out)
            self.kill()
            raise AssertionError(f"tolmar on {addr} did not listen:\n{text}")

    def path(self, *parts):
        return os.path.join(self.top, *parts)

    def log(self):
        return harness.read(self.path("log", "tolmar.log"))

    def queue_files(self):
        return sorted(n for n in os.listdir(self.path("work")) if n.startswith("q_"))

    def stop(self):
        """stop - through the exit file; the exit status (None: had to be killed)"""
        if self.proc.poll() is not None:
            return self.proc.returncode
        harness.write_file(self.path("mirrek", "tolmar.exit"), "exit\n")
        try:
            return self.proc.wait(15)
        except Exception:
            self.kill()
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


def add_user(name, home):
    with open("/etc/passwd") as f:
        if any(l.split(":")[0] == name for l in f):
            return
    with open("/etc/passwd", "a") as f:
        f.write(f"{name}:x:{os.getuid()}:{os.getgid()}:{name}:{home}:/bin/sh\n")


BODY = (b"Hello Rita,\r\n"
        b".\r\n"
        b"..two dots\r\n"
        b".leading dot\r\n"
        b"From the start of a line\r\n"
        + "Gr\u00fc\u00dfe aus K\u00f6ln, \u00e6\u00f8\u00e5 \u20ac\r\n".encode("utf-8")
        + bytes(range(0x80, 0x100)).replace(b"\r", b"") + b"\r\n"
        + b"x" * 998 + b"\r\n"
        + b"y" * 2000 + b"\r\n"
        + b"last line\r\n")


def make_message(to, subject, msgid):
    return (f"From: Sender <sender@a.test>\r\n"
            f"To: {to}\r\n"
            f"Subject: {subject}\r\n"
            f"Date: Mon, 21 Dec 2026 04:00:00 +0000\r\n"
            f"Message-ID: <{msgid}@a.test>\r\n"
            f"MIME-Version: 1.0\r\n"
            f"Content-Type: text/plain; charset=utf-8\r\n"
            f"Content-Transfer-Encoding: 8bit\r\n"
            f"\r\n").encode() + BODY


MESSAGE = make_message(f"{USER}@b.test", "relayed between two servers", "relay.1")
ROUND_TRIP = make_message(f"{BACK}@b.test", "relayed there and back", "relay.2")


@unittest.skipUnless(harness.IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class OutboundRelay(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="tolmar_relay_")
        self.servers = []
        self.show_logs = False  # set when the test fails: cleanup prints both logs
        self.addCleanup(self.cleanup)  # runs also when setUp fails half-way
        self.b = self.start("b", "b.test", B_ADDR,
                            f"gateway a.test {A_ADDR}\nbind_out {B_ADDR}\nforward {BACK}@b.test {HOME}@a.test\n")
        add_user(USER, self.b.path("home"))
        self.a = self.start("a", "a.test", A_ADDR,
                            f"forward_from_ip 127.0.0.1\ngateway b.test {B_ADDR}\nbind_out {A_ADDR}\n")

    def start(self, name, dom, addr, extra=""):
        s = Tolmar(os.path.join(self.top, name), dom, addr, extra)
        self.servers.append(s)
        return s

    def cleanup(self):
        for s in self.servers:
            s.kill()
        for s in self.servers:
            harness.wait_closed(25, 5, s.addr)
        if self.show_logs:
            for s in self.servers:
                print(f"--- tolmar on {s.addr}: output and log ---\n" + harness.tail(s.out, 2000)
                      + s.log()[-5000:], file=sys.stderr)
        subprocess.run(["rm", "-rf", self.top])

    def drops(self, server=None):
        found = []
        for root, _, files in os.walk((server or self.b).path("mail")):
            found += [os.path.join(root, n) for n in files
                      if not n.endswith((".lock", "_inf", ".fwd", ".append")) and ".lock_" not in n]
        return found

    def messages(self, server=None):
        found = self.drops(server)
        if len(found) != 1:
            return []
        box = mailbox.mbox(found[0], create=False)
        try:
            return [email.message_from_bytes(box.get_bytes(k), policy=email.policy.compat32) for k in box.keys()]
        finally:
            box.close()

    def test_message_relayed_through_a_arrives_intact_at_b(self):
        try:
            self.relay_and_compare()
        except BaseException:
            self.show_logs = True
            raise

    def relay_and_compare(self):
        with smtplib.SMTP(A_ADDR, 25, timeout=20, source_address=("127.0.0.1", 0)) as s:
            s.ehlo("client.example")
            self.assertEqual(s.sendmail("sender@a.test", [f"{USER}@b.test"], MESSAGE), {})
            self.assertEqual(s.quit()[0], 221)

        self.assertTrue(harness.wait_for(lambda: len(self.messages()) >= 1, 30, step=0.2),
                        "nothing arrived at B; drops: %r" % self.drops())
        # A forgets the message once B has it
        self.assertTrue(harness.wait_for(lambda: not self.a.queue_files(), 15, step=0.2), self.a.queue_files())
        # no second copy follows
        time.sleep(2)
        got = self.messages()
        self.assertEqual(len(got), 1, [g["Subject"] for g in got])
        self.assertEqual(len(self.drops()), 1, self.drops())
        g = got[0]

        want = email.message_from_bytes(MESSAGE, policy=email.policy.compat32)
        self.assertEqual([(k, v) for k, v in g.items() if k.lower() not in ADDED], list(want.items()))
        # the drop quotes "From " at a line start; mailbox leaves the quotes
        payload = re.sub(rb"(?m)^>(>*From )", rb"\1", g.get_payload(decode=True))
        self.assertEqual(payload, BODY.replace(b"\r\n", b"\n"))

        # one trace line from each server, B's newest on top
        received = g.get_all("Received")
        self.assertEqual(len(received), 2, received)
        self.assertTrue(received[0].startswith(f"from a.test ([{A_ADDR}]) by b.test ; "), received[0])
        self.assertTrue(received[1].startswith("from client.example ([127.0.0.1]) by a.test ; "), received[1])
        self.assertEqual(g["X-Rcpt-To"], f"<{USER}@b.test>")

        # A took the gateway and sent once; B delivered once
        alog, blog = self.a.log(), self.b.log()
        self.assertIn(f"gateway lookup of b.test returns {B_ADDR}", alog)
        self.assertEqual(alog.count(f"Sent message from <sender@a.test> to <{USER}@b.test>"), 1, alog[-3000:])
        # a local user's path is the lookup's address word, normally without brackets
        self.assertEqual(len(re.findall(rf"Local delivery from <sender@a\.test> to <?{USER}@b\.test>?$", blog, re.M)),
                         1, blog[-3000:])

        # both queues are empty and the servers stop on request
        self.assertEqual(self.b.queue_files(), [])
        self.assertEqual(self.a.stop(), 0)
        self.assertEqual(self.b.stop(), 0)

    def test_message_relayed_to_b_and_back_arrives_intact_at_a(self):
        try:
            self.round_trip_and_compare()
        except BaseException:
            self.show_logs = True
            raise

    def round_trip_and_compare(self):
        add_user(HOME, self.a.path("home"))
        with smtplib.SMTP(A_ADDR, 25, timeout=20, source_address=("127.0.0.1", 0)) as s:
            s.ehlo("client.example")
            self.assertEqual(s.sendmail("sender@a.test", [f"{BACK}@b.test"], ROUND_TRIP), {})
            self.assertEqual(s.quit()[0], 221)

        self.assertTrue(harness.wait_for(lambda: len(self.messages(self.a)) >= 1, 40, step=0.2),
                        "nothing came back to A; drops at A: %r, at B: %r" % (self.drops(self.a), self.drops()))
        # neither server keeps a queue file once the other has the message
        self.assertTrue(harness.wait_for(lambda: not self.a.queue_files() and not self.b.queue_files(), 15, step=0.2),
                        (self.a.queue_files(), self.b.queue_files()))
        # no second copy follows, and B kept none for itself
        time.sleep(2)
        got = self.messages(self.a)
        self.assertEqual(len(got), 1, [g["Subject"] for g in got])
        self.assertEqual(len(self.drops(self.a)), 1, self.drops(self.a))
        self.assertEqual(self.drops(), [])
        g = got[0]

        want = email.message_from_bytes(ROUND_TRIP, policy=email.policy.compat32)
        self.assertEqual([(k, v) for k, v in g.items() if k.lower() not in ADDED], list(want.items()))
        payload = re.sub(rb"(?m)^>(>*From )", rb"\1", g.get_payload(decode=True))
        self.assertEqual(payload, BODY.replace(b"\r\n", b"\n"))

        # one trace line for each time a server took the message, newest on
        # top: A's from the client, then one for each crossing
        received = g.get_all("Received")
        self.assertEqual(len(received), 3, received)
        self.assertTrue(received[0].startswith(f"from b.test ([{B_ADDR}]) by a.test ; "), received[0])
        self.assertTrue(received[1].startswith(f"from a.test ([{A_ADDR}]) by b.test ; "), received[1])
        self.assertTrue(received[2].startswith("from client.example ([127.0.0.1]) by a.test ; "), received[2])
        # the first server names the recipient it was given; later hops and
        # the drop find the line present and add none
        self.assertEqual(g.get_all("X-Rcpt-To"), [f"<{BACK}@b.test>"])

        # A relayed to B once; B matched its rule and relayed back once;
        # A delivered the returning copy to its local user once
        alog, blog = self.a.log(), self.b.log()
        self.assertIn(f"gateway lookup of b.test returns {B_ADDR}", alog)
        self.assertIn(f"gateway lookup of a.test returns {A_ADDR}", blog)
        self.assertIn("config file forwarding command matched", blog)
        self.assertEqual(alog.count(f"Sent message from <sender@a.test> to <{BACK}@b.test>"), 1, alog[-3000:])
        self.assertEqual(blog.count(f"Sent message from <sender@a.test> to <{HOME}@a.test>"), 1, blog[-3000:])
        self.assertEqual(len(re.findall(rf"Local delivery from <sender@a\.test> to <?{HOME}@a\.test>?$", alog, re.M)),
                         1, alog[-3000:])
        self.assertNotIn("Local delivery from", blog)

        self.assertEqual(self.a.stop(), 0)
        self.assertEqual(self.b.stop(), 0)


if __name__ == "__main__":
    unittest.main()
