#!/usr/bin/env python3
"""Queued mail leaving tolmar through a gateway to a peer on a high port.

Messages enter through the spool directory, so the test needs nothing but
the queue and the outbound client.  The peer is a small SMTP server written
here (threads, plain sockets) on 127.0.0.2:2525; it records each
connection's commands and messages and can refuse chosen recipients.
Delivery reports come back through the same gateway and are parsed with
Python's email package.
"""
import email
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BUILD = os.environ.get("VARNOK_BUILD", "")
TOLMAR = os.path.join(BUILD, "tolmar", "tolmar")
IN_SANDBOX = os.uname().nodename == os.environ.get("SANDBOX_HOSTNAME", "mail.test.example")
PEER = ("127.0.0.2", 2525)

BASE_CONF = """sysadmin postmaster@mail.test.example
work_path ./work/
host_domain mail.test.example
quiet false
log_level info
"""


from harness import port_open, read, wait_for  # noqa: E402


class Peer:
    """A scripted SMTP server: one thread per connection, bounded lines."""

    def __init__(self, refuse=(), stall=False, addr=PEER, ehlo=(), later=None, greet=True, mute_after_helo=False,
                 one_message=None):
        self.refuse = set(refuse)
        self.stall = stall  # stop reading once the data has started
        self.ehlo = list(ehlo)  # keywords announced after EHLO, e.g. ["DSN"]
        # later: recipient -> replies given to its first RCPT TOs, then 250
        self.later = {k: list(v) for k, v in (later or {}).items()}
        self.greet = greet  # False: accept the connection and say nothing
        self.mute_after_helo = mute_after_helo  # read HELO/EHLO, then say nothing
        # one message per connection: "close" hangs up after taking it, "421"
        # answers the next MAIL FROM with 421 and hangs up
        self.one_message = one_message
        self.closed = []  # per connection: seconds from accept until tolmar hung up
        self.sessions = []  # per connection: list of command lines
        self.messages = []  # (mail from, [rcpts], data text)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(addr)
        self.sock.listen(5)
        self.sock.settimeout(0.2)
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.sock.close()

    def serve(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.session, args=(c,), daemon=True).start()

    def silent(self, c, start):
        """silent - answer nothing; note when the other side hangs up"""
        # straight from the socket: a file object is unusable after a time-out
        c.settimeout(0.2)
        while not self.stop:
            try:
                if not c.recv(4096):
                    self.closed.append(time.time() - start)
                    return
            except socket.timeout:
                continue
            except OSError:
                self.closed.append(time.time() - start)
                return

    def session(self, c):
        start = time.time()
        c.settimeout(20)
        f = c.makefile("rb")
        cmds = []
        self.sessions.append(cmds)

        def say(text):
            c.sendall(text.encode() + b"\r\n")

        if not self.greet:
            try:
                self.silent(c, start)
            finally:
                c.close()
            return
        say("220 peer.test ready")
        frm, rcpts, taken = None, [], 0
        try:
            while True:
                raw = f.readline(4096)
                if not raw:
                    break
                line = raw.decode("latin-1").rstrip("\r\n")
                cmds.append(line)
                up = line.upper()
                if up.startswith(("HELO", "EHLO")):
                    if self.mute_after_helo:
                        self.silent(c, start)
                        break
                    if up.startswith("EHLO") and self.ehlo:
                        say("250-peer.test")
                        for k in self.ehlo[:-1]:
                            say("250-" + k)
                        say("250 " + self.ehlo[-1])
                    else:
                        say("250 peer.test")
                elif up.startswith("MAIL FROM:"):
                    if self.one_message == "421" and taken:
                        say("421 peer.test closing")
                        break
                    frm, rcpts = line[10:].split(" ")[0], []
                    say("250 sender ok")
                elif up.startswith("RCPT TO:"):
                    addr = line[8:].split(" ")[0]
                    if addr in self.refuse:
                        say("550 no such user here")
                    elif self.later.get(addr):
                        say(self.later[addr].pop(0))
                    else:
                        rcpts.append(addr)
                        say("250 recipient ok")
                elif up == "DATA":
                    say("354 go ahead")
                    if self.stall:
                        while not self.stop:
                            time.sleep(0.1)
                        break
                    data = []
                    while True:
                        d = f.readline(65536)
                        if not d or d == b".\r\n":
                            break
                        data.append(d)
                    text = b"".join(data).replace(b"\r\n", b"\n").decode("latin-1")
                    self.messages.append((frm, rcpts, text))
                    say("250 queued as %d" % len(self.messages))
                    taken += 1
                    if self.one_message == "close":
                        break
                elif up == "RSET":
                    say("250 reset")
                elif up == "QUIT":
                    say("221 bye")
                    break
                else:
                    say("500 what")
        except OSError:
            pass
        finally:
            c.close()


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class GatewayCase(unittest.TestCase):
    """A tolmar of the test's own with a spool directory, and the peer it sends to."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolmar_out_")
        self.procs = []
        self.peer = None
        os.makedirs(self.path("spool"), mode=0o755)
        os.chmod(self.path("spool"), 0o755)

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(5)
        if self.peer:
            self.peer.close()
        wait_for(lambda: not port_open(), 5)
        subprocess.run(["rm", "-rf", self.dir])
        try:
            os.unlink("/etc/varnok.conf")
        except OSError:
            pass

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self):
        out = open(self.path("stdout.txt"), "ab")
        p = subprocess.Popen([TOLMAR, "-nofork"], cwd=self.dir, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        out.close()
        self.procs.append(p)
        self.assertTrue(wait_for(lambda: port_open() or p.poll() is not None, 15),
                        "tolmar did not listen: " + read(self.path("stdout.txt")))
        self.assertIsNone(p.poll(), read(self.path("stdout.txt")))
        return p

    def stop_by_exit_file(self, p):
        with open(self.path("tolmar.exit"), "w") as f:
            f.write("exit\n")
        self.assertEqual(p.wait(10), 0)

    def queue_files(self):
        return [n for n in os.listdir(self.path("work")) if n.startswith("q_")]

    def spool(self, name, text):
        tmp = self.path("spool", name + ".part")
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, self.path("spool", name))

    def go(self, refuse=(), stall=False, extra=""):
        self.peer = Peer(refuse, stall)
        with open("/etc/varnok.conf", "w") as f:
            f.write(BASE_CONF + "spool_dir %s/\ngateway far.test 127.0.0.2:2525\n" % self.path("spool") + extra)
        return self.start()


class OutboundGateway(GatewayCase):
    def test_two_messages_delivered_once(self):
        self.spool("a.eml", "From: <s@mail.test.example>\nTo: <b@far.test>\nSubject: one\n\nfirst body\n")
        self.spool("b.eml", "From: <s@mail.test.example>\r\nTo: <c@far.test>\r\nSubject: two\r\n\r\n.dot\r\nend")
        p = self.go()
        self.assertTrue(wait_for(lambda: len(self.peer.messages) >= 2, 30),
                        read(self.path("work", "tolmar.log"))[-3000:])
        time.sleep(1)
        self.assertEqual(len(self.peer.messages), 2)
        got = {m[1][0]: m for m in self.peer.messages}
        self.assertEqual(sorted(got), ["<b@far.test>", "<c@far.test>"])
        self.assertEqual(got["<b@far.test>"][0], "<s@mail.test.example>")
        self.assertIn("first body\n", got["<b@far.test>"][2])
        # CR LF and the missing last line end of the spool file are mended;
        # the dot-stuffed line arrives as "..dot" on the wire, ".dot" for the peer
        two = got["<c@far.test>"][2]
        self.assertTrue(two.endswith("\n..dot\nend\n"), repr(two))
        self.assertNotIn("\r", two)
        # the queue is empty afterwards
        self.assertTrue(wait_for(lambda: not self.queue_files(), 10), self.queue_files())
        self.stop_by_exit_file(p)
        # both started in the same pass, each on its own connection; each
        # connection, kept idle for a next message, ends with QUIT at exit
        used = [s for s in self.peer.sessions if s]
        self.assertEqual(len(used), 2, self.peer.sessions)
        self.assertTrue(wait_for(lambda: all(s[-1] == "QUIT" for s in used), 5), self.peer.sessions)

    def test_refused_recipient_gets_a_delivery_report(self):
        self.spool("a.eml", "From: <s@far.test>\nTo: <bad@far.test>\nSubject: doomed\n\nbody\n")
        p = self.go(refuse={"<bad@far.test>"})
        self.assertTrue(wait_for(lambda: len(self.peer.messages) >= 1, 30),
                        read(self.path("work", "tolmar.log"))[-3000:])
        frm, rcpts, text = self.peer.messages[0]
        self.assertEqual(frm, "<>")
        self.assertEqual(rcpts, ["<s@far.test>"])
        msg = email.message_from_string(text)
        self.assertEqual(msg.get_content_type(), "multipart/report")
        self.assertEqual(msg.get_param("report-type"), "delivery-status")
        self.assertEqual(msg["From"], "POSTMASTER@mail.test.example")
        self.assertEqual(msg["To"], "<s@far.test>")
        self.assertEqual(msg["Subject"], "Mail status report")
        parts = msg.get_payload()
        self.assertEqual(len(parts), 3)
        self.assertEqual(parts[0].get_content_type(), "text/plain")
        self.assertIn("permanent problems with the following address:\n"
                      "For <bad@far.test>, the destination server said: no such user here (from far.test:127.0.0.2)",
                      parts[0].get_payload())
        self.assertEqual(parts[1].get_content_type(), "message/delivery-status")
        status = parts[1].get_payload()
        fields = {}
        for block in status:
            for k, v in block.items():
                fields.setdefault(k.lower(), v)
        self.assertEqual(fields.get("action"), "failed")
        self.assertEqual(fields.get("status"), "5.5.0")
        self.assertIn("550 no such user here", fields.get("diagnostic-code", ""))
        self.assertEqual(fields.get("final-recipient"), "rfc822;<bad@far.test>")
        self.assertEqual(fields.get("reporting-mta"), "dns; mail.test.example")
        self.assertEqual(parts[2].get_content_type(), "message/rfc822")
        self.assertIn("Subject: doomed", str(parts[2]))
        self.assertTrue(wait_for(lambda: not self.queue_files(), 10), self.queue_files())
        # one failure line in the day log, and the report itself leaves once
        day = "".join(read(os.path.join(self.path("work"), n)) for n in os.listdir(self.path("work"))
                      if n.startswith("vk") and n.endswith(".log"))
        self.assertEqual(day.count("Could not deliver message from <s@far.test> to <bad@far.test> (failed)"), 1, day)
        self.assertEqual(len(self.peer.messages), 1)
        self.stop_by_exit_file(p)

    def test_two_hundred_messages_to_five_domains_exactly_once(self):
        domains = ["d%d.test" % i for i in range(5)]
        for i in range(200):
            self.spool("m%03d.eml" % i, "From: <s@mail.test.example>\nTo: <u%d@%s>\nSubject: n%03d\n\nbody %d\n"
                       % (i, domains[i % 5], i, i))
        self.peer = Peer()
        with open("/etc/varnok.conf", "w") as f:
            f.write(BASE_CONF + "spool_dir %s/\n" % self.path("spool") +
                    "".join("gateway %s 127.0.0.2:2525\n" % d for d in domains))
        p = self.start()
        self.assertTrue(wait_for(lambda: len(self.peer.messages) >= 200, 90),
                        "%d delivered\n" % len(self.peer.messages) + read(self.path("work", "tolmar.log"))[-3000:])
        time.sleep(2)
        subjects = sorted(email.message_from_string(m[2])["Subject"] for m in self.peer.messages)
        self.assertEqual(subjects, ["n%03d" % i for i in range(200)])
        for frm, rcpts, text in self.peer.messages:
            self.assertEqual(len(rcpts), 1)
        # connections were reused for further messages of the same domain
        # (after a taken message the next one starts at once, without RSET)
        self.assertTrue(any(sum(c.upper().startswith("MAIL FROM") for c in s) > 1 for s in self.peer.sessions),
                        self.peer.sessions)
        self.assertLess(len([s for s in self.peer.sessions if s]), 200)
        self.assertTrue(wait_for(lambda: not self.queue_files(), 20), self.queue_files()[:10])
        self.stop_by_exit_file(p)

    def test_peer_that_stalls_mid_data_is_given_up_and_retried(self):
        # far more than the socket buffers hold, so the stream really stops
        line = "x" * 998 + "\n"
        self.spool("big.eml", "From: <s@mail.test.example>\nTo: <b@far.test>\n\n" + line * 16000)
        p = self.go(stall=True, extra="tcp_timeout_out 4\n")
        log = lambda: read(self.path("work", "tolmar.log"))
        self.assertTrue(wait_for(lambda: "DATA stalled" in log(), 40), log()[-3000:])
        # The retry state is written through the scratch index and renamed
        # over the pair's index: wait for the rename, which a loaded machine
        # may take a moment to finish.
        indexes = lambda: [n for n in self.queue_files() if n.endswith(".idx")]
        self.assertTrue(wait_for(lambda: len(indexes()) == 1 and " 442 " in read(self.path("work", indexes()[0])),
                                 20), self.queue_files())
        idx = indexes()
        text = read(self.path("work", idx[0]))
        self.assertRegex(text, r"fwd: <b@far.test> 1 \d+ \? 0 442 Remote end unexpectedly disconnected "
                               r"\(from far.test:127.0.0.2\)")
        self.assertEqual(self.peer.messages, [])  # no final dot, nothing delivered
        self.stop_by_exit_file(p)


DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR) and os.path.exists(DNSMASQ),
                     "needs the sandbox, a built tolmar and dnsmasq")
class OutboundMx(GatewayCase):
    """Mail exchangers from a real name server: the best one is dead, the
    second one takes the message."""

    def setUp(self):
        super().setUp()
        self.dns = subprocess.Popen([
            DNSMASQ, "--keep-in-foreground", "--port=53", "--listen-address=127.0.1.53",
            "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root", "--group=root",
            "--pid-file=" + self.path("dnsmasq.pid"), "--local=/test/",
            "--mx-host=example.test,mx1.example.test,10",
            "--mx-host=example.test,mx2.example.test,20",
            "--host-record=mx1.example.test,127.0.1.3",
            "--host-record=mx2.example.test,127.0.1.4",
        ], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tearDown(self):
        self.dns.terminate()
        try:
            self.dns.wait(5)
        except subprocess.TimeoutExpired:
            self.dns.kill()
        super().tearDown()

    def test_dead_first_mx_then_second(self):
        self.spool("a.eml", "From: <s@mail.test.example>\nTo: <u@example.test>\nSubject: mx\n\nvia mx\n")
        self.peer = Peer(addr=("127.0.1.4", 25))
        with open("/etc/varnok.conf", "w") as f:
            f.write(BASE_CONF + "spool_dir %s/\ndns_host 127.0.1.53\nbind_in 127.0.0.1\n" % self.path("spool"))
        p = self.start()
        self.assertTrue(wait_for(lambda: len(self.peer.messages) >= 1, 30),
                        read(self.path("work", "tolmar.log"))[-3000:])
        frm, rcpts, text = self.peer.messages[0]
        self.assertEqual((frm, rcpts), ("<s@mail.test.example>", ["<u@example.test>"]))
        self.assertIn("via mx\n", text)
        log = read(self.path("work", "tolmar.log"))
        self.assertIn("Attempting send to 127.0.1.3, (1 in 127.0.1.3 127.0.1.4 )", log)
        self.assertIn("Attempting send to 127.0.1.4, (2 in 127.0.1.3 127.0.1.4 )", log)
        self.assertTrue(wait_for(lambda: not self.queue_files(), 10), self.queue_files())
        self.stop_by_exit_file(p)


if __name__ == "__main__":
    unittest.main()
