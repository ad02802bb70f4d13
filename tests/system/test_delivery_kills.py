"""tolmar killed with SIGKILL again and again while it delivers large
messages to one local mbox: no record is ever cut or glued to another.

Parallel smtplib senders hand 2 MB messages to the real tolmar; a killer
waits until a sender has sent a message's final dot and kills tolmar with
SIGKILL: every other time as soon as the drop starts to grow (the record is
being appended), the other times anywhere in the usual time from the dot to
the reply.  After some kills keskel (never killed) empties the drop over
POP3 before tolmar comes back, so the POP side meets what a kill left, too;
the other times the next delivery does.  At the end the drop is read with
Python's mailbox module and once more through keskel.  Every message read
must be whole (its body is a function of its id), no id may be read twice,
and every id answered 250 must be among them.  Queue files planted as an
interrupted acceptance leaves them are gone after a restart.

    test_delivery_kills.py [--kills N] [--senders N] [--size BYTES]

The default is short enough for CI; bench/killloop runs the long form.
"""
import argparse
import hashlib
import mailbox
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

from harness import Server, add_user, check, fail, make_tree, program, wait_for

TOLMAR = program("tolmar", "tolmar")
KESKEL = program("keskel", "keskel")
USER, PASSWORD = "kim", "Kim-pw-7"
SIZE = 2 * 1024 * 1024  # of each message body; --size changes it
FINAL_SIZE = 1000       # the one message sent after the kills


