"""The list server's mail road from outside, against an aiosmtpd sink.

brusk takes the list drops that are there when it starts (two posts, a post
from a stranger, a post to a moderated list, a bounce) while the sink is not
yet listening: it keeps answering its admin port and sends once the sink is
up.  Each member gets the post in a transaction of its own (X-listMember,
X-Mailing-List, the prefixed subject, MAIL FROM the -bounce address); the
posts are archived and counted in info.dat; a recipient the sink refuses
with 550 and the member a bounce names are removed into removed.log; the
stranger is refused with the reason; the moderated post goes to the
moderator.  Then the clock (libfaketime) moves on a day: the digest member
gets a multipart/digest of both posts, the moderator the removal report.

Runs inside tests/sandbox; every process started here is stopped here.
"""
import email
import email.policy
import json
import os
import re
import socket
import subprocess
import sys

from harness import (FAKETIME_LIB, FakeClock, Server, check, fail, make_tree, program, read, tail, wait_for,
                     wait_port, write_file, write_varnok_conf)

BRUSK = program("brusk", "brusk")
SYSPY = "/usr/bin/python3"
SINK_PORT = 2525
DOMAIN = "lists.example"

SINK = r'''
import json, sys, threading
from aiosmtpd.controller import Controller
log_path, port = sys.argv[1], int(sys.argv[2])
refuse = set(sys.argv[3].split(",")) if len(sys.argv) > 3 else set()
lock = threading.Lock()
def note(rec):
    with lock, open(log_path, "a") as f:
        f.write(json.dumps(rec) + "\n")
class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in refuse:
            note({"refused": address})
            return "550 5.1.1 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"
    async def handle_DATA(self, server, session, envelope):
        note({"from": envelope.mail_from, "to": envelope.rcpt_tos,
              "data": envelope.content.decode("latin-1")})
        return "250 2.0.0 taken"
c = Controller(Handler(), hostname="127.0.0.1", port=port)
c.start()
print("ready", flush=True)
sys.stdin.read()
c.stop()
'''

LISTS = f"""list juggle
domain {DOMAIN}
subject_prefix [jug]
archive true
bounce_remove true
moderator boss@{DOMAIN}
list modded
domain {DOMAIN}
access_post moderator
moderator mod@{DOMAIN}
password Sesame
"""


def member(addr, flags=0):
    return f"u:{addr}\tf:\tp:\tt:{flags}\n"


def mbox(*messages):
    """mbox - the drop text of messages (each a (sender, text) pair), as local delivery writes it"""
    parts = []
    for sender, text in messages:
        body = "".join(">" + l if l.startswith("From ") else l for l in text.splitlines(True))
        parts.append(f"From {sender} Sat Dec 26 10:00:00 2026\n" + body)
    return "\n".join(parts)


def post(sender, subject, body, extra=""):
    return (sender, f"Return-Path: <{sender}>\nReceived: from client by mail\nFrom: {sender}\n"
                    f"To: juggle@{DOMAIN}\nSubject: {subject}\nMessage-ID: <{subject.replace(' ', '.')}@x>\n{extra}"
                    f"\n{body}")


class Sink:
    def __init__(self, T, refuse=()):
        self.log = os.path.join(T, "sink.jsonl")
        script = os.path.join(T, "sink.py")
        write_file(script, SINK)
        self.out = open(os.path.join(T, "sink.out"), "w")
        self.proc = subprocess.Popen([SYSPY, script, self.log, str(SINK_PORT), ",".join(refuse)],
                                     stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT)
        wait_port(SINK_PORT, self.proc, "aiosmtpd sink", 20)

    def records(self):
        return [json.loads(l) for l in read(self.log).splitlines() if l.strip()]

    def mails(self, to=None):
        """mails - the mails taken, to one address or all, their line ends made LF"""
        got = [r for r in self.records() if "data" in r and (to is None or to in r["to"])]
        for r in got:
            r["data"] = r["data"].replace("\r\n", "\n")
        return got

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def admin_greeting():
    with socket.create_connection(("127.0.0.1", 7111), timeout=10) as s:
        return s.recv(100).decode()


