#!/usr/bin/env python3
"""The SMTP server's block lists end to end, inside the sandbox.

The test puts 192.0.2.10-13 on the loopback device of the sandbox's own
network namespace and runs dnsmasq on 127.0.0.2:53 with two block-list zones:
192.0.2.10 is listed in the ORBS zone, 192.0.2.11 in the MAPS zone, the
others in neither.  The real tolmar asks its own resolver over TCP (dns_host
127.0.0.2) and the clients connect from those source addresses and from
127.0.0.1, which is never queried.  What the client sees after a listing is
the session's decision: with orbs_action/maps_action "ban" a refusal naming
the list, with "vanish" or "reject" a session whose recipients vanish or are
refused; the decision line of the server's log shows which list named it.
"""
import os
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time
import unittest

from harness import (IN_SANDBOX, port_open, program, read, remove_varnok_conf, spawn, wait_closed,
                     wait_for, wait_listen, write_varnok_conf)

TOLMAR = program("tolmar", "tolmar")
DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
DNS_ADDR = "127.0.0.2"
CLIENTS = ["192.0.2.10", "192.0.2.11", "192.0.2.12", "192.0.2.13"]

CONF = """sysadmin postmaster@mail.test.example
work_path ./work/
host_domain mail.test.example
quiet false
log_level info
dns_host 127.0.0.2
orbs_zone orbs.test
maps_zone maps.test
"""


def greeting(source, timeout=20):
    """Connect to port 25 from source and read until the first complete reply
    (all its lines) or until the server closes.  Returns (text, closed)."""
    dest = "127.0.0.1" if source.startswith("127.") else source
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect((dest, 25))
        data = b""
        closed = False
        end = time.time() + timeout
        while time.time() < end:
            if re.search(rb"(^|\r\n)\d{3} [^\r\n]*\r\n$", data):
                break
            chunk = s.recv(4096)
            if not chunk:
                closed = True
                break
            data += chunk
        text = data.decode("latin-1")
        if not closed and text.startswith("220"):
            s.sendall(b"QUIT\r\n")
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass
        elif not closed:
            try:
                closed = s.recv(4096) == b""
            except OSError:
                pass
        return text, closed
    finally:
        s.close()


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR) and os.path.exists(DNSMASQ),
                     "needs the sandbox, a built tolmar and dnsmasq (Debian dnsmasq-base)")
