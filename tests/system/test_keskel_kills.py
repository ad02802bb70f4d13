"""keskel and its tanvik slaves killed with SIGKILL again and again while
users read, delete and QUIT and tolmar delivers new mail to them.

keskel runs with three slaves and a small slave_burst_size, so that nearly
every login's drop is burst by a slave.  Sender threads hand small messages
for random users to the real tolmar (never killed); one reader thread per
user logs in with poplib, retrieves and deletes everything and QUITs, again
and again.  A killer sends SIGKILL every 0.3 to 1.5 seconds, mostly to one of
keskel's slaves, now and then to keskel itself (which is started again at
once); every other kill falls while some drop is being burst.  Afterwards
every mailbox is emptied once more.

Checks: a message whose deletion a QUIT confirmed with +OK is never served
again; no message is served twice in one session or deleted by two confirmed
QUITs; every message answered
250 is read; no login waits for its answer longer than the lock retries of
all readers take (5 seconds each) and a margin;
keskel.exit stops keskel within a few seconds at the end.

    test_keskel_kills.py [--kills N] [--users N] [--senders N]

The default is short enough for CI; bench/killloop-keskel runs the long form.
"""
import argparse
import os
import poplib
import random
import shutil
import signal
import smtplib
import subprocess
import sys
import threading
import time

from harness import Server, add_user, check, children, fail, make_tree, program, wait_for

TOLMAR = program("tolmar", "tolmar")
KESKEL = program("keskel", "keskel")
TANVIK = program("keskel", "tanvik", "tanvik")
PASSWORD = "Kill-pw-3"
# A login whose drop is locked by a delivery at that moment waits for a
# retry, and all waiting logins share one retry every 5 seconds: with every
# reader waiting at once the last one waits about 5 seconds per reader.
LOCK_RETRY = 5
WAIT_SLACK = 10  # seconds on top of that, for a busy machine
EXIT_BOUND = 6   # seconds from keskel.exit to the end of keskel


class Log:
    """Log - what the readers saw, under one lock"""

    def __init__(self):
        self.lock = threading.Lock()
        self.confirmed = {}    # id -> (user, time the QUIT's +OK came)
        self.sessions = []     # (user, PASS sent at, ids read, confirmed)
        self.reads = {}        # id -> times read
        self.waits = []        # seconds from PASS to its answer
        self.slow = []         # (seconds, user, PASS sent at, answer)
        self.faults = []
        self.refusals = {}     # first words of -ERR answers to PASS -> count
        self.unconfirmed = 0   # sessions whose QUIT got no +OK


