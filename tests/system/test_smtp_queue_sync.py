#!/usr/bin/env python3
"""Relayed messages and the sync of their queue pairs, seen from outside.

tolmar answers the final dot of a relayed message only once the message's
queue pair is on disk, and takes no command of that session meanwhile.
Clients that pipeline (the next transaction sent right behind the dot) must
get every reply in order, each message in its own pair with its own
recipient; and a tolmar killed with SIGKILL right after a 250 must have the
pair of every message it answered 250, complete, in its queue, also when
the queue files themselves were lost and only the queue log is left.

The relay goes to a gateway address where nothing listens, so the pairs
stay in the queue for the test to read.  Raw sockets from several threads
at once, so that the syncs of several sessions are in flight together.
"""
import os
import re
import signal
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_session_server import IN_SANDBOX, TOLMAR, Client, Server  # noqa: E402

CONF = "bind_in 127.0.0.1\nforward_from_ip 127.0.0.*\ngateway remote.example 127.0.0.9\n"
DATA_OK = "250 Command DATA Processed mail data Ok"


def rcpt_of(sender, k):
    return f"r{sender}x{k}@remote.example"


def body_of(sender, k):
    # Every other message brings its own Message-ID (queued as it stands);
    # the others are given one on the way into the queue.
    msgid = f"Message-ID: <m{sender}.{k}@outside.example>\r\n" if k % 2 else ""
    return f"Subject: m {sender} {k}\r\n{msgid}\r\nid-{sender}-{k}\r\n" + "line of text\r\n" * 40


def envelope(sender, k):
    return f"MAIL FROM:<s{sender}@outside.example>\r\nRCPT TO:<{rcpt_of(sender, k)}>\r\nDATA\r\n"


def queued(work):
    """queued - {recipient: message text} of every complete pair under work"""
    pairs = {}
    for root, _, files in os.walk(work):
        for name in files:
            m = re.fullmatch(r"q_(\d+)\.idx", name)
            # 99999 is the scratch index of a rewrite: the first attempt to
            # send a pair may be running while the test looks
            if not m or m.group(1) == "99999":
                continue
            with open(os.path.join(root, name), encoding="latin-1") as f:
                idx = f.read()
            with open(os.path.join(root, f"q_{m.group(1)}.itm"), encoding="latin-1") as f:
                itm = f.read()
            for rcpt in re.findall(r"^fwd: <([^>]*)>", idx, re.M):
                pairs.setdefault(rcpt, []).append(itm)
    return pairs


