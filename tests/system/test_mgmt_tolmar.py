"""cavrel and pondet against a real tolmar in the sandbox.

The manager password is stored with "pondet pass", as an administrator does;
cavrel then finds it through the configuration's work_path and answers the
server's challenges: the status report, reload, a raw SMTP line, the
recipient check, a script that sends a message, a live log followed until the
tool is stopped, and shutdown, after which tolmar is gone.  pondet pointed at
the SMTP port refuses the greeting with status 255, and its traffic report
over the day log that tolmar wrote counts the messages that swaks sent.
"""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import read, wait_for  # noqa: E402
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, Server  # noqa: E402

PONDET = harness.program("keskel", "pondet", "pondet")
CAVREL = harness.program("tolmar", "cavrel", "cavrel")
PASSWORD = "Adm-Pw-77"


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR) and os.path.exists(CAVREL), "needs the sandbox and builds")
class ClientsOnTolmar(unittest.TestCase):
    def setUp(self):
        self.server = Server("stats_path ./work/\n")
        self.addCleanup(self.server.stop)
        code, out = self.run_tool([PONDET, "-i", "/etc/varnok.conf", "pass", PASSWORD])
        self.assertIn("New password saved ok", out)

    def run_tool(self, argv, timeout=60):
        r = subprocess.run(argv, cwd=self.server.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
        return r.returncode, r.stdout.decode(errors="replace")

    def cavrel(self, *args):
        return self.run_tool([CAVREL] + list(args))

    def test_verbs_raw_lines_and_the_recipient_check(self):
        code, out = self.cavrel("status")
        self.assertEqual(code, 0, out)
        self.assertIn("Messages     received: ", out)
        self.assertIn("+OK finished", out)
        code, out = self.cavrel("reload")
        self.assertIn("+OK tolmar successfully reloaded config file", out)
        code, out = self.cavrel("smtp", "NOOP")
        self.assertRegex(out, r"sending \(NOOP\)\n(.*\r\n)*250 ")
        code, out = self.cavrel("testrcpt", "bob@" + HOST)
        self.assertEqual(code, 0, out)
        self.assertIn("+DATA\r\n", out)
        self.assertIn("+OK\r\n", out)
        self.assertNotIn("No valid address", out)
        # pondet knows a non-POP3 greeting when it sees one
        code, out = self.run_tool([PONDET, "-i", "/etc/varnok.conf", "-port", "25", "status"])
        self.assertEqual(code, 255, out)
        self.assertIn("You have tried to connect pondet to a non-Varnok server.", out)
        self.assertIn("tolmar esmtp", out)

    def test_script_sends_a_message(self):
        script = self.server.path("one.msc")
        harness.write_file(script, "HELO script.example\nMAIL FROM:<ann@far.example>\n"
                                   f"RCPT TO:<bob@{HOST}>\nDATA\nSubject: scripted\n\nbody\n.\nQUIT\n")
        code, out = self.cavrel(script)
        self.assertEqual(code, 0, out)
        # The data lines go out unanswered; the answers follow "." and QUIT.
        self.assertRegex(out, r"Sent: body\nSend \(\.\)\n354 [^\n]*\nSend \(QUIT\)\n250 [^\n]*\n221 ")
        self.assertTrue(wait_for(lambda: "Local delivery from <ann@far.example>" in self.server.log(), 10))

    def test_traffic_report_over_the_day_log(self):
        # The report reads the one-line delivery records, which oneline_stats turns on.
        self.server.stop()
        self.server = Server("stats_path ./work/\noneline_stats true\n")
        self.addCleanup(self.server.stop)
        self.run_tool([PONDET, "-i", "/etc/varnok.conf", "pass", PASSWORD])
        for i in range(3):
            swaks = subprocess.run(["swaks", "--server", "127.0.0.1:25", "--helo", "client.example",
                                    "--from", "carol@near.example", "--to", f"bob@{HOST}",
                                    "--header", f"Subject: swaks {i}"],
                                   capture_output=True, text=True, timeout=60)
            self.assertEqual(swaks.returncode, 0, swaks.stdout + swaks.stderr)
        day = self.server.path("work", time.strftime("vk%d%m.log"))
        self.assertTrue(wait_for(lambda: read(day).count("deliver  date") >= 3, 10), read(day))
        time.sleep(1.1)  # the period ends at the current second, which it leaves out
        code, out = self.run_tool([PONDET, "-i", "/etc/varnok.conf", "statistics", "so_far_today"])
        self.assertEqual(code, 0, out)
        self.assertIn("Domain: near.example\nRecieved:           3 ", out, read(day))
        self.assertIn("Grand Total of All Domains\nRecieved:           3 ", out)
        self.assertEqual(read(self.server.path("work", "LogSummary.log")), out[out.index("Statistical"):])

    def test_sendlog_follows_and_shutdown_stops_the_server(self):
        out_path = self.server.path("sendlog.out")
        with open(out_path, "wb") as f:
            mon = subprocess.Popen([CAVREL, "sendlog"], cwd=self.server.dir, stdout=f, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: "+OK Sending live" in read(out_path), 20), read(out_path))
            self.cavrel("frobnicate")
            self.assertTrue(wait_for(lambda: "Unknown cavrel command (frobnicate)" in read(out_path), 20),
                            read(out_path))
            self.assertIsNone(mon.poll())
        finally:
            mon.send_signal(signal.SIGTERM)
            mon.wait(10)
        code, out = self.cavrel("shutdown")
        self.assertEqual(code, 0, out)
        self.assertTrue(wait_for(lambda: self.server.proc.poll() is not None, 20), out)


if __name__ == "__main__":
    unittest.main()
