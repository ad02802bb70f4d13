"""brusk killed with SIGKILL again and again while it posts to a list: every
post reaches every member, none more often than the kills that fell while it
was being sent allow, and the archive and the digest take each post once.

A sender hands posts to the real tolmar, which delivers them into the list's
drop; the real brusk takes the drop and sends each post to ten members
through a small SMTP sink here (brusk_smtp_host), which notes every copy
with the time its DATA command came.  A killer kills brusk with SIGKILL: most
times a moment after the sink took a copy (a post is being sent), the other
times anywhere in the first moments after a restart (taking the drop, the
split, the rewrite), and starts it again at once.  After the kills brusk
runs until every post has reached every member, then stops by its exit file.

Each post must reach each member at least once; a member may get a post
again only when a kill fell while that post was being sent (from its first
copy's DATA command to the next post's), once more for each such kill.  The archive holds each post in exactly one file
and digest.in holds each post exactly once.

    test_list_kills.py [--kills N] [--members N]

The default is short enough for CI; bench/killloop-brusk runs the long form.
"""
import argparse
import os
import random
import re
import shutil
import signal
import smtplib
import socket
import socketserver
import subprocess
import sys
import threading
import time

from harness import Server, check, fail, make_tree, program, read, tail, wait_for, write_file

TOLMAR = program("tolmar", "tolmar")
BRUSK = program("brusk", "brusk")
HOST = "mail.test.example"
SINK_PORT = 2525


class Sink(socketserver.ThreadingTCPServer):
    """Sink - the SMTP server brusk sends through; copies[(post, rcpt)] = [times]

    A copy's time is when its DATA command came: brusk sends the text only
    after the reply to it, so a kill that cut a copy's transaction short
    after the text went is later than that time, however late this thread
    got to see the final dot."""
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", SINK_PORT), SinkSession)
        self.lock = threading.Lock()
        self.copies = {}
        self.total = 0
        self.arrived = threading.Event()


class SinkSession(socketserver.StreamRequestHandler):
    timeout = 60

    def say(self, text):
        self.wfile.write(text.encode() + b"\r\n")
        self.wfile.flush()

    def handle(self):
        srv = self.server
        self.say("220 sink ESMTP")
        rcpt = None
        try:
            while True:
                line = self.rfile.readline()
                if not line:
                    return
                cmd = line.decode("latin-1").strip()
                up = cmd[:4].upper()
                if up == "RCPT":
                    rcpt = cmd[cmd.find("<") + 1:cmd.rfind(">")].lower()
                    self.say("250 ok")
                elif up == "DATA":
                    began = time.time()
                    self.say("354 go on")
                    post = None
                    while True:
                        d = self.rfile.readline()
                        if not d:
                            return  # cut short: no copy
                        if d in (b".\r\n", b".\n"):
                            break
                        if post is None and d.startswith(b"X-Test-Id: "):
                            post = d[len(b"X-Test-Id: "):].decode().strip()
                    with srv.lock:
                        srv.copies.setdefault((post, rcpt), []).append(began)
                        srv.total += 1
                    srv.arrived.set()
                    self.say("250 taken")
                elif up == "QUIT":
                    self.say("221 bye")
                    return
                else:
                    self.say("250 ok")
        except OSError:
            return


class Poster(threading.Thread):
    """Poster - posts to the list through tolmar, a few at a time so that a
    taken drop holds several, until told to stop; remembers what got 250"""

    def __init__(self, stop, pause, burst):
        super().__init__(daemon=True)
        self.stop, self.pause, self.burst = stop, pause, burst
        self.posted = []
        self.errors = 0

    def run(self):
        n = 0
        while not self.stop.is_set():
            try:
                with smtplib.SMTP("127.0.0.1", 25, timeout=60) as s:
                    s.helo("client.test.example")
                    for _ in range(self.burst):
                        pid = f"post-{n}"
                        sender = f"poster{n % 7}@{HOST}"
                        msg = (f"From: {sender}\r\nTo: juggle@{HOST}\r\nSubject: kill test {pid}\r\n"
                               f"X-Test-Id: {pid}\r\nMessage-ID: <{pid}@example.org>\r\n\r\nbody of {pid}\r\n")
                        s.sendmail(sender, [f"juggle@{HOST}"], msg.encode())
                        self.posted.append(pid)
                        n += 1
            except (OSError, smtplib.SMTPException):
                self.errors += 1
                if self.errors > 20:
                    return
            self.stop.wait(self.pause)