class Sender(threading.Thread):
    """Sender - count messages, each pipelined behind the dot of the one before"""

    def __init__(self, num, count, acked=None, stop=None):
        super().__init__(daemon=True)
        self.num, self.count, self.acked, self.stop = num, count, acked, stop
        self.replies, self.error = [], None

    def run(self):
        try:
            c = Client()
            try:
                c.reply()
                c.cmd(f"EHLO client{self.num}.example")
                c.sock.sendall(envelope(self.num, 0).encode())
                for _ in range(3):
                    self.replies += c.reply()
                for k in range(self.count):
                    last = k + 1 == self.count or (self.stop is not None and self.stop.is_set())
                    tail = "QUIT\r\n" if last else envelope(self.num, k + 1)
                    c.sock.sendall((body_of(self.num, k) + ".\r\n" + tail).encode())
                    r = c.reply()
                    self.replies += r
                    if r == [DATA_OK] and self.acked is not None:
                        self.acked.append((self.num, k))
                    for _ in range(1 if last else 3):
                        self.replies += c.reply()
                    if last:
                        break
            finally:
                c.close()
        except (OSError, AssertionError) as e:
            self.error = e


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class QueueSync(unittest.TestCase):
    def setUp(self):
        self.server = Server(CONF)

    def tearDown(self):
        self.server.stop()

    def test_pipelined_transactions_are_answered_in_order_each_in_its_own_pair(self):
        senders = [Sender(n, 5) for n in range(6)]
        for s in senders:
            s.start()
        for s in senders:
            s.join(120)
            self.assertFalse(s.is_alive())
            self.assertIsNone(s.error, s.num)
            one = ["250 Command DATA Processed mail data Ok", "250 Command MAIL OK", "250 Command RCPT OK",
                   "354 Command DATA Start mail input; end with <CRLF>.<CRLF>"]
            self.assertEqual(s.replies[:3], one[1:], s.num)
            self.assertEqual(s.replies[3:-2], one * 4, s.num)
            self.assertEqual(s.replies[-2:], [DATA_OK, s.replies[-1]], s.num)
            self.assertTrue(s.replies[-1].startswith("221 "), s.replies[-1])
        # After an orderly exit every file the sessions let go of has been
        # dealt with: a message file that was a session's work file is
        # still whole, though the session went on to its next message.
        self.server.exit()
        pairs = queued(self.server.path("work"))
        for n in range(6):
            for k in range(5):
                texts = pairs.get(rcpt_of(n, k), [])
                self.assertEqual(len(texts), 1, rcpt_of(n, k))
                self.assertIn(f"\nid-{n}-{k}\n", texts[0])
                self.assertTrue(texts[0].endswith("line of text\n"), rcpt_of(n, k))
                ids = re.findall(r"^Message-ID: (.*)$", texts[0].split("\n\n", 1)[0], re.M | re.I)
                if k % 2:
                    self.assertEqual(ids, [f"<m{n}.{k}@outside.example>"], rcpt_of(n, k))
                else:
                    self.assertEqual(len(ids), 1, rcpt_of(n, k))

    def kill_after_ten(self):
        """kill_after_ten - tolmar killed right after the tenth 250; the messages answered 250"""
        acked, stop = [], threading.Event()
        senders = [Sender(n, 200, acked, stop) for n in range(4)]
        for s in senders:
            s.start()
        # Killed the moment the tenth 250 has been read, with the other
        # sessions' messages on their way to the disk.
        while len(acked) < 10 and any(s.is_alive() for s in senders):
            senders[0].join(0.01)
        os.kill(self.server.proc.pid, signal.SIGKILL)
        self.server.proc.wait(10)
        stop.set()
        for s in senders:
            s.join(30)
        self.assertGreaterEqual(len(acked), 10)
        return list(acked)

    def assert_queued(self, acked):
        pairs = queued(self.server.path("work"))
        for n, k in acked:
            texts = pairs.get(rcpt_of(n, k), [])
            self.assertEqual(len(texts), 1, rcpt_of(n, k))
            self.assertIn(f"\nid-{n}-{k}\n", texts[0])
            self.assertTrue(texts[0].rstrip("\n").endswith("line of text"), rcpt_of(n, k))

    def test_a_kill_right_after_a_reply_keeps_every_pair_answered(self):
        self.assert_queued(self.kill_after_ten())

    def test_pairs_lost_with_the_kill_come_back_from_the_queue_log(self):
        # As a power cut would: every queue file is gone, only the queue log
        # (the one file synced for them) is left.  The next start brings
        # back each message answered 250, and an orderly exit leaves no log.
        acked = self.kill_after_ten()
        work = self.server.path("work")
        for root, _, files in os.walk(work):
            for name in files:
                if re.fullmatch(r"q_\d+\.(itm|idx)", name):
                    os.unlink(os.path.join(root, name))
        self.server.start()
        self.assert_queued(acked)
        self.server.exit()
        self.assertEqual([n for n in os.listdir(work) if n.startswith("qlog.")], [])

    def test_a_client_that_stops_sending_after_quit_still_gets_every_reply(self):
        # As a script piping a session into a socket does: the rest of the
        # session behind the dot, then its end of the connection shut.
        c = Client()
        try:
            c.reply()
            c.cmd("EHLO script.example")
            c.sock.sendall(envelope(9, 0).encode())
            self.assertEqual([c.reply()[0][:3] for _ in range(3)], ["250", "250", "354"])
            c.sock.sendall((body_of(9, 0) + ".\r\nQUIT\r\n").encode())
            c.sock.shutdown(socket.SHUT_WR)
            self.assertEqual(c.reply(), [DATA_OK])
            self.assertTrue(c.reply()[0].startswith("221 "))
        finally:
            c.close()
        self.assertEqual(len(queued(self.server.path("work")).get(rcpt_of(9, 0), [])), 1)


if __name__ == "__main__":
    unittest.main()
