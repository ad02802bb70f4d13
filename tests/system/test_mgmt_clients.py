"""The management clients pondet and cavrel against scripted servers.

Inside the sandbox a small Python server stands in for keskel on port 110
and another for tolmar on port 25: each speaks the manager dialogue (greeting,
XTRAUTH and its token, one KESKELXTRA or XZINTEL line checked against the
challenge hash of the stored password) and records what it received.  The
clients run as programs with a configuration of their own; the password they
share is stored by "pondet pass".  Local commands (bulletin, help, the two
reports) run against files made here.
"""
import hashlib
import hmac
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import read, wait_for  # noqa: E402

PONDET = harness.program("keskel", "pondet", "pondet")
CAVREL = harness.program("tolmar", "cavrel", "cavrel")
PASSWORD = "s3cret"


def lib_hash(password, token):
    d = hmac.new(password.encode(), str(token).encode(), hashlib.sha256).digest()
    return (d[29] << 16) | (d[30] << 8) | d[31]


class FakeServer:
    """FakeServer - one listening port; each connection gets the greeting and
    then handle(conn, line) for every line, which answers through conn.reply
    and may end the connection by returning False"""

    def __init__(self, port, greeting, handle):
        self.greeting = greeting
        self.handle = handle
        self.lines = []
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", port))
        self.ls.listen(5)
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            threading.Thread(target=self.talk, args=(c,), daemon=True).start()

    def talk(self, c):
        conn = Conn(c)
        try:
            c.sendall(self.greeting.encode())
            f = c.makefile("rb")
            for raw in f:
                line = raw.decode(errors="replace").rstrip("\r\n")
                self.lines.append(line)
                if self.handle(conn, line) is False:
                    break
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.stop = True
        self.ls.close()


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.token = 0

    def reply(self, text):
        self.sock.sendall(text.encode())

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def keskel_handler(conn, line):
    word = line.split(" ")[0].lower()
    if word == "xtrauth":
        conn.token = 4321
        conn.reply("token 4321\r\n")
    elif word == "keskelxtra":
        parts = line.split(" ")
        if parts[1] != str(lib_hash(PASSWORD, conn.token)):
            conn.reply("-ERR invalid manager command or wrong version of pondet\r\n")
        elif parts[2] == "shutdown":
            conn.reply("+OK shutting down in %s seconds\r\n" % parts[3])
            return False
        else:
            conn.reply("+OK %s done\r\n" % " ".join(parts[2:]))
    elif word == "quit":
        conn.reply("+OK bye\r\n")
        return False
    else:
        conn.reply("-ERR unknown\r\n")
    return True


def tolmar_handler(conn, line):
    word = line.split(" ")[0].lower()
    if getattr(conn, "data", False):
        if line == ".":
            conn.data = False
            conn.reply("250 message accepted\r\n")
        return True
    if word == "xtrauth":
        conn.token = 77
        conn.reply("token 77\r\n")
    elif word == "xzintel":
        parts = line.split(" ")
        if parts[1] != str(lib_hash(PASSWORD, conn.token)):
            conn.reply("-ERR Password incorrect\r\n")
        elif parts[2] == "sendlog":
            conn.reply("+OK sending log\r\n")
            for i in range(200):
                time.sleep(0.05)
                conn.reply("log line %d\r\n" % i)
        elif parts[2] == "shutdown":
            conn.reply("+OK shutting down\r\n")
            return False
        elif parts[2] == "currentrcpts":
            conn.reply("+DATA rcpts: %s\r\n" % getattr(conn, "rcpt", "none"))
        else:
            conn.reply("+OK %s\r\n" % " ".join(parts[2:]))
    elif word in ("helo", "ehlo", "mail", "noop", "rset"):
        conn.reply("250 ok\r\n")
    elif word == "rcpt":
        conn.rcpt = line[8:]
        conn.reply("250 recipient ok\r\n")
    elif word == "data":
        conn.data = True
        conn.reply("354 go ahead\r\n")
    elif word == "quit":
        conn.reply("221 bye\r\n")
        return False
    else:
        conn.reply("500 unknown command\r\n")
    return True


