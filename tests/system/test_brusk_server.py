"""The list server from outside: start line, pid file, log rotation at each
start, reload of lists.dat, stop by brusk.exit and by TERM, and the admin
port 7111 (challenge, password and sendlog answers, the shared guess
counter, the log copy, help, shutdown, a silent client beside a live one).

Runs inside tests/sandbox (private /etc, loopback only) against the real
brusk; every server started here is stopped here.
"""
import os
import signal
import socket
import subprocess
import time

from harness import (Server, check, fail, make_tree, port_open, program, read, wait_for, write_file,
                     write_varnok_conf)

BRUSK = program("brusk", "brusk")
MANAGER_PASS = program("tests", "manager_pass")
PORT = 7111
SECRET = "list-Manager-7"


class Conn:
    def __init__(self, timeout=10):
        self.s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            d = self.s.recv(4096)
            if not d:
                raise EOFError("connection closed")
            self.buf += d
        l, self.buf = self.buf.split(b"\r\n", 1)
        return l.decode()

    def send(self, text):
        self.s.sendall(text.encode())

    def cmd(self, text):
        self.send(text + "\r\n")
        return self.line()

    def challenge(self):
        first = self.line()
        check(first.startswith("hash ") and first[5:].isdigit(), f"greeting {first!r}")
        return int(first[5:])

    def close(self):
        self.s.close()