def body_of(mid, size):
    """body_of - the message body of id mid: about size bytes of lines that name it"""
    seed = hashlib.sha256(mid.encode()).hexdigest()
    line = f"{mid} {seed} "
    line = line + "x" * (76 - len(line)) + "\n"
    n = max(1, size // len(line))
    return "".join(f"{k:06d}" + line[6:] for k in range(n)) + f"end of {mid}\n"


class Sender(threading.Thread):
    """Sender - sends new messages until told to stop; remembers what got 250"""

    def __init__(self, num, size, dot_sent, stop, acked, lock, latencies):
        super().__init__(daemon=True)
        self.num, self.size, self.dot_sent, self.stop, self.acked, self.lock = num, size, dot_sent, stop, acked, lock
        self.latencies = latencies
        self.seq = 0

    def run(self):
        while not self.stop.is_set():
            mid = f"s{self.num}-{self.seq}"
            self.seq += 1
            body = body_of(mid, self.size)
            msg = (f"From: sender@example.org\r\nTo: {USER}@mail.test.example\r\nSubject: {mid}\r\n"
                   f"X-Test-Id: {mid}\r\nMessage-ID: <{mid}@example.org>\r\n\r\n" + body.replace("\n", "\r\n"))
            dot = self.dot_sent
            dot_at = [0.0]
            try:
                s = smtplib.SMTP("127.0.0.1", 25, timeout=30)
                real_send = s.send

                def send(data, real_send=real_send):
                    real_send(data)
                    if isinstance(data, bytes) and data.endswith(b"\r\n.\r\n"):
                        dot_at[0] = time.time()
                        dot.set()
                s.send = send
                s.helo("client.test.example")
                s.sendmail("sender@example.org", [f"{USER}@mail.test.example"], msg.encode())
                with self.lock:
                    self.acked.add(mid)
                    self.latencies.append(time.time() - dot_at[0])
                s.quit()
            except (OSError, smtplib.SMTPException):
                time.sleep(0.05)  # no answer: the message may or may not be there


def drop_size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return -1


def cut_record_left(drop):
    """cut_record_left - 1 when the drop holds the start of a record a kill cut short"""
    try:
        with open(drop + ".append") as f:
            start, end = (int(v) for v in f.read().split()[1:3])
    except (OSError, ValueError):
        return 0
    return 1 if start < drop_size(drop) < end else 0


def note_idle(drop):
    """note_idle - true when no append note is there, or only the idle one kept between appends"""
    try:
        with open(drop + ".append") as f:
            return f.read().split()[1:3] == ["0", "0"]
    except OSError:
        return True


def pop_all(received, what):
    """pop_all - retrieve and delete everything in kim's mailbox; each message to received"""
    p = poplib.POP3("127.0.0.1", 110, timeout=120)
    p.user(USER)
    p.pass_(PASSWORD)
    count, _ = p.stat()
    for n in range(1, count + 1):
        _, lines, _ = p.retr(n)
        received.append((what, b"\n".join(lines).decode("latin-1") + "\n"))
        p.dele(n)
    p.quit()
    return count


def parse(text):
    """parse - (id, whole) of one message text with LF line ends"""
    head, _, body = text.partition("\n\n")
    mid = None
    for h in head.split("\n"):
        if h.startswith("X-Test-Id: "):
            mid = h[len("X-Test-Id: "):].strip()
    if mid is None:
        return None, False
    return mid, body == body_of(mid, FINAL_SIZE if mid.startswith("final") else SIZE)


def main():
    global SIZE
    ap = argparse.ArgumentParser()
    ap.add_argument("--kills", type=int, default=int(os.environ.get("VARNOK_KILLS", "24")))
    ap.add_argument("--senders", type=int, default=3)
    ap.add_argument("--size", type=int, default=SIZE)
    args = ap.parse_args()
    SIZE = args.size
    for prog in (TOLMAR, KESKEL):
        if not os.path.exists(prog):
            print(prog, "not built; nothing to do")
            return 0
    T = make_tree("delivery-kills-", ("work", "log", "mail", "bin", "mirrek", "home"))
    out = os.path.join(T, "servers.out")
    tolmar = keskel = None
    stop = threading.Event()
    try:
        add_user(USER, PASSWORD, os.path.join(T, "home"), "killsalt")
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
slave_burst_size 2000000000
""")

        def start_tolmar():
            return Server([TOLMAR, "-nofork"], out, port=25, what="tolmar", cwd=T, mode="a",
                          stdin=subprocess.DEVNULL, fail_tail=None)

        tolmar = start_tolmar()
        keskel = Server([KESKEL, "-foreground"], out, port=110, what="keskel", cwd=T, mode="a",
                        stdin=subprocess.DEVNULL, fail_tail=None)
        rng = random.Random(16)
        drop = os.path.join(T, "mail", USER)
        dot_sent, lock, acked, received, latencies = threading.Event(), threading.Lock(), set(), [], []
        senders = [Sender(i, SIZE, dot_sent, stop, acked, lock, latencies) for i in range(args.senders)]
        for s in senders:
            s.start()
        cut_left = 0
        # The first replies tell how long a delivery takes here.
        check(wait_for(lambda: len(latencies) >= 2, 120), "no message was answered 250 before the kills")
        deadline = time.time() + 60 + 15 * args.kills
        for k in range(args.kills):
            check(time.time() < deadline, f"the kill loop ran out of time after {k} kills")
            dot_sent.clear()
            if not dot_sent.wait(60):
                fail(f"no message reached its final dot before kill {k + 1}"
                     f" ({sum(s.is_alive() for s in senders)} senders running)")
            if k % 2 == 0:
                # Most kills: as soon as the drop starts to grow, while the
                # record is being appended.
                base = drop_size(drop)
                wait_for(lambda: drop_size(drop) != base, 5, step=0.0005)
                time.sleep(rng.uniform(0, 0.004))
            else:
                # The others anywhere in the time from the dot to the reply:
                # while the rest of the data is read, the checks, the sync.
                with lock:
                    lat = sorted(latencies)[len(latencies) // 2]
                time.sleep(rng.uniform(0, 1.0) * lat)
            tolmar.proc.send_signal(signal.SIGKILL)
            tolmar.proc.wait()
            cut_left += cut_record_left(drop)
            if k % 3 == 2:
                pop_all(received, f"POP after kill {k + 1}")
            tolmar = start_tolmar()
        stop.set()
        for s in senders:
            s.join(60)
        check(not any(s.is_alive() for s in senders), "a sender did not finish")

        # One more kill, then leftovers of an interrupted acceptance; the
        # restart removes them and the next delivery repairs the drop.
        tolmar.proc.send_signal(signal.SIGKILL)
        tolmar.proc.wait()
        planted = [os.path.join(T, "work", n) for n in ("q_77.itm", "q_77.idx.tmp", "q_78.idx.tmp",
                                                          "q_79.itm", "q_79.idx.tmp4242_0")]
        for p in planted:
            with open(p, "w") as f:
                f.write("x\n")
        tolmar = start_tolmar()
        check(wait_for(lambda: not any(os.path.exists(p) for p in planted), 10),
              "start-up left the queue files of an interrupted acceptance")
        s = smtplib.SMTP("127.0.0.1", 25, timeout=60)
        s.helo("client.test.example")
        final = "final-1"
        s.sendmail("sender@example.org", [f"{USER}@mail.test.example"],
                   (f"Subject: {final}\r\nX-Test-Id: {final}\r\n\r\n" +
                    body_of(final, FINAL_SIZE).replace("\n", "\r\n")).encode())
        s.quit()
        acked.add(final)
        tolmar.proc.send_signal(signal.SIGKILL)
        tolmar.proc.wait()

        check(not cut_record_left(drop) and note_idle(drop),
              "the delivery after a kill left the append note active")
        box = mailbox.mbox(drop, create=False)
        in_box = [(m["X-Test-Id"], m.get_payload()) for m in box]
        box.close()
        n_final = pop_all(received, "final POP")
        check(n_final == len(in_box), f"keskel served {n_final} messages, the mbox holds {len(in_box)}")

        seen = {}
        for mid, body in in_box:
            check(mid is not None, f"mbox: a message without its id (cut or glued): {body[:200]!r}")
            check(body == body_of(mid.strip(), SIZE if mid != final else FINAL_SIZE),
                  f"mbox: message {mid} is not whole ({len(body)} bytes)")
        for what, text in received:
            mid, whole = parse(text)
            check(mid is not None, f"{what}: a message without its id (cut or glued): {text[:200]!r}")
            check(whole, f"{what}: message {mid} is not whole ({len(text)} bytes)")
            check(mid not in seen, f"{mid} read twice ({seen.get(mid)} and {what})")
            seen[mid] = what
        missing = sorted(acked - set(seen))
        check(not missing, f"answered 250 but never read: {missing}")
        print(f"ok: {args.kills} kills, {len(acked)} messages answered 250, {len(seen)} read whole, "
              f"{cut_left} kills left a cut record to repair")
        return 0
    except SystemExit:
        print(open(out, errors="replace").read()[-4000:])
        raise
    finally:
        stop.set()
        for pr in (tolmar, keskel):
            if pr:
                pr.kill()
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
