"""The slave tanvik driven through its pipes, then its work read back by keskel.

Inside tests/sandbox: the slave reads /etc/varnok.conf (no option names
another file).  A drop written by Python's mailbox.mbox is burst by the slave,
then expired with "size 0 age 1"; the committed message index holds only the
young messages, and the expiry notice the slave appended is what a POP3
client finds next to them when keskel bursts the drop at the login.
"""
import email
import email.policy
import email.utils
import mailbox
import os
import poplib
import struct
import subprocess
import sys
import time

from harness import Server, add_user, check, keskel_conf, make_tree, program, write_varnok_conf

TANVIK = program("keskel", "tanvik", "tanvik")
KESKEL = program("keskel", "keskel")
USER, PASSWORD = "carol", "Carol-pw-9"


def msg_index(path):
    with open(path, "rb") as f:
        data = f.read()
    version, n, _hna = struct.unpack_from("<8sii", data, 0)
    check(version.rstrip(b"\0") == b"1.0", "msg.idx version %r" % version)
    recs = [struct.unpack_from("<11i", data, 16 + 44 * i) for i in range(n)]
    return recs


def main():
    if not os.path.exists(TANVIK):
        print(TANVIK, "not built; nothing to do")
        return 0
    T = make_tree("tanvik-pipe-", ("work", "log", "drop", "bin", "mirrek", "stats", "home"))
    add_user(USER, PASSWORD, os.path.join(T, "home"), "tanviksalt")
    write_varnok_conf(keskel_conf(T, "sysadmin postmaster@mail.test.example\n"
                                     f"keskel_path {T}/work\nslave_number 0\n"))
    drop = os.path.join(T, "drop", USER)
    box = mailbox.mbox(drop)
    now = time.time()
    ages = [400, 0, 30, 2, 0]  # days
    for i, age in enumerate(ages):
        m = email.message.EmailMessage()
        m["From"] = f"Sender {i} <s{i}@example.org>"
        m["To"] = f"{USER}@mail.test.example"
        m["Subject"] = f"aged {age}"
        m["Date"] = email.utils.formatdate(now - age * 86400 - 3600)
        m.set_content(f"message {i}, {age} days old\nFrom the middle of a line\n")
        box.add(m)
    box.flush()
    box.close()

    slave = subprocess.Popen([TANVIK], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env={})
    try:
        def ask(line):
            slave.stdin.write(line + "\n")
            slave.stdin.flush()
            return slave.stdout.readline().rstrip("\n")
        r = ask(f"burst {drop} {USER}")
        check(r == f"+OK {USER} Burst done", "burst answer %r" % r)
        idx = os.path.join(T, "bin", USER + ".bin", "msg.idx")
        check(len(msg_index(idx)) == 5, "five messages burst")
        r = ask(f"expire {drop} {USER} size 0 age 1")
        words = r.split()
        check(words[0] == "+OK" and words[1] == "3" and words[-2:] == ["Expire", "done"], "expire answer %r" % r)
        left = msg_index(idx)
        check(len(left) == 2, "two young messages kept, got %d" % len(left))
        check(int(words[2]) > 0, "expired bytes counted")
        r = ask(f"frob {drop} {USER}")
        check(r == f"-ERR {USER} Invalid command: frob", "unknown word %r" % r)
        slave.stdin.write("exit\n")
        slave.stdin.flush()
        check(slave.wait(timeout=10) == 0, "exit ends the slave with status 0")
    finally:
        if slave.poll() is None:
            slave.kill()
            slave.wait()
    log = open(os.path.join(T, "log", "tanvik.log")).read()
    check("Burst of" in log and "expired for carol" in log, "the slave's log lines")

    kes = Server([KESKEL, "-foreground"], os.path.join(T, "keskel.out"), port=110, cwd=T,
                 stdin=subprocess.DEVNULL, fail_tail=None)
    ok = False
    try:
        p = poplib.POP3("127.0.0.1", 110, timeout=20)
        p.user(USER)
        p.pass_(PASSWORD)
        n, _ = p.stat()
        check(n == 3, "two kept messages and the notice, got %d" % n)
        subjects = []
        for i in range(1, n + 1):
            raw = b"\r\n".join(p.retr(i)[1])
            subjects.append(email.message_from_bytes(raw, policy=email.policy.default))
        p.quit()
        names = [str(m["Subject"]) for m in subjects]
        check(names[2] == "Expiry of old mail", "subjects %r" % names)
        check(names[:2] == ["aged 0", "aged 0"], "kept %r" % names)
        notice = subjects[2].get_content()
        check("contained 3 old messages" in notice and "have been expired" in notice, "notice %r" % notice)
        check(notice.index("Subject: aged 2 ") < notice.index("Subject: aged 30 ") < notice.index("Subject: aged 400 "), "details %r" % notice)
        check(str(subjects[2]["To"]) == USER, "notice To")
        ok = True
    finally:
        kes.stop_by_file(os.path.join(T, "mirrek", "keskel.exit"), msg="keskel did not stop")
        kes.cleanup(not ok)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
