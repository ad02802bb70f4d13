"""keskel's manager commands over the POP3 port, from a Python socket client.

Inside tests/sandbox: the client asks for a challenge (XTRAUTH), answers it
with the hash the manager_pass tool prints, and sends one KESKELXTRA line per
challenge.  Covered: a table of commands and their reply lines, DISABLE and
ENABLE against poplib logins, ABORT and ABORTCHAN of a live poplib session,
the user commands (ADDUSER, DELUSER, ERASEUSER, DELETEMESSAGE), BINS, DROP
and DROPALL read back with mailbox.mbox, RELOAD with and without
smart_reload, CONFIG with its secrets masked, AUTH through holvet, EXPIRE
through tanvik, a used token and a missing
token refused, the bar after twenty wrong answers lifted by moving the clock
with faketime, and SHUTDOWN.
"""
import email.utils
import mailbox
import re
import os
import poplib
import socket
import subprocess
import sys
import time

from harness import (FakeClock, Server, add_user, check, keskel_conf, make_tree, program, read, wait_for,
                     write_varnok_conf)

KESKEL = program("keskel", "keskel")
TANVIK = program("keskel", "tanvik", "tanvik")
HOLVET = program("keskel", "holvet", "holvet")
MANAGER_PASS = program("tests", "manager_pass")
PASSWORD = "testmanager"  # keskel_conf's manager password
USERS = {"alice": "Alice-Pw-1", "bob": "Bob-Pw-1"}
HALVANE_SECRET = "Halvane-Secret-9"


def answer(token, password=PASSWORD):
    return subprocess.run([MANAGER_PASS, "hash", password, str(token)], capture_output=True, text=True,
                          check=True).stdout.strip()


class Manager:
    """Manager - one connection; cmd() sends one challenged KESKELXTRA line"""

    def __init__(self, src="127.0.0.1"):
        self.s = socket.create_connection(("127.0.0.1", 110), timeout=30, source_address=(src, 0))
        self.buf = b""
        self.greeting = self.line()

    def line(self):
        while b"\r\n" not in self.buf:
            d = self.s.recv(65536)
            if not d:
                r, self.buf = self.buf, b""
                return r.decode()
            self.buf += d
        l, self.buf = self.buf.split(b"\r\n", 1)
        return l.decode()

    def wait_text(self, text):
        """wait_text - true once text arrived (log copies end in a bare LF)"""
        while text not in self.buf:
            d = self.s.recv(65536)
            if not d:
                return False
            self.buf += d
        return True

    def send(self, text):
        self.s.sendall(text.encode() + b"\r\n")

    def token(self):
        self.send("XTRAUTH")
        t = self.line()
        check(t.startswith("token "), "challenge reply %r" % t)
        return int(t.split()[1])

    def cmd(self, text, lines=1, until=None, password=PASSWORD):
        """cmd - a fresh challenge, the command; lines reply lines, or up to
        and including the line until"""
        self.send("KESKELXTRA %s %s" % (answer(self.token(), password), text))
        return self.read(lines, until)

    def read(self, lines=1, until=None):
        out = []
        while True:
            out.append(self.line())
            if until is not None:
                if out[-1] == until or out[-1] == "":
                    if out[-1] == until:
                        return out
            elif len(out) >= lines:
                return out

    def close(self):
        self.s.close()


def m1(text, **kw):
    """m1 - one command on a connection of its own"""
    m = Manager()
    try:
        return m.cmd(text, **kw)
    finally:
        m.close()


def login(user):
    p = poplib.POP3("127.0.0.1", 110, timeout=30)
    p.user(user)
    p.pass_(USERS[user])
    return p


def login_error(user):
    try:
        login(user).quit()
    except poplib.error_proto as e:
        return e.args[0].decode()
    return "logged in"


def rest_of(sock):
    """rest_of - what a socket still delivers until the server closes it"""
    sock.settimeout(30)
    data = b""
    while True:
        d = sock.recv(4096)
        if not d:
            sock.close()
            return data
        data += d