class BlockLists(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for ip in CLIENTS:
            subprocess.run(["ip", "addr", "add", ip + "/32", "dev", "lo"], check=True, timeout=10)
        cls.dnsdir = tempfile.mkdtemp(prefix="blocklist_dns_")
        cls.dns = subprocess.Popen([
            DNSMASQ, "--keep-in-foreground", "--port=53", "--listen-address=" + DNS_ADDR,
            "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root", "--group=root",
            "--pid-file=" + os.path.join(cls.dnsdir, "dnsmasq.pid"), "--local=/test/",
            "--host-record=10.2.0.192.orbs.test,127.0.0.2",
            "--host-record=11.2.0.192.maps.test,127.0.0.2",
            # listed elsewhere, not in the zones this server asks
            "--host-record=12.2.0.192.other.test,127.0.0.2",
        ], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listen(cls.dns, 53, 10, DNS_ADDR) \
                or cls.dns.poll() is not None:
            cls.tearDownClass()
            raise RuntimeError("dnsmasq did not come up")

    @classmethod
    def tearDownClass(cls):
        if cls.dns.poll() is None:
            cls.dns.terminate()
            try:
                cls.dns.wait(5)
            except subprocess.TimeoutExpired:
                cls.dns.kill()
                cls.dns.wait(5)
        shutil.rmtree(cls.dnsdir, ignore_errors=True)
        for ip in CLIENTS:
            subprocess.run(["ip", "addr", "del", ip + "/32", "dev", "lo"], timeout=10)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="blocklist_sys_")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(5)
        wait_closed(25, 5)
        shutil.rmtree(self.dir, ignore_errors=True)
        remove_varnok_conf()

    def start(self, extra):
        write_varnok_conf(CONF + extra)
        self.proc = spawn([TOLMAR, "-nofork"], os.path.join(self.dir, "stdout.txt"), cwd=self.dir)
        self.assertTrue(wait_listen(self.proc, 25, 15),
                        "tolmar did not listen")
        self.assertIsNone(self.proc.poll(), read(os.path.join(self.dir, "stdout.txt")))

    def stop(self):
        with open(os.path.join(self.dir, "tolmar.exit"), "w") as f:
            f.write("exit\n")
        self.assertEqual(self.proc.wait(15), 0)

    def log(self):
        return read(os.path.join(self.dir, "work", "tolmar.log"))

    def decision_lines(self, ip):
        return re.findall(r"tcp=\d+: Connecting ip %s is on the (\w+) database" % re.escape(ip), self.log())

    def test_listed_clients_are_refused_and_others_served(self):
        self.start("orbs_action ban\nmaps_action ban\n")
        cases = [
            # source, list that names it (None: not listed)
            ("192.0.2.10", "ORBS"),
            ("192.0.2.11", "MAPS"),
            ("192.0.2.12", None),
            ("127.0.0.1", None),
        ]
        for source, listed in cases:
            with self.subTest(source=source):
                text, closed = greeting(source)
                if listed is None:
                    self.assertTrue(text.startswith("220 "), repr(text))
                else:
                    name = "ORBL" if listed == "ORBS" else "MAPS"
                    zone = "orbs.test" if listed == "ORBS" else "maps.test"
                    self.assertEqual(text, "551 Your connection has been refused as you are registered with "
                                           "%s (http://%s/) {%s}, Goodbye\r\n" % (name, zone, source))
                    self.assertTrue(closed, "the refused connection is closed")
                self.assertTrue(wait_for(lambda: len(self.decision_lines(source)) == (1 if listed else 0), 5))
                self.assertEqual(self.decision_lines(source), [listed] if listed else [])
        log = self.log()
        # The queries went to the configured zones; ORBS first, MAPS after a
        # clean ORBS answer; the loopback client was never looked up.
        self.assertIn("10.2.0.192.orbs.test.", log)
        self.assertNotIn("10.2.0.192.maps.test.", log)
        self.assertIn("11.2.0.192.orbs.test.", log)
        self.assertIn("11.2.0.192.maps.test.", log)
        self.assertIn("12.2.0.192.maps.test.", log)
        self.assertNotIn("1.0.0.127.", log)
        self.stop()

    def test_vanish_and_reject_actions_reach_the_recipients(self):
        # Listed clients are admitted; their recipients vanish (ORBS) or are
        # refused (MAPS) as the actions say, and an unlisted client's is taken.
        self.start("orbs_action vanish\nmaps_action reject\n")
        cases = [
            ("192.0.2.10", (250, b"Command RCPT accepted"), "Command RCPT swallowed, ORBS server sent it"),
            ("192.0.2.11", (520, b"Command RCPT rejected. MAPS rejection activated"),
             "Command RCPT rejected, MAPS server sent it"),
            ("192.0.2.12", (250, b"Command RCPT User found OK"), None),
        ]
        for source, reply, line in cases:
            with self.subTest(source=source):
                s = smtplib.SMTP(timeout=20, source_address=(source, 0))
                try:
                    self.assertEqual(s.connect(source, 25)[0], 220)
                    self.assertEqual(s.ehlo("client.example")[0], 250)
                    self.assertEqual(s.mail("sender@example.org")[0], 250)
                    self.assertEqual(s.rcpt("postmaster@mail.test.example"), reply)
                    self.assertEqual(s.quit()[0], 221)
                finally:
                    s.close()
                if line:
                    self.assertIn(line, self.log())
        self.assertEqual(self.decision_lines("192.0.2.10"), ["ORBS"])
        self.assertEqual(self.decision_lines("192.0.2.11"), ["MAPS"])
        self.assertEqual(self.decision_lines("192.0.2.12"), [])
        self.stop()

    def test_exempt_clients_are_not_looked_up(self):
        # 192.0.2.10 (on ORBS) relays by forward_from_ip, 192.0.2.11 (on MAPS)
        # is in rbl_exception, 192.0.2.12 logged in to POP3 a moment ago, and
        # 192.0.2.13 is exempt from ORBS only, so only MAPS is asked about it.
        os.makedirs(os.path.join(self.dir, "work"))
        with open(os.path.join(self.dir, "work", "access.now"), "w") as f:
            f.write("%d 192.0.2.12 bob\n" % int(time.time()))
        self.start("orbs_action ban\nmaps_action ban\nforward_from_ip 192.0.2.10\n"
                   "rbl_exception 192.0.2.11\nforward_user true\norbs_exception 192.0.2.13\n")
        cases = [
            # source, query names that must not be sent, that must
            ("192.0.2.10", ["10.2.0.192.orbs.test.", "10.2.0.192.maps.test."], []),
            ("192.0.2.11", ["11.2.0.192.orbs.test.", "11.2.0.192.maps.test."], []),
            ("192.0.2.12", ["12.2.0.192.orbs.test.", "12.2.0.192.maps.test."], []),
            ("192.0.2.13", ["13.2.0.192.orbs.test."], ["13.2.0.192.maps.test."]),
        ]
        for source, unasked, asked in cases:
            with self.subTest(source=source):
                text, _ = greeting(source)
                self.assertTrue(text.startswith("220 "), repr(text))
                log = self.log()
                for name in unasked:
                    self.assertNotIn(name, log)
                for name in asked:
                    self.assertIn(name, log)
                self.assertEqual(self.decision_lines(source), [])
        self.stop()

    def test_unset_action_asks_no_list(self):
        self.start("maps_action vanish\n")
        text, _ = greeting("192.0.2.10")
        self.assertTrue(text.startswith("220 "), repr(text))
        log = self.log()
        self.assertNotIn(".orbs.test.", log)
        self.assertIn("10.2.0.192.maps.test.", log)
        self.stop()

    def test_client_leaving_before_the_answer_leaves_no_session(self):
        # dnsmasq is paused, so the lookup waits; the client leaves meanwhile
        # and a later client from the same address is still judged on its own.
        self.start("orbs_action ban\n")
        self.dns.send_signal(signal.SIGSTOP)
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(10)
            s.bind(("192.0.2.10", 0))
            s.connect(("192.0.2.10", 25))
            self.assertTrue(wait_for(lambda: "10.2.0.192.orbs.test." in self.log(), 10))
            s.settimeout(1)
            with self.assertRaises(socket.timeout):
                s.recv(100)  # nothing before the answer
            s.close()
            self.assertTrue(wait_for(lambda: "Channel closed or didn't open" in self.log(), 10))
        finally:
            self.dns.send_signal(signal.SIGCONT)
        text, closed = greeting("192.0.2.10")
        self.assertTrue(text.startswith("551 Your connection has been refused as you are registered with ORBL"),
                        repr(text))
        self.assertTrue(closed)
        self.assertEqual(self.decision_lines("192.0.2.10"), ["ORBS"])
        self.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
