#!/usr/bin/env python3
"""The SMTP session of tolmar from outside: greeting, EHLO, HELP, the verb
table, MAIL and RCPT refusals, RSET and QUIT, long lines and pipelining.

Each test starts its own server in the sandbox (port 25, private /etc) and
stops it, also on failure.
"""
import os
import smtplib
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, Client, Server, read  # noqa: E402


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class SessionBase(unittest.TestCase):
    conf = ""

    def setUp(self):
        self.server = Server(self.conf)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.server.stop()

    def client(self, source="127.0.0.1"):
        c = Client(source)
        self.clients.append(c)
        return c

    def greeted(self, source="127.0.0.1", helo="client.example"):
        c = self.client(source)
        c.reply()
        self.assertTrue(c.line("HELO " + helo).startswith("250 "))
        return c


class Greeting(SessionBase):
    def test_default_greeting_ehlo_and_quit(self):
        s = smtplib.SMTP(timeout=10)
        code, msg = s.connect("127.0.0.1", 25)
        self.assertEqual((code, msg), (220, b"mail.test.example TOLMAR ESMTP Mail Server"))
        code, msg = s.ehlo("Client.Example")
        self.assertEqual(code, 250)
        self.assertEqual(msg.split(b"\n"),
                         [b"mail.test.example. Hello Client.Example (127.0.0.1)", b"ETRN", b"DSN", b"HELP"])
        self.assertEqual(s.docmd("EHLO again"),
                         (503, b"client.example, you've already said EHLO or HELO"))
        self.assertEqual(s.quit(),
                         (221, b"Command QUIT mail.test.example Service closing transmission channel to client.example"))

    def test_helo_forms(self):
        c = self.client()
        c.reply()
        # A blank HELO gets the 251 line and then the 250 line, as peers expect.
        self.assertEqual(c.line("HELO"), "251 OK, then. I'll call you 127.0.0.1")
        self.assertEqual(c.reply(), ["250 mail.test.example. Hello 127.0.0.1"])
        self.assertEqual(c.line("HELO x"), "503 mail.test.example duplicate HELO")
        c.sock.sendall(b"QUIT\r\n")
        self.assertEqual(c.reply(), ["221 Command QUIT mail.test.example Service closing transmission channel "
                                     "to 127.0.0.1"])
        self.assertEqual(c.reply(), [])


class Welcome(SessionBase):
    conf = "smtp_welcome Hi $WHOIP\\nadmin $ADMIN v$VERSION $NOPE\n"

    def test_welcome_macros_and_lines(self):
        c = self.client()
        self.assertEqual(c.reply(), ["220-Hi 127.0.0.1", "220 admin postmaster@mail.test.example v2.9x5 $NOPE"])


class Extensions(SessionBase):
    conf = "show_ehlo 8bit\nshow_ehlo vrfy\nshow_ehlo auth\nshow_size true\nmax_msgsize 2048\n"

    def test_configured_extension_lines(self):
        c = self.client()
        c.reply()
        self.assertEqual(c.cmd("EHLO 127.0.0.1"),
                         ["250-mail.test.example. Hello 127.0.0.1", "250-ETRN", "250-DSN", "250-8BITMIME",
                          "250-VRFY", "250-AUTH PLAIN LOGIN", "250-SIZE 2097152", "250 HELP"])


class HideAuth(SessionBase):
    conf = "show_ehlo auth\nauth_hide 127.0.0.2-3\n"

    def test_auth_hidden_by_address_range(self):
        c = self.client()
        c.reply()
        self.assertIn("250-AUTH PLAIN LOGIN", c.cmd("EHLO x"))
        d = self.client("127.0.0.2")
        d.reply()
        self.assertNotIn("250-AUTH PLAIN LOGIN", d.cmd("EHLO x"))