def run(argv, stdin="", timeout=30):
    r = subprocess.run(argv, input=stdin.encode(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=timeout)
    return r.returncode, r.stdout.decode(errors="replace")


class ManagementClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = harness.make_tree("/tmp/mgmt_", ["work", "log", "stats", "bulletins"])
        cls.conf = os.path.join(cls.top, "t.conf")
        conf_text = (f"work_path {cls.top}/work\n"
                     f"log_path {cls.top}/stats\n"
                     f"stats_path {cls.top}/stats\n"
                     f"bulletin_path {cls.top}/bulletins\n"
                     "host_domain mail.test.example\n"
                     "vdomain sub 127.0.0.2 other.example.org /tmp\n"
                     "cavrel_host 127.0.0.1\n"
                     "smtp_port 25\n")
        harness.write_file(cls.conf, conf_text)
        harness.write_varnok_conf(conf_text)
        code, out = run([PONDET, "-i", cls.conf, "pass", PASSWORD])
        assert code == 0 and "New password saved ok" in out, out
        cls.keskel = FakeServer(110, "+OK KESKEL Version number supressed.\r\n", keskel_handler)
        cls.tolmar = FakeServer(25, "220 mail.test.example TOLMAR ESMTP Mail Server\r\n", tolmar_handler)

    @classmethod
    def tearDownClass(cls):
        cls.keskel.close()
        cls.tolmar.close()
        shutil.rmtree(cls.top, ignore_errors=True)

    def pondet(self, *args, stdin=""):
        return run([PONDET, "-i", self.conf] + list(args), stdin)

    def cavrel(self, *args, stdin="", timeout=30):
        return run([CAVREL] + list(args), stdin, timeout)

    # ---- pondet ----------------------------------------------------------

    def test_pondet_alone_prints_the_usage(self):
        code, out = run([PONDET, "-i", self.conf])
        self.assertEqual(code, 0)
        self.assertEqual(out, "Pondet 2.9x5\nUseage: pondet [-i inifile] [-port n]  command\n"
                              "Use: pondet help      For a list of valid commands\n")

    def test_pondet_manager_commands(self):
        code, out = self.pondet("STATUS")
        self.assertEqual(code, 0, out)
        self.assertIn("+OK status done\r\n+OK bye\r\n", out)
        self.keskel.lines.clear()
        code, out = self.pondet("shutdown", "10")
        self.assertEqual(code, 0, out)
        self.assertIn("+OK shutting down in 10 seconds", out)
        self.assertEqual(self.keskel.lines[-1], "keskelxtra %d shutdown 10" % lib_hash(PASSWORD, 4321))
        self.assertNotIn("quit", self.keskel.lines)

    def test_pondet_against_the_smtp_port(self):
        code, out = self.pondet("-port", "25", "status")
        self.assertEqual(code, 255, out)
        self.assertIn("You have tried to connect pondet to a non-Varnok server.", out)
        self.assertIn("Pondet received the response: mail.test.example tolmar esmtp mail server\n", out)
        self.assertIn("Pondet expected the response: KESKEL Version number supressed.\n", out)

    def test_pondet_without_a_server(self):
        code, out = self.pondet("-port", "2", "status")
        self.assertEqual(code, 1, out)
        self.assertIn("tcp_open failed for host {127.0.0.1}\nKESKEL may not be running.\n", out)

    def test_pondet_xusers(self):
        self.keskel.lines.clear()
        code, out = self.pondet("xusers", "2")
        self.assertEqual(code, 0, out)
        adds = [l for l in self.keskel.lines if l.startswith("keskelxtra ")]
        self.assertEqual(len(adds), 2, self.keskel.lines)
        for l in adds:
            self.assertRegex(l, r"^keskelxtra %d add_user [a-z]{9}$" % lib_hash(PASSWORD, 4321))
        self.assertRegex(out, r"0 \+OK add_user [a-z]{9} done\r\n\+OK bye\r\n1 \+OK add_user")

    def test_pondet_help(self):
        code, out = self.pondet("?")
        self.assertEqual(code, 0)
        self.assertIn("Pondet commands:\n", out)
        self.assertIn("Sleep", out)
        self.assertIn("  " + "-" * 70 + "\n", out)

    def test_pondet_bulletins(self):
        bdir = os.path.join(self.top, "bulletins")
        code, out = self.pondet("bull", stdin="\nHello all\nsecond line\n.\nnot in it\n")
        self.assertEqual(code, 0, out)
        self.assertIn("Bulletin being sent to all domains...", out)
        self.assertIn("Creating bulletin 1. Enter text finish with .<cr>", out)
        self.assertEqual(read(os.path.join(bdir, "1.txt")), "Hello all\nsecond line\n")
        # Ended by the end of input, for a domain list; numbering after 2 and 7.
        for n in (2, 7):
            harness.write_file(os.path.join(bdir, "%d.txt" % n), "old\n")
        code, out = self.pondet("bulletin", stdin="mail.test.example other.example.org\nFor two\n")
        self.assertEqual(code, 0, out)
        self.assertEqual(read(os.path.join(bdir, "8.txt")),
                         "X-Keskel-Domainlist: mail.test.example other.example.org\nFor two\n")
        code, out = self.pondet("bulletin", stdin="mail.test.example nosuch.example\nText\n.\n")
        self.assertIn("Domain nosuch.example not found.  Aborting bulletin creation.", out)
        self.assertFalse(os.path.exists(os.path.join(bdir, "9.txt")))

    def test_pondet_first_run_asks_for_the_password(self):
        work = os.path.join(self.top, "work2")
        os.makedirs(work)
        conf = os.path.join(self.top, "first.conf")
        harness.write_file(conf, f"work_path {work}\nstats_path {self.top}/stats\n")
        code, out = run([PONDET, "-i", conf, "help"], stdin="")
        self.assertEqual(code, 1, out)
        self.assertFalse(os.path.exists(os.path.join(work, "vexpass.dat")))
        code, out = run([PONDET, "-i", conf, "help"], stdin="typed-pw extra\n")
        self.assertEqual(code, 0, out)
        self.assertIn("Enter varnok manager password: \n", out)
        self.assertTrue(os.path.exists(os.path.join(work, "vexpass.dat")))
        code, out = run([PONDET, "-i", conf, "pass"])
        self.assertRegex(out, r"Generated random password \d+\r\nNew password saved ok\r\n")

    def test_pondet_reports(self):
        sdir = os.path.join(self.top, "stats")
        harness.write_file(os.path.join(sdir, "keskelDec15.stats"),
                           "100 160 ann 10.0.0.1 2 3000\n200 230 bob 10.0.0.2 0 0\n")
        code, out = self.pondet("stats")
        self.assertEqual(code, 0, out)
        self.assertIn("Total connections = 2\nTotal messages = 2\n", out)
        self.assertIn("2 active users\n", read(os.path.join(sdir, "keskel.sum")))
        t = time.localtime()
        day = time.strftime("%d/%m", t)
        harness.write_file(os.path.join(sdir, time.strftime("vk%d%m.log", t)),
                           "%s 00:00:01 received date %s 00:00:01 from <a@x.example> to <b@y.example> "
                           "size 000000010 msgid <1@x> ipnum 127.0.0.1\n" % (day, day))
        code, out = self.pondet("statistics", "-d1", "SO_FAR_TODAY")
        self.assertEqual(code, 0, out)
        self.assertIn("Domain: x.example\nRecieved:           1", out)
        self.assertIn("Num Domains:1\n", read(os.path.join(sdir, "LogSummary.log")))

    # ---- cavrel ----------------------------------------------------------

    def test_cavrel_requests(self):
        h = lib_hash(PASSWORD, 77)
        cases = [
            (["-i", self.conf, "status"], "xzintel %d status" % h),
            (["STATUS", "-i", self.conf], "xzintel %d status -i %s" % (h, self.conf)),
            (["-i", self.conf, "STATUS"], "xzintel %d STATUS" % h),
            (["-i", self.conf, "-p", "25", "reload"], "xzintel %d reload" % h),
            (["-i", self.conf, "smtp", "NOOP"], "NOOP"),
        ]
        for argv, sent in cases:
            self.tolmar.lines.clear()
            code, out = self.cavrel(*argv)
            self.assertEqual(code, 0, out)
            self.assertIn("sending (%s)\n" % sent, out)
            self.assertEqual(self.tolmar.lines, ["xtrauth", sent, "quit"], argv)
        code, out = self.cavrel("-i", self.conf, "status")
        self.assertIn("+OK status\r\n221 bye\r\n", out)

    def test_cavrel_testrcpt_and_shutdown(self):
        code, out = self.cavrel("-i", self.conf, "testrcpt", "user@local")
        self.assertEqual(code, 0, out)
        self.assertIn("+DATA rcpts: <user@local>", out)
        code, out = self.cavrel("-i", self.conf, "testrcpt")
        self.assertEqual(out, "Need a recipient to test\n")
        self.tolmar.lines.clear()
        code, out = self.cavrel("-i", self.conf, "shutdown")
        self.assertEqual(code, 0, out)
        self.assertIn("+OK shutting down", out)
        self.assertNotIn("quit", self.tolmar.lines[2:])

    def test_cavrel_script(self):
        script = os.path.join(self.top, "s.msc")
        harness.write_file(script, "HELO script\n#NOOP\nMAIL FROM:<>\nRCPT TO:<a@b>\nDATA\nSubject: x\n\nbody\n.\nQUIT")
        self.tolmar.lines.clear()
        code, out = self.cavrel("-i", self.conf, script)
        self.assertEqual(code, 0, out)
        self.assertEqual(self.tolmar.lines, ["HELO script", "NOOP", "MAIL FROM:<>", "RCPT TO:<a@b>", "DATA",
                                             "Subject: x", "", "body", ".", "QUIT"])
        self.assertIn("Send (QUIT)\n", out)
        self.assertIn("250 message accepted", out)
        code, out = self.cavrel("-i", self.conf, os.path.join(self.top, "none.msc"))
        self.assertIn("Cannot open scriptfile %s/none.msc:No such file or directory" % self.top, out)

    def test_cavrel_sample_message(self):
        sample = os.path.join(self.top, "sample.bin")
        with open(sample, "wb") as f:
            f.write(b"Subject: sample\r\n\r\nline one\r\n")
        self.tolmar.lines.clear()
        code, out = self.cavrel("-i", self.conf, sample)
        self.assertEqual(code, 0, out)
        self.assertEqual(self.tolmar.lines, ["EHLO cavrel", "MAIL FROM:<>", "RCPT TO:<tovrin>", "DATA",
                                             "Subject: sample", "", "line one", ".", "QUIT"])
        self.assertIn("Send (.)\n250 message accepted\r\n", out)

    def test_cavrel_sendlog_follows_until_stopped(self):
        self.tolmar.lines.clear()
        out_path = os.path.join(self.top, "sendlog.out")
        with open(out_path, "wb") as f:
            p = subprocess.Popen([CAVREL, "-i", self.conf, "sendlog"], stdout=f, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: "log line 3" in read(out_path), 20), read(out_path))
            self.assertIsNone(p.poll())
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(10)
        self.assertNotIn("quit", self.tolmar.lines)

    def test_cavrel_connection_failures(self):
        code, out = self.cavrel("-i", self.conf, "-p", "2", "status")
        self.assertEqual(code, 1, out)
        self.assertIn("Couldn't connect to 127.0.0.1:2\n", out)
        self.assertIn("TOLMAR may not be running on 127.0.0.1.\n", out)
        code, out = self.cavrel("-i", self.conf, "-o", "127.0.0.1", "-n", "127.0.0.1", "status")
        self.assertIn("Bound to 127.0.0.1\n", out)
        code, out = self.cavrel()
        self.assertEqual(out, "cavrel version 2.9x5\n"
                              "Usage: cavrel [-p port] [-n dom] [-i configfile] command [parameters]\n")
        code, out = self.cavrel("-i", self.conf)
        self.assertEqual(out, "Usage: cavrel [-p port] [-n dom] [-i configfile] command [parameters]\n")

    def test_cavrel_refused_by_a_server_without_the_verb(self):
        other = FakeServer(2525, "220 other ESMTP\r\n",
                           lambda c, l: c.reply("500 what?\r\n") or True)
        try:
            code, out = self.cavrel("-i", self.conf, "-p", "2525", "status")
            self.assertEqual(code, 0, out)
            self.assertIn("Destination sever does not understand cavrel commands\n", out)
        finally:
            other.close()


if __name__ == "__main__":
    unittest.main()