def write_drop(T, user, subjects):
    with open(os.path.join(T, "drop", user), "a") as f:
        for s in subjects:
            f.write(f"From x@example.org Mon Dec 21 03:00:00 2026\nFrom: x@example.org\nSubject: {s}\n\n"
                    f"body of {s}\n>From the start of a line\n\n")


def subjects_of(p):
    n = p.stat()[0]
    out = []
    for i in range(1, n + 1):
        for l in p.top(i, 0)[1]:
            if l.startswith(b"Subject: "):
                out.append(l[9:].decode())
    return out


def table_part():
    """commands whose whole answer is fixed"""
    cases = [
        ("list_users", None, ["+OK 0 (id name drop_user last_bulletin_read)", "."]),
        ("LISTDISABLED", None, ["+OK 0 disabled users:", "."]),
        ("ABORTCHAN", None, ["-ERR you must supply chan number"]),
        ("ABORTCHAN 999", None, ["-ERR cant abort chan 999"]),
        ("ABORT", None, ["-ERR you must supply username"]),
        ("ABORT nobody", None, ["-ERR cant abort nobody connection"]),
        ("DISABLE", None, ["-ERR must supply username"]),
        ("ENABLE nobody", None, ["-ERR cant enable nobody"]),
        ("AUTH anything", None, ["-ERR You must use hvauth external authentication for this function to work"]),
        ("EXPIRE soon", None, ["-ERR invalid format for expire command"]),
        ("LogLevel info", None, ["+OK log_level = info"]),
        ("BINS nobody", None, ["-ERR nobody is not a valid user"]),
        ("DROP nobody", None, ["-ERR nobody is not a valid user"]),
        ("REBUILD nobody", None, ["-ERR nobody is not a valid user"]),
        ("DELETEMESSAGE nobody 1", None, ["-ERR nobody is not a valid user", "-ERR message not deleted"]),
        ("LISTUSERSDROPS", None, ["-ERR incorrect arguments.  Type 'pondet help' for instructions.",
                                  "-ERR can't list users drop files"]),
        ("LISTDIFFDROPS x", None, ["-ERR incorrect arguments.  Type 'pondet help' for instructions.",
                                   "-ERR can't list users drop files"]),
        ("FLUSHSTATS", None, ["+OK Stats file flushed to disk"]),
        ("no_such_word", None, ["-ERR invalid manager command = NOSUCHWORD"]),
    ]
    for text, until, want in cases:
        got = m1(text, lines=len(want), until=until)
        check(got == want, "%s: %r" % (text, got))
    r = m1("TESTFILES")[0]
    check(re.fullmatch(r"\+OK File handles available = \d+ \(test limited to 4000\)", r), "testfiles %r" % r)
    log = Manager()
    try:
        r = log.cmd("SENDLOG")[0]
        check(re.fullmatch(r"\+OK Echoing log messages to chan \d+", r), "sendlog %r" % r)
        m1("LOGLEVEL info")
        check(log.wait_text(b"Sample info message"), "log lines reach the SENDLOG channel")
    finally:
        log.close()
    prof = m1("PROFILE")[0]
    check(prof.split()[:3] == ["Command", "Calls", "Perc"], "profile table %r" % prof)
    st = m1("status", until=".")
    check(st[0] == "+OK 4" and len(st) == 6, "status %r" % st)
    check(st[1].startswith("KESKEL Version 2.9x5 port:110 started ") and
          st[2].startswith("KESKEL uptime = 0 days 00:0") and st[3].startswith("Current sessions = 1,") and
          st[4].startswith("Connections processed = 0,  Messages served = 0"), "status lines %r" % st)
    cfg = m1("CONFIG", until=".")
    check(cfg[0].startswith("+OK ") and cfg[0].endswith(" Config settings:"), "config head %r" % cfg[0])
    text = "\n".join(cfg)
    check(HALVANE_SECRET not in text and PASSWORD not in text, "a secret is shown")
    check(any(l.split() == ["halvane_password", "xxxxxx"] for l in cfg), "halvane_password masked")
    check(not any(l.split()[:1] == ["manager_password"] for l in cfg[1:]), "the manager password key is left out")
    check(any(l.split() == ["pop_port", "110"] for l in cfg), "pop_port shown")