def run(T, clock):
    lists = os.path.join(T, "lists")
    drops = os.path.join(T, "drops")
    write_varnok_conf(f"brusk_path {lists}/\nlog_path {T}/log\nmirrek_path {T}/mirrek\nwork_path {T}/work\n"
                      f"host_domain {DOMAIN}\ndrop_path {drops}/\n"
                      f"brusk_smtp_host 127.0.0.1:{SINK_PORT}\nbrusk_loglvl debug\n")
    write_file(os.path.join(lists, "lists.dat"), LISTS)
    os.makedirs(os.path.join(lists, "juggle"))
    os.makedirs(os.path.join(lists, "modded"))
    ann, bob, cy, dora, gone = (f"{n}@{DOMAIN}" for n in ("ann", "bob", "cy", "dora", "gone"))
    write_file(os.path.join(lists, "juggle", "users.lst"),
               member(ann) + member(bob) + member(cy) + member(dora, 1) + member(gone))
    # the test option hands one bounce straight to the intake of list juggle
    bounce = os.path.join(T, "bounce.txt")
    write_file(bounce, f"Return-Path: <>\nFrom: MAILER-DAEMON@{DOMAIN}\n\n550 <{gone}> no such user\n")
    r = subprocess.run([BRUSK, "-testbounce", bounce], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0 and not os.path.exists(bounce), "-testbounce: " + r.stdout[-1000:])
    check(gone not in read(os.path.join(lists, "juggle", "users.lst")), "-testbounce removed nobody")
    write_file(os.path.join(lists, "modded", "users.lst"), member(ann))
    long_line = "L" * 300
    write_file(os.path.join(drops, DOMAIN + "juggle"),
               mbox(post(ann, "first post", f"hello all\n.\nFrom the start\n{long_line}\n"),
                    post(bob, "[jug] second post", "more\n", "Reply-To: bob.home@example.org\n"),
                    post("stranger@example.org", "let me in", "spam\n"),
                    post(ann, "too big", ("x" * 499 + "\n") * 100),
                    post("newbie@example.org", "join", "subscribe\nplease add me\n")))
    write_file(os.path.join(drops, DOMAIN + "modded"), mbox(post(ann, "moderate me", "please\n")))
    write_file(os.path.join(drops, DOMAIN + "juggle-bounce"),
               mbox((f"MAILER-DAEMON@{DOMAIN}", f"Return-Path: <>\nFrom: MAILER-DAEMON@{DOMAIN}\n"
                                                f"Subject: failure\n\nSorry.\n550 <{bob}>... User unknown\n")))

    log = os.path.join(T, "log", "brusk.log")
    srv = clock.started(lambda: Server([BRUSK, "-nodetach"], os.path.join(T, "brusk.out"), port=7111,
                                       what="brusk", timeout=30))
    sink = None
    try:
        check(wait_for(lambda: "Could not connect to SMTP server 127.0.0.1:2525" in read(log), 30),
              "no connection attempt: " + tail(log, 3000))
        check(admin_greeting().startswith("hash "), "admin port silent while the SMTP server is away")
        sink = Sink(T, refuse=[cy])
        # the bounce drop comes after the post drop
        jug = os.path.join(lists, "juggle")
        check(wait_for(lambda: bob not in read(os.path.join(jug, "users.lst")) and
                       not os.path.exists(os.path.join(drops, DOMAIN + "juggle-bounce.old")), 60),
              "mails: " + json.dumps(sink.records())[:3000])
        first = [m for m in sink.mails() if "Subject: [jug] first post" in m["data"]]
        check(sorted(m["to"][0] for m in first) == [ann, bob], f"first post went to {[m['to'] for m in first]}")
        for m in first:
            check(len(m["to"]) == 1, "one recipient per transaction")
            check(m["from"] == f"juggle-bounce@{DOMAIN}", f"MAIL FROM {m['from']}")
            d = m["data"]
            check(f"X-listMember: {m['to'][0]} [juggle-request]" in d, "no X-listMember line: " + d[:800])
            check(f"X-Mailing-List: juggle@{DOMAIN}" in d, "no X-Mailing-List")
            check(f"Reply-To: juggle@{DOMAIN}" in d, "no list Reply-To")
            check("X-Return-Path: <ann@" in d and "X-Received: from client" in d, "trace lines kept as they were")
            check(f"\n.\nFrom the start\n{long_line}\n" in d, "body changed: " + d)
        check(f"{{\"refused\": \"{cy}\"}}" in read(sink.log), "cy was not tried")
        second = [m for m in sink.mails() if "second post" in m["data"]]
        check(len(second) == 2 and all("Subject: [jug] second post\n" in m["data"] for m in second),
              "second post prefixed twice or lost")
        check(all("X-Reply-To: bob.home@example.org" in m["data"] for m in second), "sender's Reply-To kept")

        refused = sink.mails("stranger@example.org")
        check(len(refused) == 1, f"stranger got {len(refused)} replies")
        r = refused[0]["data"]
        check(refused[0]["from"] in ("", "<>"), f"refusal sent from {refused[0]['from']!r}")
        check("Sorry, you are not authorized to post messages to this list" in r and
              "Reason (stranger@example.org is not a member of the list) " in r, "refusal: " + r)
        check(not any("let me in" in m["data"] for m in sink.mails(ann)), "the stranger's post went out")

        mod = sink.mails(f"mod@{DOMAIN}")
        check(len(mod) == 1, f"moderator got {len(mod)} mails")
        fwd = email.message_from_string(mod[0]["data"], policy=email.policy.default)
        check(fwd["Subject"] == "Post requiring approval", "forward subject")
        parts = list(fwd.iter_parts())
        check(len(parts) == 2 and parts[1].get_content_type() == "message/rfc822", "forward layout")
        inner = parts[1].get_content()
        check(inner["X-BRUSK-Approved"] == "Sesame" and inner["Subject"] == "moderate me", "forwarded post")
        told = sink.mails(ann)
        check(any("Your POST has been forwarded to the moderator." in m["data"] for m in told), "ann not told")
        check(not any("please" in m["data"] for m in told), "the moderated post was posted")

        big = [m for m in sink.mails(ann) if "Your post bounced as it was too large" in m["data"]]
        check(len(big) == 1 and re.search(r"too large 5\d{4}>40000", big[0]["data"]), "no size refusal")
        check(not any("x" * 499 in m["data"] for m in sink.mails()), "the large post went out")
        check("newbie@example.org" in read(os.path.join(jug, "users.lst")), "a subscribe post did not subscribe")
        check(not any("please add me" in m["data"] for m in sink.mails()), "a subscribe post was posted")

        check(read(os.path.join(jug, "archive", "1.msg")).count("Subject: [jug] first post\n") == 1, "archive 1")
        check("Subject: [jug] second post\n" in read(os.path.join(jug, "archive", "2.msg")), "archive 2")
        check(not os.path.exists(os.path.join(jug, "archive", "3.msg")), "the refused post was archived")
        check("upto 2\n" in read(os.path.join(jug, "info.dat")), "info.dat: " + read(os.path.join(jug, "info.dat")))
        removed = read(os.path.join(jug, "removed.log"))
        check(f"\n{cy}\n" in "\n" + removed and f"\n{bob}\n" in "\n" + removed, "removed.log: " + removed)
        users = read(os.path.join(jug, "users.lst"))
        check(ann in users and dora in users and cy not in users and bob not in users, "users.lst: " + users)
        check(removed.startswith(f"# 550 <{gone}> no such user\n{gone}\n"), "removed.log: " + removed)
        for d in ("juggle", "juggle-bounce"):
            check(not os.path.exists(os.path.join(drops, DOMAIN + d)), d + " drop left")
            check(not os.path.exists(os.path.join(drops, DOMAIN + d + ".old")), d + ".old left")

        # a day later: the digest and the removal report
        before = len(sink.mails())
        clock.set(86400)
        check(wait_for(lambda: sink.mails(dora) and sink.mails(f"boss@{DOMAIN}"), 60),
              "no daily work: " + tail(log, 3000))
        dig = sink.mails(dora)
        check(len(dig) == 1, f"dora got {len(dig)} mails")
        m = email.message_from_string(dig[0]["data"], policy=email.policy.default)
        check(m.get_content_type() == "multipart/digest", "digest type " + m.get_content_type())
        check(m["Subject"] == f"Digest from  juggle@{DOMAIN}", f"digest subject {m['Subject']!r}")
        parts = list(m.iter_parts())
        check([p.get_content()["Subject"] for p in parts] == ["[jug] first post", "[jug] second post"],
              "digest parts " + str([str(p)[:200] for p in parts]))
        check(("L" * 200 + "\n") in parts[0].get_content().get_content() and ("L" * 201) not in dig[0]["data"],
              "digest line not cut at 200")
        report = sink.mails(f"boss@{DOMAIN}")[0]["data"]
        check(f"Subject: BRUSK: Users auto removed from juggle@{DOMAIN}" in report and cy in report, report)
        check(not os.path.exists(os.path.join(jug, "removed.log")) and
              read(os.path.join(jug, "removed.log2")) == removed, "removed.log not rotated")
        check(not os.path.exists(os.path.join(jug, "digest.in")), "digest.in kept after the digest")
        check(len(sink.mails()) == before + 2, "more than the digest and the report went out")

        srv.stop_by_file(os.path.join(T, "mirrek", "brusk.exit"), 40, "brusk did not stop")
    except SystemExit:
        print(tail(log, 5000))
        raise
    finally:
        srv.cleanup(srv.running())
        if sink:
            sink.stop()


def main():
    if not os.path.exists(BRUSK):
        print("brusk not built; nothing to do")
        return 0
    if not (os.path.exists(SYSPY) and subprocess.run([SYSPY, "-c", "import aiosmtpd"]).returncode == 0):
        print("needs python3-aiosmtpd; skipped")
        return 0
    if not os.path.exists(FAKETIME_LIB):
        print("needs libfaketime; skipped")
        return 0
    T = make_tree("brusk-lists-", ("lists", "log", "mirrek", "work", "drops"))
    clock = FakeClock()
    try:
        run(T, clock)
    finally:
        clock.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