class Verbs(SessionBase):
    def test_verb_table(self):
        c = self.client()
        c.reply()
        table = [
            ("NoOp", "250 Command NOOP OK"),
            ("EXPN root", "502 This command is not implemented"),
            ("SEND FROM:<a@b>", "502 This command is not implemented"),
            ("TURN", "502 Command TURN is not implemented, as it presents a security risk"),
            ("FOO bar", "500 Command foo not recognised"),
            ("VRFY anybody", "250 Command VRFY User anybody OK"),
            ("HELP xyz", '501 No HELP available for topic "XYZ"'),
            ("MAIL FROM:<a@b.example>", "503 FROM not permitted before HELO/EHLO"),
            ("RCPT TO:<a@b.example>", "503 Command RCPT rejected: no vaild FROM:<sender> received"),
            ("DATA", "503 Command DATA rejected: no valid from field"),
        ]
        for cmd, want in table:
            self.assertEqual(c.line(cmd), want, cmd)
        self.assertEqual(c.cmd("HELP rcpt"), ["214-RCPT TO:<recipient>",
                                               "214-Adds the given recipient to the list of destinations for",
                                               "214-the current SMTP transaction.", "214 OK"])
        help_all = c.cmd("HELP")
        self.assertEqual(help_all[0], "214-Available commands:")
        self.assertEqual(help_all[-2], '214-For information on a specific command, type "HELP <command>".')
        self.assertEqual(help_all[-1], "214 OK")

    def test_long_line_is_logged_and_refused(self):
        c = self.client()
        c.reply()
        self.assertEqual(c.line("NOOP " + "x" * 250), "250 Command NOOP OK")  # 255 characters
        self.assertEqual(c.line("NOOP " + "\xff" * 295), "501 Error: Line too long")
        self.assertEqual(c.line("NOOP"), "250 Command NOOP OK")
        hack = read(self.server.path("work", "hacker.log"))
        self.assertIn("Hacking attempt from ip address 127.0.0.1\nHacking attempt data:\n", hack)
        self.assertIn("4E4F4F5020FFFF", hack)
        self.assertTrue(hack.endswith("\n\n"))
        self.assertIn("Possible hacking attempt from 127.0.0.1", self.server.log())

    def test_pipelined_commands_in_one_packet(self):
        c = self.client()
        c.reply()
        c.sock.sendall(b"EHLO pipe.example\r\nMAIL FROM:<a@pipe.example>\r\nRCPT TO:<bob>\r\n"
                       b"RCPT TO:<carol@mail.test.example>\r\nRSET\r\nNOOP\r\nQUIT\r\n")
        self.assertEqual(c.reply()[-1], "250 HELP")
        self.assertEqual([c.reply() for _ in range(6)],
                         [["250 Command MAIL OK"], ["250 Command RCPT User found OK"],
                          ["250 Command RCPT User found OK"], ["250 Command RSET OK"], ["250 Command NOOP OK"],
                          ["221 Command QUIT mail.test.example Service closing transmission channel to "
                           "pipe.example"]])
        self.assertEqual(c.reply(), [])

    def test_dialogue_of_the_local_programs(self):
        # The list server, robots, the submission stub and alert mail speak
        # lower-case verbs with a null or normal sender from this host.
        c = self.client()
        self.assertIn("TOLMAR", c.reply()[0])
        self.assertEqual(c.line("helo localhost"), "250 mail.test.example. Hello localhost (127.0.0.1)")
        self.assertEqual(c.line("mail from:<>"), "250 Command MAIL OK")
        self.assertEqual(c.line("rcpt to:<list-request@mail.test.example>"), "250 Command RCPT User found OK")
        self.assertEqual(c.line("rcpt to:<outside@remote.example>"),
                         "551 Command RCPT User not local and relaying not permitted from you (127.0.0.1)")
        self.assertEqual(c.line("rset"), "250 Command RSET OK")
        self.assertEqual(c.line("mail from:<robot@mail.test.example>"), "250 Command MAIL OK")
        self.assertEqual(c.line("quit")[:4], "221 ")

    def test_control_bytes_in_arguments_are_refused(self):
        c = self.greeted()
        self.assertEqual(c.line("MAIL FROM:<a\rb@x.example>"), "501 Command mail contains an invalid character")
        self.assertEqual(c.line("MAIL FROM:<a@x.example>"), "250 Command MAIL OK")
        self.assertEqual(c.line("RCPT TO:<bo\x01b@mail.test.example>"),
                         "501 Command rcpt contains an invalid character")

    def test_rset_resets_the_whole_transaction(self):
        c = self.greeted()
        self.assertEqual(c.line("MAIL FROM:<a@x.example> ENVID=one BODY=7BIT"), "250 Command MAIL OK")
        self.assertEqual(c.line("RSET"), "250 Command RSET OK")
        # A new transaction may use other parameters; the HELO name stays.
        self.assertEqual(c.line("MAIL FROM:<a@x.example> ENVID=two BODY=8BITMIME"), "250 Command MAIL OK")
        self.assertEqual(c.line("RCPT TO:<bob>"), "250 Command RCPT User found OK")
        self.assertEqual(c.line("RSET"), "250 Command RSET OK")
        self.assertEqual(c.line("DATA"), "503 Command DATA rejected: no valid from field")
        self.assertIn("No recipients for message from", self.server.log() + "")