def token_part(T):
    m = Manager()
    try:
        t = m.token()
        a = answer(t)
        m.send("KESKELXTRA %s LISTDISABLED" % a)
        check(m.read(1, ".")[0] == "+OK 0 disabled users:", "the first use of a token")
        m.send("KESKELXTRA %s LISTDISABLED" % a)
        check(m.line() == "-ERR invalid manager command or wrong version of pondet", "a token serves one line")
    finally:
        m.close()
    m = Manager()
    try:
        m.send("KESKELXTRA %s LISTDISABLED" % answer(0))
        check(m.line() == "-ERR invalid manager command or wrong version of pondet", "no token, no command")
        m.send("KESKELXTRA %s LISTDISABLED" % PASSWORD)
        check(m.line() == "-ERR invalid manager command or wrong version of pondet",
              "the password in clear is refused without plain_text")
    finally:
        m.close()


def users_part(T):
    for u in USERS:
        add_user(u, USERS[u], os.path.join(T, "home"), u + "salt")
    write_drop(T, "alice", ["a1", "a2", "a3"])
    write_drop(T, "bob", ["b1"])
    for u in USERS:
        login(u).quit()
    users = m1("LISTUSERS", until=".")
    check(users == ["+OK 2 (id name drop_user last_bulletin_read)", "    0                alice 0",
                    "    1                  bob 0", "."], "listusers %r" % users)
    # disable / enable against real logins
    check(m1("DISABLE alice") == ["+OK alice disabled"], "disable")
    check(m1("DISABLE bob") == ["+OK bob disabled"], "disable bob")
    check(m1("LISTDISABLED", until=".") == ["+OK 2 disabled users:", "User bob disabled", "User alice disabled",
                                            "."], "two disabled users, newest first")
    check(login_error("alice") == "-ERR Sorry alice currently disabled", "a disabled user is refused")
    check(m1("ENABLE alice") == ["+OK alice enabled"] and m1("ENABLE bob") == ["+OK bob enabled"], "enable")
    check(login_error("alice") == "logged in", "enabled again")
    # a live session: listed, not erasable, then aborted
    p = login("alice")
    cur = m1("LISTCURRENT", lines=3)
    check(cur[0] == "chan     ip-number          username       contime  live state sent", "listcurrent %r" % cur)
    mine = [l for l in cur[1:] if " alice " in l]
    check(len(mine) == 1 and mine[0].split()[-2].endswith(",4"), "alice's line %r" % cur)
    check(m1("ERASEUSER alice") == ["-ERR Can't delete user alice"], "erasing a connected user is refused")
    check(m1("DELETEMESSAGE alice 1") == ["-ERR message not deleted"], "deleting from a connected user")
    check(m1("BINS alice") == ["-ERR alice currently connected"], "bins of a connected user")
    chan = mine[0].split("]")[0][1:]
    check(m1("ABORTCHAN " + chan) == ["+OK chan %s aborted" % chan], "abortchan")
    check(b"-ERR aborted by KESKEL manager" in rest_of(p.sock), "alice was told")
    p = login("bob")
    check(m1("ABORT bob") == ["+OK bob connection aborted"], "abort by name")
    check(b"-ERR aborted by KESKEL manager" in rest_of(p.sock), "bob was told")
    # the index commands
    check(m1("ADDUSER carol") == ["+OK User carol added ok"], "adduser")
    check(m1("ADDUSER carol") == ["-ERR Cant add user carol"], "adduser twice")
    check(m1("DELUSER carol") == ["+OK User carol deleted"], "deluser")
    check(m1("DELUSER carol") == ["-ERR Cant delete user carol"], "deluser twice")
    drops = m1("LISTUSERSDROPS ali", lines=7)
    check(drops[:3] == ["+DATA", "", "alice"] and drops[3].startswith("  new: ") and
          drops[3].endswith("/alice") and drops[4].startswith("  old: ") and drops[5:] ==
          ["", "+OK drop file list complete"], "listusersdrops %r" % drops)
    out = os.path.join(T, "addresses")
    check(m1("LISTUSERSADDRESSES * " + out, lines=2) == [".", "+OK address list complete"], "address list")
    check(sorted(read(out).split()) == ["alice@mail.test.example", "bob@mail.test.example"],
          "addresses %r" % read(out))
    check(os.stat(out).st_mode & 0o777 == 0o600, "the address list is private")
    # one message deleted from outside the session
    check(m1("DELETEMESSAGE alice 2") == ["+OK message deleted"], "deletemessage")
    check(m1("DELETEMESSAGE alice 9") == ["-ERR message not deleted"], "deletemessage out of range")
    p = login("alice")
    check(subjects_of(p) == ["a1", "a3"], "message 2 is gone: %r" % subjects_of(p))
    p.quit()
    # the bins report bursts new mail first
    write_drop(T, "alice", ["a4"])
    bins = m1("BINS alice", until=".")
    check(bins[0].startswith("+OK 1 ") and len(bins) == 3, "bins %r" % bins)
    f = bins[1].split(" ", 4)
    check(f[0] == "0" and f[3] == "3" and f[4] == "( 1,2,3 )", "bin line %r" % bins[1])
    # the copy-back: the drop holds every message again, the bins are gone
    check(m1("DROP alice") == ["+OK alice converted ok"], "drop")
    box = mailbox.mbox(os.path.join(T, "drop", "alice"), create=False)
    msgs = list(box)
    check([m["Subject"] for m in msgs] == ["a1", "a3", "a4"], "drop after DROP: %r" % [m["Subject"] for m in msgs])
    check(all(m.get_payload().splitlines()[1] == ">From the start of a line" for m in msgs), "From lines quoted")
    box.close()
    check(not os.path.exists(os.path.join(T, "bin", "alice.bin", "msg.idx")), "alice's index is gone")
    p = login("alice")
    check(subjects_of(p) == ["a1", "a3", "a4"], "poplib sees the messages again")
    p.quit()
    # REBUILD puts the bins back into the drop, and the next login finds them
    check(m1("REBUILD bob") == ["-ERR bob rebuild suceeded"], "rebuild")
    p = login("bob")
    check(subjects_of(p) == ["b1"], "bob after the rebuild: %r" % subjects_of(p))
    p.quit()
    dropall = m1("DROPALL", until=".")
    check(dropall == ["+OK 2", "0 alice converted ok", "1 bob converted ok", "."], "dropall %r" % dropall)
    check([m["Subject"] for m in mailbox.mbox(os.path.join(T, "drop", "bob"), create=False)] == ["b1"],
          "bob's drop")
    # erasing an idle user removes the drop and the bins
    check(m1("ERASEUSER bob") == ["+OK User bob erased"], "eraseuser")
    check(not os.path.exists(os.path.join(T, "drop", "bob")) and
          not os.path.exists(os.path.join(T, "bin", "bob.bin")), "bob's files are gone")
    check(m1("LISTUSERS", until=".")[0] == "+OK 1 (id name drop_user last_bulletin_read)", "one user left")