def pid_written(path, pid):
    return read(path).strip() == str(pid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kills", type=int, default=int(os.environ.get("VARNOK_KILLS", "20")))
    ap.add_argument("--members", type=int, default=10)
    ap.add_argument("--pause", type=float, default=2.0, help="seconds between bursts of posts")
    ap.add_argument("--burst", type=int, default=6, help="posts sent together")
    args = ap.parse_args()
    for prog in (TOLMAR, BRUSK):
        if not os.path.exists(prog):
            print(prog, "not built; nothing to do")
            return 0
    T = make_tree("list-kills-", ("work", "log", "mail", "bin", "mirrek", "lists/juggle"))
    out = os.path.join(T, "servers.out")
    tolmar = brusk = None
    sink = Sink()
    threading.Thread(target=sink.serve_forever, daemon=True).start()
    stop = threading.Event()
    members = [f"m{i}@members.example" for i in range(args.members)]
    pidfile = os.path.join(T, "mirrek", "brusk.pid")
    blog = os.path.join(T, "log", "brusk.log")
    try:
        write_file("/etc/varnok.conf", f"""sysadmin postmaster@{HOST}
host_domain {HOST}
work_path {T}/work/
drop_path {T}/mail/
log_path {T}/log/
bin_path {T}/bin
mirrek_path {T}/mirrek
brusk_path {T}/lists/
brusk_smtp_host 127.0.0.1:{SINK_PORT}
brusk_loglvl info
manager_password testmanager
bind_in 127.0.0.1
log_level error
""")
        write_file(os.path.join(T, "lists", "lists.dat"),
                   "list juggle\narchive true\naccess_post anyone\nmax_per_user 1000000\n")
        write_file(os.path.join(T, "lists", "juggle", "users.lst"),
                   "".join(f"u:{m}\tf:\tp:\tt:0\n" for m in members))
        tolmar = Server([TOLMAR, "-nofork"], out, port=25, what="tolmar", cwd=T, mode="a",
                        stdin=subprocess.DEVNULL, fail_tail=None)

        def start_brusk():
            # Not through port 7111: a probe connection open at a kill would
            # keep the next start from listening for a while.
            srv = Server([BRUSK, "-nodetach"], out, what="brusk", cwd=T, mode="a", stdin=subprocess.DEVNULL)
            check(wait_for(lambda: pid_written(pidfile, srv.proc.pid) or srv.proc.poll() is not None, 60),
                  "brusk wrote no pid file")
            check(srv.proc.poll() is None, "brusk ended at its start: " + tail(blog, 2000))
            return srv

        brusk = start_brusk()
        poster = Poster(stop, args.pause, args.burst)
        poster.start()
        check(wait_for(lambda: sink.total > 0, 120), "no post reached the sink: " + tail(blog, 3000))
        rng = random.Random(40)
        kills = []
        deadline = time.time() + 120 + 20 * args.kills
        for k in range(args.kills):
            check(time.time() < deadline, f"the kill loop ran out of time after {k} kills")
            if k % 3 != 2:
                # While a post is being sent: a moment after a copy came.
                sink.arrived.clear()
                if not sink.arrived.wait(30):
                    fail(f"nothing was sent before kill {k + 1}: " + tail(blog, 2000))
                time.sleep(rng.uniform(0, 0.6))
            else:
                # Anywhere soon after the start: the drop taken, split, rewritten.
                time.sleep(rng.uniform(0, 0.5))
            brusk.proc.send_signal(signal.SIGKILL)
            brusk.proc.wait()
            kills.append(time.time())  # once it is gone: later than anything it sent
            brusk = start_brusk()
        stop.set()
        poster.join(120)
        check(not poster.is_alive(), "the poster did not finish")
        posted = list(poster.posted)
        check(posted, "nothing was posted")

        def all_reached():
            with sink.lock:
                return all((p, m) in sink.copies for p in posted for m in members)
        # brusk looks at its drops every ten seconds or so.
        if not wait_for(all_reached, 60 + 2 * len(posted)):
            with sink.lock:
                missing = [(p, m) for p in posted for m in members if (p, m) not in sink.copies]
            fail(f"{len(missing)} copies never came, e.g. {missing[:5]}: " + tail(blog, 3000))
        brusk.stop_by_file(os.path.join(T, "mirrek", "brusk.exit"), 60, "brusk did not stop by its exit file")

        with sink.lock:
            copies = dict(sink.copies)
        # A post is being sent from its first copy's DATA until the next
        # post's: brusk handles one post at a time, in order.
        first = {p: min(t for m in members for t in copies[(p, m)]) for p in posted}
        order = sorted(posted, key=lambda p: first[p])
        extra = 0
        for i, p in enumerate(order):
            end = first[order[i + 1]] if i + 1 < len(order) else float("inf")
            during = sum(1 for t in kills if first[p] <= t < end)
            for m in members:
                n = len(copies[(p, m)])
                check(n <= 1 + during, f"{m} got {p} {n} times, {during} kills fell while it was sent")
                extra += n - 1
        strays = sorted({p for p, _ in copies} - set(posted))
        check(not strays, f"copies of posts never answered 250: {strays[:5]}")

        archive = os.path.join(T, "lists", "juggle", "archive")
        archived = {}
        for name in os.listdir(archive):
            if not re.fullmatch(r"\d+\.msg", name):
                continue
            text = read(os.path.join(archive, name))
            m = re.search(r"^X-Test-Id: (\S+)$", text, re.M)
            check(m is not None, f"archive file {name} holds no post: {text[:200]!r}")
            archived.setdefault(m.group(1), []).append(name)
        for p in posted:
            check(len(archived.get(p, [])) == 1, f"{p} archived as {archived.get(p, [])}")
        digest = read(os.path.join(T, "lists", "juggle", "digest.in"))
        for p in posted:
            n = digest.count(f"Subject: kill test {p}\n")
            check(n == 1, f"digest.in holds {p} {n} times")
        check(digest.count("\n--BruskMimeBoundary\n") == len(posted),
              f"digest.in holds {digest.count(chr(10) + '--BruskMimeBoundary' + chr(10))} parts for {len(posted)} posts")
        print(f"ok: {len(kills)} kills, {len(posted)} posts to {len(members)} members, "
              f"{sum(len(v) for v in copies.values())} copies sent, {extra} sent again after a kill")
        return 0
    except SystemExit:
        print(tail(out, 3000))
        print(tail(blog, 3000))
        raise
    finally:
        stop.set()
        for pr in (brusk, tolmar):
            if pr:
                pr.kill()
        sink.shutdown()
        sink.server_close()
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