class MailRefusals(SessionBase):
    conf = "ban_mailfrom *@spam.example\nmax_msgsize 10\n"

    def test_each_mail_refusal(self):
        c = self.greeted()
        table = [
            ("MAIL FROM:", "501 Command MAIL expecting FROM:<revpath>"),
            ("MAIL FROM:<a@b", "501 Command MAIL unbalanced brackets"),
            ("MAIL FROM:a@b>", "501 Command MAIL unbalanced brackets"),
            ("MAIL FROM:<a<@b>", "501 Command MAIL unbalanced brackets"),
            ("MAIL FROM:<nobody>", "501 Command MAIL no '@' found"),
            ("MAIL FROM:<x@spam.example>", "501 Command MAIL rejected: the sysadmin here has banned (<x@spam.example>)"),
            ('MAIL FROM:<"a@b>', '501 Command MAIL rejected: unbalanced quotes in (<"a@b>)'),
            ('MAIL FROM:<a@"b">', "501 Command MAIL rejected: quotes are not allowed in the domain name"),
            ("MAIL FROM:<@b>", "501 Command MAIL no actual sender"),
            ("MAIL FROM:<a@>", "501 Command MAIL no sender domain"),
            ("MAIL FROM:<a@b.example> BODY", "501 BODY requires a value"),
            ("MAIL FROM:<a@b.example> BODY=7BIT BODY=8BITMIME", "501 Conflicting BODY values"),
            ("MAIL FROM:<a@b.example> RET=FULL,HDRS", "501 RET cannot take multiple values"),
            ("MAIL FROM:<a@b.example> RET=NONE", "501 Unknown RET value NONE"),
            ("MAIL FROM:<a@b.example> SIZE=10241", "551 Sorry, your message is too large."),
            ("MAIL FROM: <a@b.example > SIZE=10240", "250 Command MAIL OK"),
            ("MAIL FROM:<>", "501 Duplicate FROM"),
        ]
        for cmd, want in table:
            self.assertEqual(c.line(cmd), want, cmd)
        self.assertEqual(c.line("RSET"), "250 Command RSET OK")
        self.assertEqual(c.line("MAIL FROM:<> BODY=8BITMIME BODY=8BITMIME"), "250 Command MAIL OK")