def body_of(mid, size):
    line = f"{mid} " + "z" * 70 + "\n"
    return line * max(1, size // len(line))


class Sender(threading.Thread):
    def __init__(self, num, users, stop, acked, lock, rng):
        super().__init__(daemon=True)
        self.num, self.users, self.stop, self.acked, self.lock, self.rng = num, users, stop, acked, lock, rng
        self.seq = 0

    def run(self):
        while not self.stop.is_set():
            user = self.rng.choice(self.users)
            mid = f"m{self.num}-{self.seq}"
            self.seq += 1
            msg = (f"From: sender@example.org\r\nTo: {user}@mail.test.example\r\nSubject: {mid}\r\n"
                   f"X-Test-Id: {mid}\r\n\r\n" + body_of(mid, self.rng.randint(400, 3000)).replace("\n", "\r\n"))
            try:
                s = smtplib.SMTP("127.0.0.1", 25, timeout=30)
                s.helo("client.test.example")
                s.sendmail("sender@example.org", [f"{user}@mail.test.example"], msg.encode())
                with self.lock:
                    self.acked[mid] = user
                s.quit()
            except (OSError, smtplib.SMTPException):
                time.sleep(0.05)
            time.sleep(self.rng.uniform(0.01, 0.08))


def test_id(lines):
    for l in lines:
        if l.startswith(b"X-Test-Id: "):
            return l[len(b"X-Test-Id: "):].decode().strip()
        if not l:
            break
    return None


def session(user, log, timeout=90):
    """session - one login, RETR and DELE of everything, QUIT; the number read, None when refused"""
    p = poplib.POP3("127.0.0.1", 110, timeout=timeout)
    try:
        p.user(user)
        sent = time.time()
        try:
            p.pass_(PASSWORD)
        except poplib.error_proto as e:
            with log.lock:
                log.waits.append(time.time() - sent)
                log.slow.append((time.time() - sent, user, sent, e.args[0]))
                text = e.args[0].decode(errors="replace") if isinstance(e.args[0], bytes) else str(e.args[0])
                word = " ".join(text.split()[:4])
                log.refusals[word] = log.refusals.get(word, 0) + 1
            return None
        with log.lock:
            log.waits.append(time.time() - sent)
            log.slow.append((time.time() - sent, user, sent, "+OK"))
        count, _ = p.stat()
        ids = []
        for n in range(1, count + 1):
            _, lines, _ = p.retr(n)
            mid = test_id(lines)
            if mid is None:
                with log.lock:
                    log.faults.append(f"{user}: message {n} without its id: {lines[:6]!r}")
                continue
            ids.append(mid)
            p.dele(n)
        with log.lock:
            for mid in sorted(set(m for m in ids if ids.count(m) > 1)):
                log.faults.append(f"{mid} served {ids.count(mid)} times in one session of {user} (stored twice)")
            ids = list(dict.fromkeys(ids))
            for mid in ids:
                log.reads[mid] = log.reads.get(mid, 0) + 1
                if mid in log.confirmed:
                    who, at = log.confirmed[mid]
                    if sent > at:
                        log.faults.append(f"{mid} came back for {user}: its deletion was confirmed "
                                          f"{sent - at:.2f} s before this login")
        ok = p.quit().startswith(b"+OK")
        with log.lock:
            now = time.time()
            log.sessions.append((user, sent, ids, ok))
            if not ok:
                log.unconfirmed += 1
            for mid in ids if ok else []:
                if mid in log.confirmed:
                    log.faults.append(f"{mid} deleted by two confirmed QUITs ({log.confirmed[mid][0]} and {user})")
                else:
                    log.confirmed[mid] = (user, now)
        return len(ids)
    finally:
        try:
            p.close()
        except OSError:
            pass


class Reader(threading.Thread):
    def __init__(self, user, log, stop):
        super().__init__(daemon=True)
        self.user, self.log, self.stop = user, log, stop

    def run(self):
        while not self.stop.is_set():
            try:
                session(self.user, self.log)
            except (OSError, poplib.error_proto, EOFError):
                with self.log.lock:
                    self.log.unconfirmed += 1
                time.sleep(0.05)
            except Exception as e:  # a fault of this test: reported, the reader goes on
                with self.log.lock:
                    self.log.faults.append(f"reader {self.user}: {e!r}")
            time.sleep(0.02)


def slaves(kes):
    """slaves - pids of keskel's live tanvik children"""
    out = []
    for pid, state in children(kes.proc.pid):
        try:
            if state != "Z" and os.readlink(f"/proc/{pid}/exe").endswith("tanvik"):
                out.append(pid)
        except OSError:
            continue
    return out


def bursting(T, users):
    """bursting - true while some user's old drop holds mail (a burst is under way)"""
    for u in users:
        try:
            if os.stat(os.path.join(T, "mail", u + ".old")).st_size > 0:
                return True
        except OSError:
            pass
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kills", type=int, default=int(os.environ.get("VARNOK_KILLS", "30")))
    ap.add_argument("--users", type=int, default=6)
    ap.add_argument("--senders", type=int, default=2)
    ap.add_argument("--seed", type=int, default=40)
    args = ap.parse_args()
    for prog in (TOLMAR, KESKEL, TANVIK):
        if not os.path.exists(prog):
            print(prog, "not built; nothing to do")
            return 0
    T = make_tree("keskel-kills-", ("work", "log", "mail", "bin", "mirrek", "home"))
    out = os.path.join(T, "servers.out")
    users = [f"reader{i}" for i in range(args.users)]
    tolmar = kes = None
    stop_send, stop_read = threading.Event(), threading.Event()
    try:
        for i, u in enumerate(users):
            add_user(u, PASSWORD, os.path.join(T, "home"), f"killsalt{i}")
        with open("/etc/varnok.conf", "w") as f:
            f.write(f"""sysadmin postmaster@mail.test.example
host_domain mail.test.example
work_path {T}/work/
drop_path {T}/mail/
log_path {T}/log/
bin_path {T}/bin
mirrek_path {T}/mirrek
manager_password testmanager
keskel_host mail.test.example
bind_in 127.0.0.1
log_level error
slave_process {TANVIK}
slave_number 3
slave_burst_size 1000
slave_timeout 20
bomb_exception_from sender@example.org
""")
        tolmar = Server([TOLMAR, "-nofork"], out, port=25, what="tolmar", cwd=T, mode="a",
                        stdin=subprocess.DEVNULL, fail_tail=None)

        def start_keskel():
            return Server([KESKEL, "-foreground"], out, port=110, what="keskel", cwd=T, mode="a",
                          stdin=subprocess.DEVNULL, fail_tail=None)

        kes = start_keskel()
        rng = random.Random(args.seed)
        log, acked, alock = Log(), {}, threading.Lock()
        senders = [Sender(i, users, stop_send, acked, alock, random.Random(args.seed * 100 + i))
                   for i in range(args.senders)]
        readers = [Reader(u, log, stop_read) for u in users]
        for t in senders + readers:
            t.start()
        check(wait_for(lambda: len(log.sessions) >= len(users), 120), "the readers did not get going")
        slave_kills = keskel_kills = 0
        deadline = time.time() + 60 + 10 * args.kills
        for k in range(args.kills):
            check(time.time() < deadline, f"the kill loop ran out of time after {k} kills")
            time.sleep(rng.uniform(0.3, 1.5))
            if k % 8 == 7:
                kes.proc.send_signal(signal.SIGKILL)
                kes.proc.wait()
                keskel_kills += 1
                kes = start_keskel()
                continue
            if k % 2 == 0:
                # Every other kill while some drop is being burst: its old
                # drop is there and not yet emptied.
                wait_for(lambda: bursting(T, users), 3, step=0.002)
                time.sleep(rng.uniform(0, 0.01))
            live = slaves(kes)
            if not live:
                wait_for(lambda: slaves(kes), 5)
                live = slaves(kes)
            if live:
                os.kill(rng.choice(live), signal.SIGKILL)
                slave_kills += 1
        stop_send.set()
        for t in senders:
            t.join(60)
        time.sleep(1)  # the last deliveries are read by the readers as usual
        stop_read.set()
        for t in readers:
            t.join(120)
        check(not any(t.is_alive() for t in senders + readers), "a sender or reader did not finish")

        # Everything left is read once more, until every mailbox is empty.
        for u in users:
            for _ in range(10):
                try:
                    n = session(u, log, timeout=120)
                except (OSError, poplib.error_proto, EOFError):
                    n = None
                if n == 0:
                    break
                time.sleep(0.5)
            else:
                fail(f"{u}'s mailbox could not be emptied")
        t0 = time.time()
        kes.request_exit(os.path.join(T, "mirrek", "keskel.exit"))
        try:
            kes.proc.wait(timeout=EXIT_BOUND)
        except subprocess.TimeoutExpired:
            fail(f"keskel did not obey keskel.exit within {EXIT_BOUND} s")
        exit_took = time.time() - t0

        for f in log.faults[:20]:
            print("FAULT:", f)
        kinds = {}
        for f in log.faults:
            k = ("served twice in a session" if "stored twice" in f else "came back" if "came back" in f
                 else "deleted twice" if "two confirmed" in f else "without its id" if "without its id" in f
                 else "other")
            kinds[k] = kinds.get(k, 0) + 1
        if kinds:
            print("faults by kind:", kinds)
        check(not log.faults, f"{len(log.faults)} faults")
        missing = sorted(m for m in acked if m not in log.reads)
        if missing:
            for u in sorted(set(acked[m] for m in missing)):
                print(f"{u}: {sum(1 for m in missing if acked[m] == u)} never read")
            for root, _, files in os.walk(T):
                for f in files:
                    path = os.path.join(root, f)
                    if "/mail/" in path or ".bin/" in path or "/work/" in path:
                        print(f"{path[len(T):]} {os.path.getsize(path)}")
        check(not missing, f"answered 250 but never read: {missing[:20]}")
        worst = max(log.waits) if log.waits else 0
        wait_bound = LOCK_RETRY * len(users) + WAIT_SLACK
        for w, u, at, what in sorted(log.slow, key=lambda x: x[0], reverse=True)[:5]:
            print(f"slowest login: {w:.2f} s for {u} at {time.strftime('%H:%M:%S', time.localtime(at))}: {what!r}")
        check(worst <= wait_bound, f"a login waited {worst:.1f} s for its answer (at most {wait_bound} s)")
        twice = sum(1 for m in acked if log.reads.get(m, 0) > 1)
        unconfirmed_only = sum(1 for m in acked if m not in log.confirmed)
        waits = sorted(log.waits)
        longer = sum(1 for w in log.waits if w > 3)
        print(f"ok: {slave_kills} slave kills, {keskel_kills} keskel kills; {len(acked)} messages answered 250, "
              f"all read; {len(log.sessions)} sessions ({log.unconfirmed} without a confirmed QUIT); "
              f"{twice} messages read again after an unconfirmed QUIT, {unconfirmed_only} deleted only "
              f"by an unconfirmed one; login waits median {waits[len(waits) // 2]:.3f} s, "
              f"max {worst:.2f} s, {longer} over 3 s; refusals {log.refusals}; keskel.exit obeyed in {exit_took:.1f} s")
        return 0
    except SystemExit:
        print(open(out, errors="replace").read()[-4000:])
        raise
    finally:
        stop_send.set()
        stop_read.set()
        for pr in (tolmar, kes):
            if pr:
                pr.kill()
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
