"""keskel's folders extension XKESKEL through poplib, and a scheduled manager
command fired in the minute step.

Inside tests/sandbox: a user with three messages lists its folders (FLIST
creates the folder table), moves message 2 into a new folder, no longer
sees it in LIST, makes that folder current and finds it there as message 1,
and cannot delete "IN BOX", the current folder or a folder that holds mail.
Then keskel runs under faketime with a "regular" shutdown command for one
minute of the day, and the clock is moved into that minute.
"""
import os
import poplib
import subprocess
import sys
import time

from harness import (FakeClock, Server, add_user, check, keskel_conf, make_tree, program, read, wait_for,
                     write_varnok_conf)

KESKEL = program("keskel", "keskel")
USER, PASSWORD = "dora", "Dora-Pw-1"


def err(fn):
    try:
        return fn().decode()
    except poplib.error_proto as e:
        return e.args[0].decode()


def login():
    p = poplib.POP3("127.0.0.1", 110, timeout=30)
    p.user(USER)
    p.pass_(PASSWORD)
    return p


def body(p, n):
    return [l.decode() for l in p.retr(n)[1] if l.startswith(b"Subject:")]


def folders_part(T):
    with open(os.path.join(T, "drop", USER), "w") as f:
        for i in (1, 2, 3):
            f.write(f"From x@example.org Mon Dec 21 03:00:00 2026\nSubject: m{i}\n\nbody {i}\n\n")
    p = login()
    resp, lines, _ = p._longcmd("XKESKEL FLIST")
    check(resp == b"+OK 1" and lines == [b"IN BOX\t3"], "first FLIST %r %r" % (resp, lines))
    check(err(lambda: p._shortcmd("XKESKEL FMOVE 2 work")) == "+OK msg 2 moved to folder {work}", "fmove")
    check(err(lambda: p._shortcmd("XKESKEL FMOVE 2 work")) == "-ERR invalid message number", "moved twice")
    check(err(lambda: p._shortcmd("XKESKEL FMOVE 1 IN BOX")) == "-ERR that is the current folder", "to itself")
    check(err(lambda: p._shortcmd("XKESKEL FMOVE 1")) == "-ERR invalid folder name", "no folder name")
    check(err(lambda: p._shortcmd("XKESKEL FMOVE 1 " + "x" * 64)) == "-ERR foldername too long truncated max = 63",
          "long folder name")
    check([l.split()[0] for l in p.list()[1]] == [b"1", b"3"], "LIST no longer shows message 2")
    resp, lines, _ = p._longcmd("XKESKEL f_list")
    check(resp == b"+OK 2" and lines == [b"IN BOX\t3", b"work\t1"], "f_list %r %r" % (resp, lines))
    check(err(lambda: p._shortcmd("XKESKEL FDELE IN BOX")) == "-ERR can't delete current folder", "fdele inbox")
    check(err(lambda: p._shortcmd("XKESKEL FSET work")) == "+OK current folder is {work}", "fset")
    check(p.stat()[0] == 1 and body(p, 1) == ["Subject: m2"], "message 2 is message 1 of work")
    check(err(lambda: p._shortcmd("XKESKEL FDELE work")) == "-ERR can't delete current folder", "fdele current")
    check(err(lambda: p._shortcmd("XKESKEL FDELE IN BOX")) == "-ERR invalid folder name {IN BOX}",
          "IN BOX is never deleted")
    check(err(lambda: p._shortcmd("XKESKEL FSET IN BOX")) == "+OK current folder is {IN BOX}", "back to the inbox")
    check(p.stat()[0] == 2, "the inbox committed without message 2")
    check(err(lambda: p._shortcmd("XKESKEL FDELE work")) == "-ERR Cannot delete {work} it contains 1 msgs",
          "a folder with mail")
    check(err(lambda: p._shortcmd("XKESKEL FDELE empty")) == "+OK folder {empty} deleted",
          "naming a folder creates it, so an unknown empty one is deleted")
    check(err(lambda: p._shortcmd("XKESKEL FOO")) == "-ERR invalid XKESKEL command = FOO", "unknown subcommand")
    p.quit()
    p = login()
    check([body(p, i)[0] for i in (1, 2)] == ["Subject: m1", "Subject: m3"], "after QUIT the inbox holds m1, m3")
    resp, lines, _ = p._longcmd("XKESKEL FLIST")
    check(lines == [b"IN BOX\t2", b"work\t1"], "folders after the session %r" % lines)
    p.quit()


def regular_part(T):
    """a shutdown scheduled for one minute of the day fires when the clock gets there"""
    now = time.time()
    target = (int(now) // 60 + 90) * 60  # a minute about an hour and a half ahead
    lt = time.localtime(target)
    write_varnok_conf(keskel_conf(T, f"slave_number 0\nregular {lt.tm_min} {lt.tm_hour} shutdown 1\n"
                                     "regular 5 4\n"))
    clock = FakeClock()
    kes = clock.started(lambda: Server([KESKEL, "-foreground"], os.path.join(T, "regular.out"), port=110, cwd=T,
                                       stdin=subprocess.DEVNULL, fail_tail=None))
    ok = False
    try:
        out = os.path.join(T, "regular.out")
        check(wait_for(lambda: "found illegal regular command 5 4" in read(out), 20),
              "the two-word value is reported")
        check(kes.running(), "keskel runs before the minute")
        clock.set(target + 20 - int(time.time()))
        try:
            kes.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            check(False, "the scheduled shutdown did not fire")
        check(wait_for(lambda: "executing regular pondet command {shutdown 1}" in read(out), 10),
              "the command ran from the schedule")
        ok = True
    finally:
        kes.cleanup(not ok)
        clock.close()


def main():
    if not os.path.exists(KESKEL):
        print("keskel not built; nothing to do")
        return 0
    T = make_tree("keskel-folders-", ("work", "log", "drop", "bin", "mirrek", "stats", "home"))
    add_user(USER, PASSWORD, os.path.join(T, "home"), "dorasalt")
    write_varnok_conf(keskel_conf(T, "slave_number 0\n"))
    kes = Server([KESKEL, "-foreground"], os.path.join(T, "keskel.out"), port=110, cwd=T,
                 stdin=subprocess.DEVNULL, fail_tail=None)
    ok = False
    try:
        folders_part(T)
        ok = True
    finally:
        kes.stop_by_file(os.path.join(T, "mirrek", "keskel.exit"), msg="keskel did not stop")
        kes.cleanup(not ok)
    regular_part(T)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