def reload_part(T, extra):
    check(m1("RELOAD") == ["+OK configuration file reloaded"], "reload")
    write_varnok_conf(keskel_conf(T, extra + "smart_reload true\nmanager_ip_address 127.0.0.1\n"))
    check(m1("RELOAD") == ["+OK configuration file reloaded"], "reload reads smart_reload")
    check(m1("RELOAD") == ["+OK Combine starting in preparation for reload"], "smart reload")
    log = os.path.join(T, "keskel.out")
    check(wait_for(lambda: "Combine reload completed" in read(log), 20), "the combined reload finished")
    check(m1("STATUS", until=".")[0] == "+OK 4", "the server runs on after the reload")
    other = Manager("127.0.0.2")
    try:
        r = other.cmd("STATUS")
        check(r == ["-ERR invalid manager command from 127.0.0.2- manager_ip_addr wrong"], "address %r" % r)
    finally:
        other.close()


def bar_part(clock):
    m = Manager()
    try:
        for i in range(20):
            m.send("KESKELXTRA 1 STATUS")
            r = m.line()
            check(r == "-ERR invalid manager command or wrong version of pondet", "wrong answer %d: %r" % (i, r))
    finally:
        m.close()
    r = m1("STATUS")
    check(r == ["-ERR you have been temporarily barred from using KESKELXTRA commands"], "barred %r" % r)
    clock.set(601)
    check(m1("STATUS", until=".")[0] == "+OK 4", "the bar ends after 600 seconds")


