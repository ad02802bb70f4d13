"""The POP3 server end to end: real keskel, Python's poplib and email.

Runs inside tests/sandbox (private /etc, loopback only): a test user is added
to the private /etc/passwd and /etc/shadow, a drop file is written in the mbox
form the SMTP server's delivery uses, and keskel serves it on port 110.
Checked: greeting, USER/PASS, STAT/LIST/UIDL/TOP/RETR with the octet counts
clients rely on, messages read back equal to what was written, DELE/RSET,
QUIT committing the deletions, refusals, the too-soon rule, a client that
drops mid-RETR losing nothing, and a clean stop through keskel.exit.
"""
import email
import email.policy
import os
import poplib
import shutil
import sys
import time

from harness import Server, add_user, keskel_conf, check, fail, make_tree, program

KESKEL = program("keskel", "keskel")
USER, PASSWORD = "alice", "s3cret-Pw"
PORT = 110


def make_messages():
    big_body = "".join(f"line {i:05d} " + "x" * (i % 97) + "\n" for i in range(2500))
    dots = ".\n..\n.leading dot\nmiddle . dot\n" * 300 + "end\n"
    msgs = [
        ("small", "Hello Alice,\nthis is a short one.\n"),
        ("dots", dots),
        ("from", "A line follows.\nFrom the start of a line\nbye\n"),
        ("big", big_body),
        ("last", "no final newline here"),
    ]
    out = []
    for tag, body in msgs:
        hdr = (f"Return-Path: <bob@example.org>\n"
               f"X-Rcpt-To: <{USER}@mail.test.example>\n"
               f"From: Bob <bob@example.org>\n"
               f"To: {USER}@mail.test.example\n"
               f"Subject: test {tag}\n"
               f"Message-ID: <{tag}@example.org>\n")
        out.append((tag, hdr, body))
    return out


def write_drop(path, msgs):
    with open(path, "w") as f:
        for n, (tag, hdr, body) in enumerate(msgs):
            if n:
                f.write("\n")
            f.write("From bob@example.org Mon Dec 21 03:00:00 2026\n")
            f.write(hdr + "\n")
            for line in body.splitlines(keepends=True):
                f.write((">" + line) if line.startswith("From ") or line.startswith(">From ") and False else line)
            if not body.endswith("\n"):
                f.write("\n")


def mbox_body(body):
    # what delivery writes: "From " at a line start gets a ">"
    return "".join((">" + l) if l.startswith("From ") else l for l in body.splitlines(keepends=True))


def write_drop_stuffed(path, msgs):
    with open(path, "w") as f:
        for n, (tag, hdr, body) in enumerate(msgs):
            if n:
                f.write("\n")
            f.write("From bob@example.org Mon Dec 21 03:00:00 2026\n")
            f.write(hdr + "\n")
            b = mbox_body(body)
            f.write(b if b.endswith("\n") else b + "\n")


def login():
    p = poplib.POP3("127.0.0.1", PORT, timeout=20)
    p.user(USER)
    p.pass_(PASSWORD)
    return p


def norm(s):
    return s.replace("\r\n", "\n")


