#!/usr/bin/env python3
"""Local deliveries that fail: full drops, quotas, busy and unwritable drops.

The real tolmar runs in the sandbox (port 25, private /etc) with test users
in the sandbox's /etc/passwd.  smtplib sends; mailbox.mbox and email read
the drops back.  The sender of most messages is itself a local user, so a
delivery report the server queues for it comes back through the server's
own outbound client and listener and lands in the sender's drop, where
email parses it as a multipart/report.  What is checked: the DATA reply for
a single recipient (and no report beside it), 250 for a message with
another recipient that got it, a report for the one that did not, a busy
drop queued and delivered later instead of lost, an unwritable drop never
answered 250, and never a report to the null sender.
"""
import contextlib
import email
import email.policy
import fcntl
import mailbox
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import add_user, wait_for  # noqa: E402
from smtp_session_server import HOST, IN_SANDBOX, TOLMAR, ServerCase  # noqa: E402

SENDER, FULL, OTHER = "sable", "quill", "rowan"
QUOTA_REPLY = (550, b"Command DATA Delivery failed: User's quota exceeded. Please try again")
TEMP_REPLY = (450, b"Command DATA Delivery failed. Please try again")


def addr(user):
    return f"{user}@{HOST}"


def message(subject, size=200):
    body = ("x" * 69 + "\r\n") * (size // 71 + 1)
    return (f"From: {addr(SENDER)}\r\nTo: {addr(FULL)}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}@{HOST}>\r\n\r\n{body}").encode()


def ensure_users(home):
    with open("/etc/passwd") as f:
        known = {l.split(":")[0] for l in f}
    for i, name in enumerate((SENDER, FULL, OTHER)):
        if name not in known:
            add_user(name, "secret", home, f"salt{i}")


@unittest.skipUnless(IN_SANDBOX and os.path.exists(TOLMAR), "needs the sandbox and a built tolmar")
class RefusalBase(ServerCase):
    conf = ""
    smtp_timeout = 30

    def setUp(self):
        self.start_server(self.conf + "retry_interval 1\n")
        ensure_users(self.server.path("home"))

    def send(self, rcpts, msg, sender=None):
        """send - one message in a session of its own: the DATA reply (code, text)"""
        s = self.connect()
        self.assertEqual(s.mail(f"<{addr(SENDER)}>" if sender is None else sender)[0], 250)
        for r in rcpts:
            self.assertEqual(s.rcpt(f"<{addr(r)}>")[0], 250, r)
        reply = s.data(msg)
        s.quit()
        return reply

    def drop(self, user):
        """drop - path of user's drop file under mail/, None while there is none"""
        for root, _, files in os.walk(self.server.path("mail")):
            if user in files:
                return os.path.join(root, user)
        return None

    def messages(self, user):
        p = self.drop(user)
        if p is None:
            return []
        box = mailbox.mbox(p, create=False)
        try:
            return [email.message_from_bytes(box.get_bytes(k), policy=email.policy.compat32) for k in box.keys()]
        finally:
            box.close()

    def subjects(self, user):
        return [m["Subject"] for m in self.messages(user)]

    def queued(self):
        """queued - the index files of the queue (under work/, hashed or not)"""
        found = []
        for root, _, files in os.walk(self.server.path("work")):
            found += [os.path.join(root, n) for n in files if n.startswith("q_") and n.endswith(".idx")]
        return found

    def reports(self, timeout=30):
        """reports - the delivery reports in the sender's drop, after waiting for the first"""
        wait_for(lambda: any(m.get_content_type() == "multipart/report" for m in self.messages(SENDER)),
                 timeout, 0.2)
        return [m for m in self.messages(SENDER) if m.get_content_type() == "multipart/report"]

    def check_failure_report(self, rep, user, text):
        """check_failure_report - rep reports one failed recipient user with text"""
        self.assertEqual(rep.get_param("report-type"), "delivery-status")
        self.assertEqual(rep["From"], f"POSTMASTER@{HOST}")
        self.assertEqual(rep["To"], f"<{addr(SENDER)}>")
        self.assertEqual(rep["Subject"], "Mail status report")
        self.assertEqual(rep["X-AutoResponder"], "mailer-daemon")
        parts = rep.get_payload()
        self.assertEqual([p.get_content_type() for p in parts],
                         ["text/plain", "message/delivery-status", "message/rfc822"])
        self.assertEqual(parts[0].get_payload(),
                         "Your message could not be delivered to the following address:\n"
                         f"<{addr(user)}>: {text}\n")
        status = parts[1].get_payload()
        self.assertEqual(status[0]["Reporting-MTA"], f"dns; {HOST}")
        self.assertEqual(len(status), 2, [dict(s) for s in status])
        rcpt = status[1]
        self.assertEqual((rcpt["Final-Recipient"], rcpt["Action"], rcpt["Status"], rcpt["Diagnostic-Code"]),
                         (f"rfc822;{addr(user)}", "failed", "5.5.0", "smtp; 550"))
        self.assertIsNotNone(rcpt["Last-Attempt-Date"])
        return parts[2].get_payload()[0]  # the returned message (headers only by default)


class DropMax(RefusalBase):
    conf = "drop_max 2\n"  # KB: a drop above 2048 bytes takes nothing more

    def test_full_drop_refuses_the_next_message_and_other_users_still_get_mail(self):
        self.assertEqual(self.send([FULL], message("fills it", 3000))[0], 250)
        size = os.path.getsize(self.drop(FULL))
        self.assertGreater(size, 2048)
        self.assertEqual(self.send([FULL], message("one too many")), QUOTA_REPLY)
        self.assertEqual(self.send([OTHER], message("small one")), (250, b"Command DATA Processed mail data Ok"))
        self.assertEqual(self.subjects(FULL), ["fills it"])
        self.assertEqual(os.path.getsize(self.drop(FULL)), size)
        self.assertEqual(self.subjects(OTHER), ["small one"])
        self.assertIn("is too big", self.server.log())
        # The 550 told the client; no report to the sender besides.
        time.sleep(1)
        self.assertEqual(self.queued(), [])
        self.assertEqual(self.messages(SENDER), [])

    def test_two_recipients_one_full_reply_250_and_a_report(self):
        self.assertEqual(self.send([FULL], message("fills it", 3000))[0], 250)
        self.assertEqual(self.send([FULL, OTHER], message("to both")), (250, b"Command DATA Processed mail data Ok"))
        self.assertEqual(self.subjects(OTHER), ["to both"])
        self.assertEqual(self.subjects(FULL), ["fills it"])
        (rep,) = self.reports()
        back = self.check_failure_report(rep, FULL, "Recipient exceeded dropfile size quota")
        self.assertEqual(back["Subject"], "to both")
        self.assertEqual(back.get_payload(), "")


class Quota(RefusalBase):
    conf = "user_quota true\n"

    def over_quota(self, user):
        """over_quota - deliver one message to user, then give it a quota just above its drop; the quota"""
        self.assertEqual(self.send([user], message(f"first for {user}"))[0], 250)
        drop = self.drop(user)
        quota = os.path.getsize(drop) + 150
        with open(drop + "_inf", "w") as f:
            f.write(f"used 100\nname kept\nquota {quota}\n")
        return quota

    def test_single_recipient_gets_the_reply_and_a_notice_in_the_drop_no_report(self):
        quota = self.over_quota(FULL)
        self.assertEqual(self.send([FULL], message("over")), QUOTA_REPLY)
        got = self.messages(FULL)
        self.assertEqual([m["Subject"] for m in got], [f"first for {FULL}", "Quota exceeded"])
        notice = got[1]
        self.assertEqual((notice["From"], notice["To"], notice["X-AutoResponder"]),
                         (f"POSTMASTER@{HOST}", f"<{addr(FULL)}>", "mailer-daemon"))
        self.assertEqual(notice.get_payload(),
                         f"<{addr(SENDER)}> attempted to send a message to you, but you had exceeded your quota\n"
                         f"quota of {(quota + 1023) // 1024} kbytes.\n")
        # Already over quota: refused again, and no second notice.
        self.assertEqual(self.send([FULL], message("over again")), QUOTA_REPLY)
        self.assertEqual(self.subjects(FULL), [f"first for {FULL}", "Quota exceeded"])
        time.sleep(1)
        self.assertEqual(self.queued(), [])
        self.assertEqual(self.messages(SENDER), [])

    def test_two_recipients_one_over_quota_report_reaches_the_sender(self):
        self.over_quota(FULL)
        self.assertEqual(self.send([FULL, OTHER], message("to both")), (250, b"Command DATA Processed mail data Ok"))
        self.assertEqual(self.subjects(OTHER), ["to both"])
        (rep,) = self.reports()
        back = self.check_failure_report(rep, FULL, "Recipient exceeded email quota")
        self.assertEqual((back["Subject"], back["Message-ID"]), ("to both", f"<to.both@{HOST}>"))
        self.assertTrue(back["Received"].startswith(f"from client.example ([127.0.0.1]) by {HOST}"))

    def test_null_sender_never_gets_a_report(self):
        self.over_quota(FULL)
        self.assertEqual(self.send([FULL], message("bounce"), sender="<>"), QUOTA_REPLY)
        self.assertEqual(self.send([FULL, OTHER], message("bounce to two"), sender="<>")[0], 250)
        self.assertEqual(self.subjects(OTHER), ["bounce to two"])
        time.sleep(1)
        self.assertEqual(self.queued(), [])
        self.assertEqual(self.messages(SENDER), [])


class FlockBusy(RefusalBase):
    """A drop held by another process under the whole-file lock (as the POP side takes it)."""
    log_text = "Cannot flock dropfile"

    @contextlib.contextmanager
    def hold(self, drop):
        with open(drop, "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            yield

    def test_busy_drop_of_one_of_two_is_queued_and_delivered_later(self):
        self.assertEqual(self.send([FULL], message("makes the drop"))[0], 250)
        with self.hold(self.drop(FULL)):
            self.assertEqual(self.send([FULL, OTHER], message("while busy")),
                             (250, b"Command DATA Processed mail data Ok"))
            self.assertEqual(self.subjects(OTHER), ["while busy"])
            self.assertEqual(self.subjects(FULL), ["makes the drop"])
            self.assertIn(self.log_text, self.server.log())
            idx = self.queued()
            self.assertEqual(len(idx), 1, idx)
            with open(idx[0]) as f:
                self.assertIn(f"fwd: <{addr(FULL)}> ", f.read())
            self.assertTrue(os.path.exists(idx[0][:-4] + ".itm"))
        # Released: the queue hands the message back and it arrives once,
        # with no failure report to the sender.  The queue tries at once;
        # when that try still found the drop held (a busy machine is slow to
        # get here), the next comes after the retry interval, which is at
        # least two minutes.
        self.assertTrue(wait_for(lambda: self.subjects(FULL) == ["makes the drop", "while busy"], 240, 0.2),
                        self.subjects(FULL))
        self.assertTrue(wait_for(lambda: self.queued() == [], 10, 0.2), self.queued())
        self.assertEqual(self.subjects(OTHER), ["while busy"])
        self.assertEqual(self.reports(timeout=1), [])

    def test_busy_drop_of_a_single_recipient_is_answered_450(self):
        self.assertEqual(self.send([FULL], message("makes the drop"))[0], 250)
        with self.hold(self.drop(FULL)):
            self.assertEqual(self.send([FULL], message("while busy")), TEMP_REPLY)
        self.assertEqual(self.subjects(FULL), ["makes the drop"])
        self.assertEqual(self.queued(), [])


class BusyRetriesWait(RefusalBase):
    """The attempts after a busy drop wait a second each, and the server
    serves its other sessions meanwhile."""
    BUSY = ("quill", "tern", "wren")

    def setUp(self):
        super().setUp()
        with open("/etc/passwd") as f:
            known = {l.split(":")[0] for l in f}
        for i, name in enumerate(self.BUSY):
            if name not in known:
                add_user(name, "secret", self.server.path("home"), f"busy{i}")

    def test_another_session_is_answered_while_busy_drops_are_tried_again(self):
        for u in self.BUSY:
            self.assertEqual(self.send([u], message(f"makes {u}'s drop"))[0], 250)
        held = [open(self.drop(u), "a") for u in self.BUSY]
        try:
            for f in held:
                fcntl.flock(f, fcntl.LOCK_EX)
            # Three busy drops: three rounds of attempts a second apart.
            first = self.connect()
            self.assertEqual(first.mail(f"<{addr(SENDER)}>")[0], 250)
            for u in self.BUSY:
                self.assertEqual(first.rcpt(f"<{addr(u)}>")[0], 250)
            self.assertEqual(first.docmd("DATA")[0], 354)
            first.send(message("while busy") + b"\r\n.\r\n")
            self.assertTrue(wait_for(lambda: "Cannot flock dropfile" in self.server.log(), 30, 0.02),
                            "the busy drop was never tried")
            # A session that starts now is answered before the first one is.
            self.assertEqual(self.send([OTHER], message("meanwhile"))[0], 250)
            self.assertEqual(self.subjects(OTHER), ["meanwhile"])
            pending = self.server.log().count("Cannot flock dropfile")
            self.assertLess(pending, 3 * len(self.BUSY),
                            "the other session waited until every attempt for the busy drops was over")
            code, text = first.getreply()
            self.assertEqual((code, text), (250, b"Command DATA Processed mail data Ok"))
            log = self.server.log()
            # The count of the attempts is as it was (the queue may have
            # begun its own by now).
            self.assertGreaterEqual(log.count("Cannot flock dropfile"), 3 * len(self.BUSY), log[-3000:])
            for n in (1, 2):
                self.assertGreaterEqual(log.count(f": Delivery attempt {n} to "), len(self.BUSY), log[-3000:])
            self.assertNotIn(": Delivery attempt 3 to ", log)
        finally:
            for f in held:
                f.close()
        for u in self.BUSY:
            self.assertTrue(wait_for(lambda: self.subjects(u) == [f"makes {u}'s drop", "while busy"], 60, 0.2),
                            self.subjects(u))


class DotlockBusy(FlockBusy):
    """A drop held under a foreign dot lock "<drop>.lock"."""
    conf = "lock_id tolmar\n"
    log_text = "Cannot lock dropfile"

    @contextlib.contextmanager
    def hold(self, drop):
        lock = drop + ".lock"
        # The server keeps its own lock a moment after a delivery; wait until it lets go.
        self.assertTrue(wait_for(lambda: not os.path.lexists(lock), 15, 0.1), "the server keeps its lock")
        unique = f"{lock}_{os.getpid()}_other"
        with open(unique, "w") as f:
            f.write("other host\n")
        os.link(unique, lock)
        try:
            yield
        finally:
            os.unlink(lock)
            os.unlink(unique)


class Unwritable(RefusalBase):
    def test_unwritable_drop_is_never_answered_250(self):
        # A drop whose place is taken by something that cannot be opened
        # for appending (here a directory) fails every attempt.
        self.assertEqual(self.send([OTHER], message("makes the tree"))[0], 250)
        place = os.path.join(os.path.dirname(self.drop(OTHER)), FULL)
        os.mkdir(place)
        self.assertEqual(self.send([FULL], message("nowhere to go")), TEMP_REPLY)
        self.assertIn("Cannot open the dropfile", self.server.log())
        # With another recipient the message is taken and kept in the queue.
        self.assertEqual(self.send([FULL, OTHER], message("one can take it"))[0], 250)
        self.assertEqual(self.subjects(OTHER), ["makes the tree", "one can take it"])
        idx = self.queued()
        self.assertEqual(len(idx), 1, idx)
        self.assertEqual(os.listdir(place), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
