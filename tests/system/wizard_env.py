"""Helpers of the setup wizard's system tests (imported, never run by ctest itself).

  enter_namespace   re-run the test in a pid and mount namespace of its own, so
                    that whatever the wizard starts ends with the test
  private_system    tmpfs on /tmp and /run, overlays on /usr and /var: every
                    fixed path the wizard writes becomes private (false when
                    the system refuses; the test is then skipped)
  system_files      the host files the wizard edits, as a BSD-style host has them
  distribution      a distribution directory of links to the build's dist/
  Wizard            one run of vksetup answered from a table of prompt texts
  greets            whether the installed SMTP (25) or POP3 (110) server answers
  mode_owner, same_bytes, stored_password_file, reap
"""
import os
import poplib
import smtplib
import subprocess
import stat
import sys
import time

from harness import IN_SANDBOX, check, fail, port_open, program, read, real_root, wait_for, write_file

DIST_BUILT = program("dist")
HOST = "mail.test.example"


def enter_namespace(script):
    if not IN_SANDBOX:
        fail("must run inside tests/sandbox")
    if os.getpid() != 1:
        os.execvp("unshare", ["unshare", "--pid", "--fork", "--mount-proc", "--mount",
                              sys.executable, os.path.abspath(script)])
    if not os.path.isdir(DIST_BUILT):
        fail(f"no distribution directory {DIST_BUILT} (cmake --build BUILD --target dist)")


def sh(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True)


def hold_tree():
    """hold_tree - a checkout under /tmp would vanish under the private /tmp:
    its top directory there is bound onto an empty system directory first
    (in this mount namespace only), to be bound back after; (held, top),
    (None, None) when the checkout is elsewhere, False when no directory
    takes it"""
    real = os.path.realpath(DIST_BUILT)
    if not real.startswith("/tmp/"):
        return None, None
    top = "/tmp/" + real.split("/")[2]
    for target in ("/mnt", "/srv", "/media", "/opt"):
        if os.path.isdir(target) and sh("mount", "--bind", top, target).returncode == 0:
            return target, top
    return False


def private_system():
    """private_system - tmpfs on /tmp and /run, overlays on /usr and /var; false if refused"""
    held = hold_tree()
    if not held:
        return False
    if sh("mount", "-t", "tmpfs", "-o", "size=3g", "vksetup-tmp", "/tmp").returncode:
        return False
    if held[0]:
        os.makedirs(held[1])
        if sh("mount", "--bind", held[0], held[1]).returncode:
            return False
    for d in ("usr", "var"):
        up, wk = f"/tmp/ov/{d}.u", f"/tmp/ov/{d}.w"
        os.makedirs(up)
        os.makedirs(wk)
        r = sh("mount", "-t", "overlay", "overlay", "-o", f"lowerdir=/{d},upperdir={up},workdir={wk}", f"/{d}")
        if r.returncode:
            print(r.stderr.strip())
            return False
    if sh("mount", "-t", "tmpfs", "vksetup-run", "/run").returncode:
        return False
    # Proof that the directories the wizard writes take writes, and that
    # they land in the overlay, not on the host.  (In a user namespace the
    # host's directories below the overlay stay unwritable: real root only.)
    for d, upper in (("/usr/bin", "/tmp/ov/usr.u/bin"), ("/usr/sbin", "/tmp/ov/usr.u/sbin"), ("/var", "/tmp/ov/var.u")):
        try:
            write_file(f"{d}/.vksetup-private", "x")
        except OSError as e:
            print(f"{d}: {e}")
            return False
        if not os.path.exists(f"{upper}/.vksetup-private"):
            return False
    return True