def main():
    if not os.path.exists(KESKEL):
        print("keskel not built; nothing to do")
        return 0
    T = make_tree("keskel-sys-", ("work", "log", "drop", "bin", "mirrek", "stats", "home"))
    proc = None
    try:
        add_user(USER, PASSWORD, os.path.join(T, "home"), "varnoktest")
        conf = os.path.join(T, "varnok.conf")
        with open(conf, "w") as f:
            f.write(keskel_conf(T, """log_data true
authent_method unix_user
retr_chunk 3000
forward_user true
"""))
        msgs = make_messages()
        drop = os.path.join(T, "drop", USER)
        write_drop_stuffed(drop, msgs)
        proc = Server([KESKEL, "-foreground", "-i", conf], os.path.join(T, "keskel.out"), port=PORT,
                      fail_tail=6000)

        # refusals before login
        p = poplib.POP3("127.0.0.1", PORT, timeout=20)
        check(p.getwelcome().startswith(b"+OK "), p.getwelcome())
        try:
            p._shortcmd("STAT")
            fail("STAT before login accepted")
        except poplib.error_proto as e:
            check(b"Invalid command not logged in" in e.args[0], e)
        try:
            p.user("bad name")
            fail("user name with a blank accepted")
        except poplib.error_proto as e:
            check(b"invalid username" in e.args[0], e)
        p.user(USER)
        try:
            p.pass_("wrong")
            fail("wrong password accepted")
        except poplib.error_proto as e:
            check(e.args[0] == b"-ERR authentication failed", e)
        try:
            p.pass_(PASSWORD)
            fail("second PASS within 5 seconds accepted")
        except poplib.error_proto as e:
            check(b"too soon" in e.args[0], e)
        p.quit()

        # a client that disconnects in the middle of RETR loses nothing
        p = login()
        p.sock.sendall(b"DELE 1\r\nRETR 4\r\n")
        p.sock.recv(200)
        p.file.close()
        p.sock.close()
        for _ in range(50):
            time.sleep(0.2)
            try:
                p = login()
                break
            except poplib.error_proto as e:
                check(b"already connected" in e.args[0], e)
                p = None
        check(p is not None and p.stat()[0] == len(msgs), "nothing lost after a dropped RETR")
        p.quit()

        # first session: read everything, delete two
        p = login()
        count, size = p.stat()
        check(count == len(msgs), f"STAT count {count}")
        resp, listing, _ = p.list()
        sizes = {int(a): int(b) for a, b in (l.split() for l in listing)}
        check(sum(sizes.values()) == size, "LIST sizes add up to STAT")
        resp, uidls, _ = p.uidl()
        uid = {int(a): b for a, b in (l.split() for l in uidls)}
        check(len(set(uid.values())) == len(msgs), "UIDLs unique")
        for n, (tag, hdr, body) in enumerate(msgs, 1):
            resp, lines, octets = p.retr(n)
            announced = int(resp.split()[1])
            check(announced == octets, f"msg {n}: +OK {announced} octets but {octets} received")
            check(announced == sizes[n], f"msg {n}: RETR size {announced} != LIST size {sizes[n]}")
            got = email.message_from_bytes(b"\r\n".join(lines) + b"\r\n", policy=email.policy.compat32)
            want = email.message_from_string(hdr + "\n" + body, policy=email.policy.compat32)
            for k, v in want.items():
                check(got.get(k) == v, f"msg {n}: header {k}: {got.get(k)!r} != {v!r}")
            gb = norm(got.get_payload())
            wb = body if body.endswith("\n") else body + "\n"
            check(gb == wb, f"msg {n} ({tag}) body differs: {gb[:200]!r} vs {wb[:200]!r}")
            check(got.get("Status") == "U", f"msg {n}: status {got.get('Status')}")
        resp, lines, octets = p.top(4, 3)
        text = b"\r\n".join(lines).decode()
        check("Subject: test big" in text and "line 00002" in text and "line 00003" not in text, text[-300:])
        check(p.retr(1)[1].count(b"Status: RO") == 1, "read message shows Status: RO")
        p.dele(2)
        p.dele(4)
        try:
            p.dele(2)
            fail("second DELE accepted")
        except poplib.error_proto as e:
            check(b"already deleted" in e.args[0], e)
        check(p.stat()[0] == len(msgs) - 2, "deleted messages leave STAT")
        p.rset()
        check(p.stat()[0] == len(msgs), "RSET restores")
        p.dele(2)
        p.dele(4)
        check(p.quit().startswith(b"+OK bye"), "QUIT")

        # second session: exactly the rest, in order, same UIDLs
        p = login()
        count, _ = p.stat()
        check(count == len(msgs) - 2, f"after QUIT {count} messages")
        # USER in the transaction state ends the session with its deletions undone
        p.dele(1)
        p.user(USER)
        check(p.pass_(PASSWORD).startswith(b"+OK"), "new login on the same connection")
        check(p.stat()[0] == len(msgs) - 2, "the DELE before USER was undone")
        resp, uidls, _ = p.uidl()
        left = [b for _, b in (l.split() for l in uidls)]
        check(left == [uid[1], uid[3], uid[5]], f"remaining UIDLs {left}")
        resp, lines, octets = p.retr(3)
        check(b"no final newline here" in b"\n".join(lines), "last message intact")
        check(b"Status: U" in lines, "RSET in the first session took back its reads")
        p.quit()
        p = login()
        check(b"Status: RO" in p.retr(3)[1], "a message read in a committed session stays read")
        p.rset()
        check(b"Status: RO" in p.retr(3)[1], "RSET goes back to the flags of the session's start")
        p.quit()

        # stop through the exit file
        rc = proc.stop_by_file(os.path.join(T, "mirrek", "keskel.exit"), 20,
                               "keskel did not stop on keskel.exit")
        check(not os.path.exists(os.path.join(T, "mirrek", "keskel.exit")), "exit file removed")
        check(not os.path.exists(os.path.join(T, "mirrek", "keskel.pid")), "pid file removed")
        log = open(os.path.join(T, "log", "keskel.log")).read()
        check(PASSWORD not in log, "password in the log")
        check(os.path.getsize(os.path.join(T, "work", "access.now")) > 0, "login recorded in access.now")
        stats = os.listdir(os.path.join(T, "stats"))
        check(len(stats) == 1, f"stats files {stats}")
        print("ok: keskel served, committed and stopped (exit status", rc, ")")
        proc = None
        return 0
    finally:
        if proc is not None:
            proc.kill()
        if proc is not None or os.environ.get("KESKEL_KEEP"):
            pth = os.path.join(T, "keskel.out")
            if os.path.exists(pth):
                print(open(pth).read()[-6000:])
        shutil.rmtree(T, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
