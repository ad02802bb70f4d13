"""The list server's outgoing mail, seen by a Python aiosmtpd sink on port
2525 of the sandbox (brusk_smtp_host "127.0.0.1:2525"):

- with the sink stopped, brusk keeps answering its admin port while it waits
  to send, and the mail goes once the sink is back;
- a post to four members is one connection with one transaction per member,
  RSET between them and one QUIT; each copy has its own X-listMember line,
  the footer with the member's address, and the text's lines that begin with
  "." arrive whole; a recipient refused with 550 is removed from the list
  (bounce_remove) and named in removed.log, one refused with 450 is kept;
- a request mail subscribes its sender (join.tpl and the command log) and
  fetches a GIF that Python's email package decodes to the same bytes.

Runs inside tests/sandbox against the real brusk; the sink and brusk are
stopped here, also on failure.
"""
import base64
import email
import json
import os
import socket
import subprocess
import sys
import time

from harness import Server, check, fail, make_tree, program, read, wait_for, write_file, write_varnok_conf

BRUSK = program("brusk", "brusk")
SYSPY = "/usr/bin/python3"
PORT = 7111
SINK_PORT = 2525

SINK = r'''
import json, sys
from aiosmtpd.controller import Controller
log_path = sys.argv[1]
def note(session, **kw):
    kw["peer"] = session.peer[1]
    with open(log_path, "a") as f:
        f.write(json.dumps(kw) + "\n")
class Handler:
    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        note(session, ev="HELO")
        return "250 sink"
    async def handle_MAIL(self, server, session, envelope, address, options):
        envelope.mail_from = address
        note(session, ev="MAIL", addr=address)
        return "250 OK"
    async def handle_RCPT(self, server, session, envelope, address, options):
        note(session, ev="RCPT", addr=address)
        if address.startswith("gone@"):
            return "550 5.1.1 no such user"
        if address.startswith("busy@"):
            return "450 4.2.1 try later"
        envelope.rcpt_tos.append(address)
        return "250 OK"
    async def handle_RSET(self, server, session, envelope):
        note(session, ev="RSET")
        return "250 OK"
    async def handle_QUIT(self, server, session, envelope):
        note(session, ev="QUIT")
        return "221 bye"
    async def handle_DATA(self, server, session, envelope):
        note(session, ev="DATA", sender=envelope.mail_from, to=envelope.rcpt_tos,
             data=envelope.content.decode("latin-1"))
        return "250 2.0.0 taken"
c = Controller(Handler(), hostname="127.0.0.1", port=int(sys.argv[2]))
c.start()
print("ready", flush=True)
sys.stdin.read()
c.stop()
'''