class RcptRefusals(SessionBase):
    conf = "ban_rcptto *@banned.example\nmax_rcpts 2\nrelay_to banned.example\n"

    def test_each_rcpt_refusal(self):
        c = self.greeted()
        self.assertEqual(c.line("MAIL FROM:<a@b.example>"), "250 Command MAIL OK")
        table = [
            ("RCPT TO:", "501 Command RCPT expecting TO:<recipient>"),
            ("RCPT TO:<" + "a" * 190 + "@x.example>", "501 Command RCPT rejected. RCPT is too long"),
            ("RCPT TO:<a@b", "501 Command RCPT mis-placed brackets"),
            ("RCPT TO:<a>@b>", "501 Command RCPT unbalanced brackets"),
            ("RCPT TO:a@b>", "501 Command RPT unbalanced brackets"),
            ("RCPT TO:<x@banned.example>", "501 Command RCPT rejected: the sysadmin here has banned (x@banned.example)"),
            ("RCPT TO:<@b>", "501 Command RCPT no final recpient"),
            ("RCPT TO:<a@>", "501 Command RCPT no final domain"),
            ("RCPT TO:<a@b;c@d>", "501 Command RCPT only one address per line permitted"),
            ("RCPT TO:<a|b@mail.test.example>", "501 Command RCPT pipe not expected"),
            ("RCPT TO:<../etc@mail.test.example>", "550 Unknown local user"),
            ("RCPT TO:<.hidden@mail.test.example>", "550 Unknown local user"),
            ("RCPT TO:<bob@mail.test.example> NOTIFY=NEVER,SUCCESS",
             "501 NOTIFY=NEVER cannot be used with other notify values"),
            ("RCPT TO:<bob@mail.test.example> NOTIFY=SUCCESS NOTIFY=DELAY",
             "501 Multiple NOTIFY commands are not permitted"),
            ("RCPT TO:<bob@mail.test.example> NOTIFY=SOMETIMES", "501 Unknown NOTIFY value sometimes"),
            ("RCPT TO:<bob@mail.test.example> ORCPT", "501 ORCPT requires a value"),
            ("RCPT TO:<bob@mail.test.example> NOTIFY=FAILURE,DELAY ORCPT=rfc822;bob@x",
             "250 Command RCPT User found OK"),
            ("RCPT TO:<carol>", "250 Command RCPT User found OK"),
            ("RCPT TO:<dave@mail.test.example>", "551 Too many RCPTs from you"),
        ]
        # 200 characters with the brackets go on; 201 are refused.
        self.assertEqual(len("<" + "a" * 188 + "@x.example>"), 200)
        for cmd, want in table:
            self.assertEqual(c.line(cmd), want, cmd)


class MaxRcptsSession(SessionBase):
    conf = "max_rcpts_session 2\n"

    def test_session_limit_survives_rset(self):
        c = self.greeted()
        c.line("MAIL FROM:<a@b.example>")
        self.assertEqual(c.line("RCPT TO:<bob>"), "250 Command RCPT User found OK")
        c.line("RSET")
        c.line("MAIL FROM:<a@b.example>")
        self.assertEqual(c.line("RCPT TO:<bob>"), "250 Command RCPT User found OK")
        self.assertEqual(c.line("RCPT TO:<bob>"),
                         "503 Command RCPT rejected: Too many RCPTs from you this session")


class DropConnection(SessionBase):
    conf = "drop_connection rcpt evil\n"

    def test_drop_rule_closes_at_rcpt_only(self):
        c = self.greeted()
        self.assertEqual(c.line("MAIL FROM:<evil@b.example>"), "250 Command MAIL OK")
        c.sock.sendall(b"RCPT TO:<evil@mail.test.example>\r\n")
        self.assertEqual(c.reply(), [])
        self.assertIn("Sysadmin requested drop for 'rcpt TO:<evil@mail.test.example>'", self.server.log())


class Tarpit(SessionBase):
    conf = "tarpit_start 5\n"

    def test_rcpts_beyond_the_start_wait(self):
        c = self.greeted()
        c.line("MAIL FROM:<a@b.example>")
        for _ in range(5):
            self.assertEqual(c.line("RCPT TO:<bob>"), "250 Command RCPT User found OK")
        # The 6th waits up to 1 second, the 7th up to 2: whole seconds, so
        # the 7th waits more than one.
        self.assertEqual(c.line("RCPT TO:<bob>"), "250 Command RCPT User found OK")
        t0 = time.time()
        self.assertEqual(c.line("RCPT TO:<bob>"), "250 Command RCPT User found OK")
        self.assertGreaterEqual(time.time() - t0, 1.0)
        self.assertLess(time.time() - t0, 5)
        self.assertIn("got stuck in the tarpit", self.server.log())
        self.assertIn("got freed from the tarpit", self.server.log())


class ManySessions(SessionBase):
    conf = "tcp_max 1100\n"

    def test_many_parallel_sessions_are_served(self):
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 1000
        if hard < 2 * want + 100:
            want = (hard - 100) // 2
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        for _ in range(want):
            self.client()
        for c in self.clients:
            self.assertTrue(c.reply()[0].startswith("220 "))
        for c in self.clients:
            c.sock.sendall(b"HELO many.example\r\n")
        for c in self.clients:
            self.assertTrue(c.reply()[0].startswith("250 mail.test.example. Hello many.example"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
