"""Wrong manager answers from an outside address bar that address alone.

The list server's admin port 7111, keskel's manager commands on the POP3
port and the watchdog's port 7110 run side by side inside tests/sandbox.  An
outside address, put on the sandbox's loopback, guesses on each port until it
is refused even with the right answer; the administrator on 127.0.0.1 then
still gets in with the right answer, and so does a second outside address
that has not guessed.
"""
import os
import socket
import subprocess
import sys

from harness import Server, Watchdog, check, make_tree, program, write_file, write_varnok_conf

BRUSK = program("brusk", "brusk")
KESKEL = program("keskel", "keskel")
MIRREK = program("tolmar", "mirrek", "mirrek")
MANAGER_PASS = program("tests", "manager_pass")
PASSWORD = "Lockout-Mgr-5"
GUESSER, BYSTANDER = "192.0.2.70", "192.0.2.71"


def answer(challenge):
    return subprocess.run([MANAGER_PASS, "hash", PASSWORD, str(challenge)], capture_output=True, text=True,
                          check=True, timeout=10).stdout.strip()


class Conn:
    """Conn - one line-protocol connection from the address src"""

    def __init__(self, port, src):
        # the outside addresses reach the servers on their own address
        self.s = socket.create_connection((src, port), timeout=30, source_address=(src, 0))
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
        self.s.sendall(text.encode() + b"\r\n")

    def cmd(self, text):
        self.send(text)
        return self.line()

    def close(self):
        self.s.close()


# Each port: how a connection gets its challenge, the line that answers it,
# the reply that lets a right answer in, the refusal of a barred address, and
# the wrong answers that bar it (sent on several connections at once where
# the port delays each wrong answer).
def admin_hello(c):
    first = c.line()
    check(first.startswith("hash "), "greeting %r" % first)
    return int(first.split()[1])


def keskel_hello(c):
    c.line()  # the POP3 greeting
    t = c.cmd("XTRAUTH")
    check(t.startswith("token "), "challenge %r" % t)
    return int(t.split()[1])


PORTS = [
    {"name": "brusk", "port": 7111, "hello": admin_hello, "line": lambda a: "password " + a,
     "ok": "ok Password correct", "barred": "err Password wrong or too many guesses", "guesses": 11, "conns": 1},
    {"name": "keskel", "port": 110, "hello": keskel_hello, "line": lambda a: "KESKELXTRA %s STATUS" % a,
     "ok": "+OK 4", "barred": "-ERR you have been temporarily barred from using KESKELXTRA commands",
     "guesses": 20, "conns": 1},
    {"name": "mirrek", "port": 7110, "hello": admin_hello, "line": lambda a: "password " + a,
     "ok": "ok Password correct",
     "barred": "error Password incorrect, do you have matching versions of mirrek and vkadmin?",
     "guesses": 20, "conns": 5},
]


def try_right(p, src):
    c = Conn(p["port"], src)
    try:
        return c.cmd(p["line"](answer(p["hello"](c))))
    finally:
        c.close()


def guess(p):
    """guess - the port's wrong answers from GUESSER, spread over its connections"""
    conns = [Conn(p["port"], GUESSER) for _ in range(p["conns"])]
    try:
        for c in conns:
            p["hello"](c)
        left = p["guesses"]
        while left > 0:
            batch = conns[:left]
            for c in batch:
                c.send(p["line"]("1"))  # keskel takes a token for one line only: "1" is wrong either way
            for c in batch:
                r = c.line()
                check(r != p["ok"], "%s: a wrong answer let in: %r" % (p["name"], r))
            left -= len(batch)
    finally:
        for c in conns:
            c.close()


def main():
    for prog in (BRUSK, KESKEL, MIRREK, MANAGER_PASS):
        if not os.path.exists(prog):
            print(prog, "not built; nothing to do")
            return 0
    T = make_tree("mgmt-lockouts-", ("work", "log", "drop", "bin", "mirrek", "lists", "stats"))
    for ip in (GUESSER, BYSTANDER):
        subprocess.run(["ip", "addr", "add", ip + "/32", "dev", "lo"], check=True, timeout=10)
    write_varnok_conf(f"manager_password {PASSWORD}\nwork_path {T}/work\nlog_path {T}/log\n"
                      f"drop_path {T}/drop\nbin_path {T}/bin\nmirrek_path {T}/mirrek\nstats_path {T}/stats\n"
                      f"brusk_path {T}/lists/\nkeskel_host mail.test.example\nhost_domain mail.test.example\n"
                      "slave_number 0\n")
    write_file(os.path.join(T, "lists", "lists.dat"), "list dev\ndomain mail.test.example\n")
    subprocess.run([MANAGER_PASS, "save", os.path.join(T, "work"), PASSWORD], check=True, timeout=10)
    servers = []
    watchdog = None
    ok = False
    try:
        servers.append(Server([KESKEL, "-foreground"], os.path.join(T, "keskel.out"), port=110, cwd=T,
                              stdin=subprocess.DEVNULL, fail_tail=None))
        servers.append(Server([BRUSK, "-nodetach"], os.path.join(T, "brusk.out"), port=7111, what="brusk",
                              timeout=30, cwd=T))
        watchdog = Watchdog([MIRREK], os.path.join(T, "mirrek"), os.path.join(T, "mirrek.out"))
        for p in PORTS:
            check(try_right(p, GUESSER) == p["ok"], "%s: right answer before the guesses" % p["name"])
            guess(p)
            r = try_right(p, GUESSER)
            check(r == p["barred"], "%s: the guessing address is not barred: %r" % (p["name"], r))
            for src in ("127.0.0.1", BYSTANDER):
                r = try_right(p, src)
                check(r == p["ok"], "%s: %s refused after another address's guesses: %r" % (p["name"], src, r))
        ok = True
    finally:
        if watchdog:
            watchdog.kill()
        for s in servers:
            s.cleanup(not ok)
        for ip in (GUESSER, BYSTANDER):
            subprocess.run(["ip", "addr", "del", ip + "/32", "dev", "lo"], timeout=10)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