class Sink:
    def __init__(self, T, name):
        self.log = os.path.join(T, name + ".jsonl")
        self.proc = subprocess.Popen([SYSPY, "-c", SINK, self.log, str(SINK_PORT)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        check(self.proc.stdout.readline().strip() == "ready", "sink did not start")

    def events(self):
        return [json.loads(l) for l in read(self.log).splitlines() if l.strip()]

    def mails(self):
        out = [e for e in self.events() if e["ev"] == "DATA"]
        for e in out:
            e["data"] = e["data"].replace("\r\n", "\n")
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def mbox(sender, to, subject, body):
    return (f"From {sender} Sat Dec 26 10:00:00 2026\nReturn-Path: <{sender}>\nFrom: {sender}\nTo: {to}\n"
            f"Subject: {subject}\n\n{body}\n")


def put_drop(path, text):
    """put_drop - the drop appears whole, as the SMTP server's delivery makes it"""
    write_file(path + ".new", text)
    os.rename(path + ".new", path)


def drop_path(T, name):
    """drop_path - where brusk looks for the drop of name (from its debug log)"""
    log = os.path.join(T, "log", "brusk.log")
    key = "Looking for drop file ("
    def find():
        for line in read(log).splitlines():
            if key in line:
                path = line.split(key, 1)[1].split(")", 1)[0]
                if os.path.basename(path) == name:
                    return path
        return None
    check(wait_for(lambda: find() is not None, 30), f"brusk never looked for the drop {name}")
    return find()


def admin_greets():
    """admin_greets - the admin port answers a new connection with its challenge"""
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        return s.recv(100).startswith(b"hash ")


def run_waiting_then_sending(T, srv):
    request = drop_path(T, "juggle-request")
    put_drop(request, mbox("carol@example.org", "juggle-request@example.com", "commands",
                             "subscribe\nget x.gif\n"))
    log = os.path.join(T, "log", "brusk.log")
    check(wait_for(lambda: "Could not connect to SMTP server 127.0.0.1:2525" in read(log), 30),
          "no line about the unreachable SMTP server")
    for _ in range(3):
        check(admin_greets(), "admin port silent while the SMTP server is away")
        time.sleep(0.5)
    sink = Sink(T, "first")
    try:
        check(wait_for(lambda: len(sink.mails()) >= 3, 30), f"mails after the sink came back: {sink.mails()!r}")
        mails = sink.mails()
        to_carol = [m for m in mails if m["to"] == ["carol@example.org"]]
        check(len(to_carol) == 3, f"mails to carol: {[m['to'] for m in mails]!r}")
        join, gif, log_mail = (email.message_from_string(m["data"]) for m in to_carol)
        check(join["Subject"] == "Welcome to juggle", f"join.tpl subject {join['Subject']!r}")
        check(to_carol[0]["sender"] in ("", "<>"), f"join.tpl sender {to_carol[0]['sender']!r}")
        check(gif.get_content_type() == "multipart/mixed", "file mail not multipart")
        parts = [p for p in gif.walk() if p.get_content_type() == "image/gif"]
        check(len(parts) == 1, "no image/GIF part")
        check(parts[0].get_payload(decode=True) == GIF, "the GIF does not decode to its bytes")
        check(to_carol[1]["sender"] == "juggle-bounce@example.com", "file mail sender")
        check(log_mail["Subject"] == "BRUSK: Command processing log", "log subject")
        body = log_mail.get_payload()
        check("User (carol@example.org) successfully joined to list (juggle)" in body, "join reply: " + body)
        check("Sending file (x.gif) from list (juggle) " in body, "get reply: " + body)
        check("u:carol@example.org\t" in read(os.path.join(T, "lists", "juggle", "users.lst")), "carol not a member")
    finally:
        sink.stop()
    return sink


def run_post(T):
    sink = Sink(T, "post")
    try:
        write_file(os.path.join(T, "lists", "juggle", "users.lst"),
                   "u:ann@example.org\tf:Ann\tp:\tt:0\nu:gone@example.net\tf:\tp:\tt:0\n"
                   "u:busy@example.net\tf:\tp:\tt:0\nu:dan@example.org\tf:\tp:\tt:0\n")
        body = "first line\n.\n.hidden dot\n..two dots\nlast line"
        post = drop_path(T, "juggle")
        put_drop(post, mbox("ann@example.org", "juggle@example.com", "hello all", body))
        check(wait_for(lambda: any(e["ev"] == "QUIT" for e in sink.events()), 40), "post never finished")
        evs = sink.events()
        peers = {e["peer"] for e in evs}
        check(len(peers) == 1, f"the post used {len(peers)} connections")
        seq = [e["ev"] for e in evs]
        want = (["HELO"] + ["MAIL", "RCPT", "DATA", "RSET"] + ["MAIL", "RCPT", "RSET"] * 2
                + ["MAIL", "RCPT", "DATA", "QUIT"])
        check(seq == want, f"dialogue {seq}")
        check(all(e["addr"] == "juggle-bounce@example.com" for e in evs if e["ev"] == "MAIL"), "MAIL FROM")
        mails = sink.mails()
        check(sorted(m["to"][0] for m in mails) == ["ann@example.org", "dan@example.org"], "recipients")
        for m in mails:
            rcpt = m["to"][0]
            msg = email.message_from_string(m["data"])
            check(msg["X-listMember"] == f"{rcpt} [juggle-request]", f"X-listMember {msg['X-listMember']!r}")
            check(msg["X-Mailing-List"] == "juggle@example.com", "X-Mailing-List")
            text = msg.get_payload()
            check(text.startswith(body + "\n"), f"text {text!r}")
            check(f"-- sent to {rcpt} by juggle\n" in text, f"footer {text!r}")
        users = read(os.path.join(T, "lists", "juggle", "users.lst"))
        check(wait_for(lambda: "gone@" not in read(os.path.join(T, "lists", "juggle", "users.lst")), 10),
              "the 550 member stayed: " + users)
        users = read(os.path.join(T, "lists", "juggle", "users.lst"))
        check("busy@example.net" in users and "ann@example.org" in users, "members lost: " + users)
        removed_log = os.path.join(T, "lists", "juggle", "removed.log")
        check(wait_for(lambda: "\ngone@example.net\n" in read(removed_log), 10), "removed.log: " + read(removed_log))
    finally:
        sink.stop()


def run_stop_while_waiting(T, srv):
    """brusk.exit ends the wait for an unreachable SMTP server"""
    log = os.path.join(T, "log", "brusk.log")
    put_drop(drop_path(T, "juggle-request"), mbox("eve@example.org", "juggle-request@example.com", "c", "lists\n"))
    check(wait_for(lambda: read(log).count("Could not connect to SMTP server") >= 2, 30), "no second wait")
    code = srv.stop_by_file(os.path.join(T, "mirrek", "brusk.exit"), timeout=20, msg="brusk kept waiting")
    check(code == 0, f"brusk status {code}")
    check("Stopped waiting for SMTP server 127.0.0.1:2525, the server is shutting down" in read(log), "no stop line")


GIF = b"GIF89a" + bytes(range(256)) * 3


def main():
    if not os.path.exists(BRUSK):
        print("brusk not built; nothing to do")
        return 0
    if subprocess.run([SYSPY, "-c", "import aiosmtpd"], capture_output=True).returncode != 0:
        print("python3-aiosmtpd missing; nothing to do")
        return 0
    T = make_tree("brusk-mail-", ("lists", "log", "mirrek", "work", "drop"))
    write_varnok_conf(f"brusk_path {T}/lists/\nlog_path {T}/log\nmirrek_path {T}/mirrek\nwork_path {T}/work\n"
                      f"drop_path {T}/drop\nhost_domain example.com\nbrusk_smtp_host 127.0.0.1:{SINK_PORT}\n"
                      "brusk_loglvl debug\nbrusk_rotate 50000000\n")
    write_file(os.path.join(T, "lists", "lists.dat"),
               f"list juggle\nbounce_remove true\nfooter {T}/lists/footer.txt\n")
    write_file(os.path.join(T, "lists", "footer.txt"), "-- sent to ||list_member|| by ||list_name||\n")
    write_file(os.path.join(T, "lists", "join.tpl"), "-Subject: Welcome to %%list-name%%\n\nHello %%h_user%%\n")
    os.makedirs(os.path.join(T, "lists", "juggle", "files"))
    with open(os.path.join(T, "lists", "juggle", "files", "x.gif"), "wb") as f:
        f.write(GIF)
    srv = Server([BRUSK, "-nodetach"], os.path.join(T, "brusk.out"), port=PORT, what="brusk", timeout=30)
    try:
        run_waiting_then_sending(T, srv)
        run_post(T)
        run_stop_while_waiting(T, srv)
    except BaseException:
        print(read(os.path.join(T, "log", "brusk.log"))[-6000:])
        raise
    finally:
        srv.cleanup(False)
    print("ok")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