def pools_part(T):
    """AUTH through holvet, EXPIRE through tanvik slaves, and the pool lines of STATUS"""
    hdir = os.path.join(T, "holvet")
    os.makedirs(hdir)
    with open(os.path.join(hdir, "users.dat"), "w") as f:
        f.write("erin:Erin-pw-4:x:y:Erin:staff\n")
    with open(os.path.join(T, "drop", "erin"), "w") as f:
        for age in (400, 1):
            f.write(f"From a@example.org Mon Dec 21 03:00:00 2026\nFrom: a@example.org\n"
                    f"Date: {email.utils.formatdate(time.time() - age * 86400)}\nSubject: age {age}\n\nbody\n\n")
    write_varnok_conf(keskel_conf(T, f"authent_method external\nauthent_process {HOLVET} -path {hdir}\n"
                                     f"authent_number 1\nslave_process {TANVIK}\nslave_number 1\n"))
    out = os.path.join(T, "pools.out")
    kes = Server([KESKEL, "-foreground"], out, port=110, cwd=T, stdin=subprocess.DEVNULL, fail_tail=None)
    ok = False
    try:
        p = poplib.POP3("127.0.0.1", 110, timeout=30)
        p.user("erin")
        p.pass_("Erin-pw-4")
        check(p.stat()[0] == 2, "erin's two messages")
        p.quit()
        r = m1("AUTH lookup erin")
        check(r[0].startswith("+OK erin config 0"), "auth relays holvet's answer %r" % r)
        st = m1("STATUS", until=".")
        check(st[0] == "+OK 6" and st[5].startswith("External authent chans: 1/1 initialized,") and
              st[5].endswith("% cache hitrate") and "%%" not in st[5] and
              st[6] == "Slave chans: 1/1 initialized,  1 idle", "pool lines %r" % st)
        r = m1("EXPIRE size 0 age 30")
        check(r == ["+OK expire with size>0 and age>30 started"], "expire %r" % r)
        check(wait_for(lambda: "Expire complete" in read(out), 60, 0.5), "the expiry run finished")
        m = re.search(r"Expire complete: removed (\d+) messages", read(out))
        check(m and m.group(1) == "1", "one message expired: %r" % (m and m.group(0)))
        ok = True
    finally:
        kes.stop_by_file(os.path.join(T, "mirrek", "keskel.exit"), msg="keskel did not stop")
        kes.cleanup(not ok)


def main():
    for prog in (KESKEL, MANAGER_PASS, TANVIK, HOLVET):
        if not os.path.exists(prog):
            print(prog, "not built; nothing to do")
            return 0
    T = make_tree("keskel-manager-", ("work", "log", "drop", "bin", "mirrek", "stats", "home"))
    extra = f"slave_number 0\nhalvane_password {HALVANE_SECRET}\n"
    write_varnok_conf(keskel_conf(T, extra))
    clock = FakeClock()
    kes = clock.started(lambda: Server([KESKEL, "-foreground"], os.path.join(T, "keskel.out"), port=110, cwd=T,
                                       stdin=subprocess.DEVNULL, fail_tail=None))
    ok = False
    try:
        table_part()
        token_part(T)
        users_part(T)
        reload_part(T, extra)
        bar_part(clock)
        r = m1("SHUTDOWN 1")
        check(r == ["+OK KESKEL Shutting down in <1 seconds..."], "shutdown %r" % r)
        check(kes.proc.wait(timeout=30) is not None, "keskel stopped")
        ok = True
    finally:
        kes.cleanup(not ok)
        clock.close()
    pools_part(T)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