def system_files(drop, init_dir=True):
    """the host files the wizard edits, as a BSD-style host has them; drop is
    made as the drop directory; without init_dir there is no init-script
    directory (the wizard then offers rc.local lines)"""
    write_file("/etc/hosts", f"127.0.0.1\tlocalhost\n127.0.1.1\t{HOST} mail\n")
    if not real_root():
        # A user namespace maps uid 0 only: the mail account becomes root's ids.
        for f, pat in (("/etc/passwd", "mail:x:"), ("/etc/group", "mail:x:")):
            lines = read(f).splitlines(True)
            out = []
            for l in lines:
                if l.startswith(pat):
                    parts = l.split(":")
                    parts[2] = "0"
                    if f == "/etc/passwd":
                        parts[3] = "0"
                    l = ":".join(parts)
                out.append(l)
            write_file(f, "".join(out))
    for lvl in "012356":
        os.makedirs(f"/etc/rc.d/rc{lvl}.d", exist_ok=True)
    if init_dir:
        os.makedirs("/etc/rc.d/init.d", exist_ok=True)
    write_file("/etc/rc.d/rc.local", "#!/bin/sh\ntouch /var/lock/subsys/local\n")
    os.chmod("/etc/rc.d/rc.local", 0o755)
    if init_dir:
        write_file("/etc/rc.d/init.d/drommel.init", "#!/bin/sh\n")
    write_file("/etc/inetd.conf", "pop3\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\tipop3d\n"
                                  "ftp\tstream\ttcp\tnowait\troot\t/usr/sbin/tcpd\tftpd\n")
    os.chmod("/etc/inetd.conf", 0o640)
    write_file("/usr/sbin/drommel", "#!/bin/sh\necho the old submission command\n")
    os.chmod("/usr/sbin/drommel", 0o755)
    for f in ("/etc/varnok.conf", "/etc/mail_server.id", "/etc/keskel.conf", "/etc/brusk.conf"):
        if os.path.exists(f):
            os.unlink(f)
    os.makedirs(drop)


def distribution(d="/tmp/dist", names=None):
    """a distribution directory d of links to the built programs, templates
    and scripts (only those in names when given; more can be added later)"""
    os.makedirs(d, exist_ok=True)
    for name in names or os.listdir(DIST_BUILT):
        if name == "vksetup.log" or name.endswith(".sh") and name != "fixinetd.sh":
            continue
        if not os.path.lexists(os.path.join(d, name)):
            os.symlink(os.path.join(DIST_BUILT, name), os.path.join(d, name))
    return d


class Wizard:
    """Wizard - one run of vksetup, answered from a table of prompt texts"""

    def __init__(self, dist, name, answers):
        self.out = f"/tmp/{name}.out"
        self.answers = [(k, list(v) if isinstance(v, list) else [v]) for k, v in answers]
        self.asked = []
        with open(self.out, "wb") as f:
            self.proc = subprocess.Popen([os.path.join(dist, "vksetup")], cwd=dist, stdin=subprocess.PIPE,
                                         stdout=f, stderr=subprocess.STDOUT)

    def answer(self, prompt):
        for key, vals in self.answers:
            if key in prompt:
                return vals.pop(0) if len(vals) > 1 else vals[0]
        return None

    def run(self, timeout=120):
        pos, end = 0, time.time() + timeout
        while time.time() < end and self.proc.poll() is None:
            text = read(self.out)
            new = text[pos:]
            reply = None
            if new.endswith("] ? "):
                prompt = new[new.rfind("\n") + 1:]
                reply = self.answer(prompt)
                if reply is None:
                    self.proc.kill()
                    fail(f"unexpected prompt {prompt!r}; output:\n{text[-3000:]}")
                self.asked.append(prompt)
            elif "Press enter (cr) to finish." in new:
                reply = ""
            if reply is None:
                time.sleep(0.05)
                continue
            self.proc.stdin.write((reply + "\n").encode())
            self.proc.stdin.flush()
            pos = len(text)
        if self.proc.poll() is None:
            self.proc.kill()
            fail(f"the wizard did not finish; output:\n{read(self.out)[-3000:]}")
        self.text = read(self.out)
        check(self.proc.returncode == 0, f"wizard exit status {self.proc.returncode}:\n{self.text[-3000:]}")
        return self.text


def greets(port, what="", timeout=30):
    """greets - the server on port (25 or 110 on 127.0.0.1) listens within
    timeout seconds and greets"""
    if not wait_for(lambda: port_open(port), timeout, 0.2):
        return False
    try:
        if port == 110:
            return b"+OK" in poplib.POP3("127.0.0.1", 110, timeout=10).getwelcome()
        with smtplib.SMTP("127.0.0.1", 25, timeout=10) as s:
            return s.noop()[0] == 250
    except OSError as e:
        print(what, e)
        return False


def mode_owner(path):
    s = os.lstat(path)
    return stat.S_IMODE(s.st_mode), s.st_uid, s.st_gid


def same_bytes(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()


def stored_password_file(password):
    """the vexpass.dat text the password store writes for password on this host"""
    d = "/tmp/passcheck"
    os.makedirs(d, exist_ok=True)
    subprocess.run([program("tests", "manager_pass"), "save", d, password], check=True)
    return read(os.path.join(d, "vexpass.dat"))


def reap():
    """collect the servers that ended (they were orphaned to this process)"""
    try:
        while os.waitpid(-1, os.WNOHANG)[0]:
            pass
    except ChildProcessError:
        pass