def answer(number):
    out = subprocess.run([MANAGER_PASS, "hash", SECRET, str(number)], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def start(T, what):
    return Server([BRUSK, "-nodetach"], os.path.join(T, what + ".out"), port=PORT, what="brusk", timeout=30)


def stopped(srv, T, how):
    check(srv.proc.wait(timeout=30) == 0, f"brusk stopped by {how} with status {srv.proc.returncode}")
    check(not os.path.exists(os.path.join(T, "mirrek", "brusk.pid")), f"pid file left after {how}")
    check(not os.path.exists(os.path.join(T, "mirrek", "brusk.exit")), f"exit file left after {how}")
    check("Shutdown requested, shutting down normally" in read(os.path.join(T, "log", "brusk.log")),
          f"no shutdown line after {how}")


def run_files(T):
    """start line, pid file, rotation, a lists.dat reload, stop by brusk.exit"""
    log = os.path.join(T, "log", "brusk.log")
    write_file(log, "line of an earlier run\n")
    srv = start(T, "first")
    try:
        out = os.path.join(T, "first.out")
        check(wait_for(lambda: "starting" in read(out), 10), "no start line")
        check(read(out).startswith(f"BRUSK V2.9x5 BSDI starting, logging to {log}, build date Sep 24 2001\n"),
              "start line: " + read(out)[:200])
        pidf = os.path.join(T, "mirrek", "brusk.pid")
        check(wait_for(lambda: read(pidf) == f"{srv.proc.pid}\n", 10), "pid file: " + read(pidf))
        check(read(os.path.join(T, "log", "brusk1.log")) == "line of an earlier run\n", "log not rotated at start")
        check(os.path.isdir(os.path.join(T, "lists", "dev")), "list directory not made")
        # the first turn reads both files again; a change is seen at a later turn
        check(wait_for(lambda: read(log).count("Found List (dev)") >= 2, 30), "no first-turn reload")
        count = read(log).count("Found List (dev)")
        later = time.time() + 100
        os.utime(os.path.join(T, "lists", "lists.dat"), (later, later))
        check(wait_for(lambda: read(log).count("Found List (dev)") > count, 30), "lists.dat change not seen")
        check("Wrote to " + os.path.join(T, "lists", "dev", "info.dat") in read(log), "no info.dat written")
        srv.request_exit(os.path.join(T, "mirrek", "brusk.exit"))
        stopped(srv, T, "brusk.exit")
        check("Found brusk.exit, shutting down" in read(log), "no exit file line")
    finally:
        srv.cleanup(srv.running())


def run_term(T):
    srv = start(T, "second")
    try:
        check("Found brusk.exit" in read(os.path.join(T, "log", "brusk1.log")), "earlier log not moved up")
        srv.signal(signal.SIGTERM)
        stopped(srv, T, "TERM")
        check("error: Got exit signal 15" in read(os.path.join(T, "log", "brusk.log")), "no signal line")
    finally:
        srv.cleanup(srv.running())


def run_port(T):
    srv = start(T, "third")
    conns = []
    try:
        a = Conn()
        conns.append(a)
        h = a.challenge()
        check(a.cmd("xtrauth") == f"token {h}", "xtrauth before authentication")
        check(a.cmd("help") == "error NOT AUTHORIZED YET", "help before authentication")
        a.send("password\r\n")  # no answer at all, and not counted
        check(a.cmd("password " + answer(h)) == "ok Password correct", "right password")
        check(a.cmd("xtrauth") == "error unknown command, try help", "xtrauth after authentication")
        check(a.cmd("help") == "password xxxx\tAuthenticate connection", "help line 1")
        check(a.line() == "shutdown\tStart the specified service", "help line 2")
        check(a.line() == "sendlog\tSend the log file to this channel", "help line 3")

        b = Conn()
        conns.append(b)
        hb = b.challenge()
        check(b.cmd("sendlog 12345") == "err Password incorrect", "wrong sendlog")          # wrong answer 1
        check(b.cmd("sendlog " + answer(hb)) == "ok Brusk 2.9x5, loglevel info, sending log to this channel",
              "right sendlog")
        # half a line and silence on one connection does not hold up another
        slow = Conn()
        conns.append(slow)
        slow.challenge()
        slow.send("passw")
        quick = Conn(timeout=8)
        conns.append(quick)
        hq = quick.challenge()
        check(quick.cmd("xtrauth") == f"token {hq}", "second client held up")
        # the port's own info lines reached the listener meanwhile
        seen = [b.line() for _ in range(3)]
        check(all(l.startswith("log ") for l in seen), f"log copy {seen!r}")
        check(any("Process request on chan" in l for l in seen), f"log copy {seen!r}")

        # wrong answers 2 to 11 are still examined; the 12th request is refused unexamined
        for i in range(2, 12):
            check(quick.cmd("password 1") == "err Password wrong", f"wrong password {i}")
        check(quick.cmd("password " + answer(hq)) == "err Password wrong or too many guesses", "12th request")

        # the silent client is dropped once its line has been pending a while
        slow.s.settimeout(30)
        try:
            check(slow.s.recv(100) == b"", "silent client kept")
        except (ConnectionResetError, socket.timeout):
            fail("silent client not closed")

        # a, b and quick hold three of the 19 client slots: fill the rest, then one more
        extra = []
        for _ in range(16):
            extra.append(Conn())
            conns.append(extra[-1])
            extra[-1].challenge()
        over = Conn()
        conns.append(over)
        try:
            over.line()
            fail("a connection beyond the 19 slots was served")
        except (EOFError, ConnectionResetError):
            pass
        for c in extra:
            c.close()

        check(a.cmd("shutdown") == "ok Shutting down brusk", "shutdown reply")
        check(a.line() == "ok clearing cache", "shutdown second line")
        for c in conns:
            c.close()
        stopped(srv, T, "shutdown")
        out = read(os.path.join(T, "third.out"))
        check("Got 2 tokens (password) \n" in out, "token line on standard output")
        check("(password " + answer(h) not in out, "an answer reached standard output")
    finally:
        for c in conns:
            c.close()
        srv.cleanup(srv.running())


def run_test_modes(T):
    """-dup counts senders from standard input; -testlist wants the list juggle"""
    log = os.path.join(T, "log", "brusk.log")
    out = subprocess.run([BRUSK, "-dup"], input="ann\nann\nbob\nhour\nann\nstop\nann\n", capture_output=True,
                         text=True, timeout=30)
    check(out.returncode == 0, f"-dup status {out.returncode}")
    counts = [l.split("=")[-1] for l in read(log).splitlines() if "number of emails =" in l]
    check(counts == ["1", "2", "1", "1"], f"-dup counts {counts}")
    msg = os.path.join(T, "message")
    write_file(msg, "From: ann@example.org\n\nhello\n")
    out = subprocess.run([BRUSK, "-testlist", msg], capture_output=True, text=True, timeout=30)
    check(out.returncode == 0 and "List juggle does not exist" in out.stdout, "-testlist without juggle")
    check(not port_open(PORT), "a test mode opened the admin port")


def main():
    if not os.path.exists(BRUSK):
        print("brusk not built; nothing to do")
        return 0
    T = make_tree("brusk-server-", ("lists", "log", "mirrek", "work"))
    write_varnok_conf(f"brusk_path {T}/lists/\nlog_path {T}/log\nmirrek_path {T}/mirrek\n"
                      f"work_path {T}/work\nhost_domain lists.example\n")
    write_file(os.path.join(T, "lists", "lists.dat"), "list dev\ndomain lists.example\n")
    subprocess.run([MANAGER_PASS, "save", os.path.join(T, "work"), SECRET], check=True)
    run_files(T)
    run_term(T)
    run_port(T)
    run_test_modes(T)
    print("ok")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
