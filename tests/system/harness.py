"""Helpers shared by the system tests (imported, never run by ctest itself).

The tests run inside tests/sandbox: a private /etc, loopback only, servers on
their real ports.  What is here:
  fail, check            end a plain-script test with "FAIL: ..." and status 1
  wait_for               poll a condition until a time limit
  port_open, wait_port   is a port listening; wait for a started server to listen
  read, tail             a file's text ("" when missing), the end of it
  alive, no_core         is a pid running (zombies count as gone); no core dumps
  program                path of a built program under VARNOK_BUILD
  real_root              real root, not a user namespace's (other uids usable)
  make_tree              a temp dir with the named subdirectories
  keskel_conf            the POP3 server's settings with its paths under a temp dir
  add_user               a test user in the sandbox's /etc/passwd and /etc/shadow
  spawn, wait_listen     start a program with its output appended to a file; wait
                         until it listens or exits (for tests that assert
                         their own way, e.g. unittest)
  wait_closed            wait until a stopped server's port is free again
  write_file             a file with given text (exit requests, configurations)
  write_varnok_conf, remove_varnok_conf   the sandbox's /etc/varnok.conf
  Server                 a started server program: wait until it listens, stop it
                         through its exit file or a signal, kill it on failure,
                         show its output when the test failed
Time limits and stop orders differ between tests; they are parameters here.
"""
import os
import resource
import signal
import socket
import subprocess
import tempfile
import time

BUILD = os.environ.get("VARNOK_BUILD", "")
IN_SANDBOX = os.uname().nodename == os.environ.get("SANDBOX_HOSTNAME", "mail.test.example")


def program(*parts):
    """program - path of a built program, e.g. program("keskel", "keskel")"""
    return os.path.join(BUILD, *parts)


def real_root():
    """real_root - the suite runs as real root (not a user namespace's mapped root)"""
    try:
        with open("/proc/self/uid_map") as f:
            return f.read().split()[:3] == ["0", "0", "4294967295"]
    except OSError:
        return False


def fail(msg):
    print("FAIL:", msg)
    raise SystemExit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def wait_for(pred, timeout, step=0.05):
    """wait_for - true as soon as pred() is; after timeout, pred()'s last answer"""
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def port_open(port=25, addr="127.0.0.1", timeout=0.5):
    try:
        with socket.create_connection((addr, port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_port(port, proc=None, what="server", timeout=20, addr="127.0.0.1", step=0.1):
    """wait_port - wait until port listens; fail() if proc exits first or time runs out"""
    end = time.time() + timeout
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            fail(f"{what} exited early with {proc.returncode}")
        if port_open(port, addr, timeout=1):
            return
        time.sleep(step)
    fail(f"{what} did not listen")


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def tail(path, n):
    return read(path)[-n:]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def children(pid):
    """children - (pid, state) of the processes whose parent is pid"""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                rest = f.read().rsplit(") ", 1)[1].split()
        except OSError:
            continue
        if int(rest[1]) == pid:
            out.append((int(d), rest[0]))
    return out


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def make_tree(prefix, dirs):
    """make_tree - a new temp dir holding the subdirectories dirs; returns its path"""
    top = tempfile.mkdtemp(prefix=prefix)
    for d in dirs:
        os.makedirs(os.path.join(top, d))
    return top


def keskel_conf(top, extra="", stats=True):
    """keskel_conf - keskel's common settings, paths under top, then extra"""
    return (f"manager_password testmanager\n"
            f"work_path {top}/work\n"
            f"log_path {top}/log\n"
            f"drop_path {top}/drop\n"
            f"bin_path {top}/bin\n"
            f"mirrek_path {top}/mirrek\n"
            + (f"stats_path {top}/stats\n" if stats else "")
            + "keskel_host mail.test.example\n"
            "host_domain mail.test.example\n"
            "bind_in 127.0.0.1\n"
            "log_level debug\n" + extra)


def add_user(name, password, home, salt, gecos="Test user", uid=None, gid=None, shell="/bin/sh"):
    """add_user - append name to /etc/passwd, replace its /etc/shadow line (SHA-512 hash)"""
    h = subprocess.run(["openssl", "passwd", "-6", "-salt", salt, password],
                       capture_output=True, text=True, check=True).stdout.strip()
    uid = os.getuid() if uid is None else uid
    gid = os.getgid() if gid is None else gid
    with open("/etc/passwd", "a") as f:
        f.write(f"{name}:x:{uid}:{gid}:{gecos}:{home}:{shell}\n")
    lines = []
    if os.path.exists("/etc/shadow"):
        with open("/etc/shadow") as f:
            lines = [l for l in f if l.split(":")[0] != name]
    lines.append(f"{name}:{h}:19000:0:99999:7:::\n")
    with open("/etc/shadow", "w") as f:
        f.writelines(lines)


def write_file(path, text=""):
    with open(path, "w") as f:
        f.write(text)


VARNOK_CONF = "/etc/varnok.conf"


def write_varnok_conf(text):
    write_file(VARNOK_CONF, text)


def remove_varnok_conf():
    try:
        os.unlink(VARNOK_CONF)
    except OSError:
        pass


def spawn(argv, out, cwd=None, stdin=subprocess.DEVNULL, preexec_fn=None):
    """spawn - start argv with stdout and stderr appended to the file out"""
    with open(out, "ab") as f:
        return subprocess.Popen(argv, cwd=cwd, stdout=f, stderr=subprocess.STDOUT,
                                stdin=stdin, preexec_fn=preexec_fn)


def wait_listen(proc, port=25, timeout=15, addr="127.0.0.1"):
    """wait_listen - true once port listens or proc has exited (check proc.poll() after)"""
    return wait_for(lambda: port_open(port, addr) or proc.poll() is not None, timeout)


def wait_closed(port=25, timeout=5, addr="127.0.0.1"):
    return wait_for(lambda: not port_open(port, addr), timeout)


class Server:
    """Server - one started server program.

    argv runs with stdout and stderr appended to out (a path); with port set,
    the constructor waits (wait_port) until it listens, and if it does not,
    kills it, prints the last fail_tail characters of its output (None: the
    caller shows it) and fails.  The test stops it
    with request_exit/stop_by_file or signal; cleanup() in a finally kills
    what is still running and, when asked, prints the end of its output.
    """

    def __init__(self, argv, out, port=None, what=None, cwd=None, timeout=20,
                 stdin=None, preexec_fn=None, mode="w", fail_tail=5000):
        self.out = out
        self.what = what or os.path.basename(argv[0])
        with open(out, mode) as f:
            self.proc = subprocess.Popen(argv, cwd=cwd, stdout=f, stderr=subprocess.STDOUT,
                                         stdin=stdin, preexec_fn=preexec_fn)
        if port is not None:
            try:
                wait_port(port, self.proc, self.what, timeout)
            except SystemExit:
                # the caller never gets the object: stop it and show why here
                self.cleanup(fail_tail is not None, fail_tail)
                raise

    def running(self):
        return self.proc.poll() is None

    def request_exit(self, path, text=""):
        """request_exit - create the exit file the program watches for"""
        write_file(path, text)

    def stop_by_file(self, path, timeout=20, msg=None, text=""):
        """stop_by_file - exit file, then wait; on time-out fail(msg), or raise without msg"""
        self.request_exit(path, text)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            if msg is None:
                raise
            fail(msg)

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def output(self, n=5000):
        return tail(self.out, n)

    def cleanup(self, show_output, n=5000):
        """cleanup - kill it if still running; print its output's end if show_output"""
        self.kill()
        if show_output and os.path.exists(self.out):
            print(self.output(n))


FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class FakeClock:
    """FakeClock - an offset file that libfaketime reads on every clock call of
    the programs started inside started(): set(seconds) moves their clock
    (wall and monotonic) that far ahead of the real one"""

    def __init__(self):
        fd, self.file = tempfile.mkstemp(prefix="fake_clock_")
        os.write(fd, b"+0")
        os.close(fd)

    def set(self, seconds):
        with open(self.file, "w") as f:
            f.write("+%d" % seconds)

    def close(self):
        try:
            os.unlink(self.file)
        except OSError:
            pass

    def started(self, start):
        """started - start() run with the preload in the environment, which it
        then leaves as it was; start()'s result"""
        env = {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME_TIMESTAMP_FILE": self.file, "FAKETIME_NO_CACHE": "1",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        try:
            return start()
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v


class Watchdog:
    """Watchdog - the real mirrek, which detaches; home is its mirrek_path.
    It gets one disabled watch file, so that it has something to watch and
    starts nothing; the constructor waits until its admin port listens.
    stop() ends it by its exit file, kill() (also called by stop on a
    time-out) by its pid file."""

    def __init__(self, argv, home, out, timeout=40):
        self.home = home
        write_file(os.path.join(home, "idle.wat"), "exec /bin/true\npidfile %s/idle.pid\ndisable true\n" % home)
        os.chmod(os.path.join(home, "idle.wat"), 0o600)
        with open(out, "a") as f:
            subprocess.run(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=timeout)
        wait_port(7110, None, "mirrek", timeout)

    def pid(self):
        try:
            return int(read(os.path.join(self.home, "mirrek.pid")).split()[0])
        except (IndexError, ValueError):
            return -1

    def stop(self, timeout=30):
        """stop - the exit file; True once the watchdog is gone"""
        pid = self.pid()
        write_file(os.path.join(self.home, "mirrek.exit"))
        gone = pid <= 1 or wait_for(lambda: not alive(pid), timeout)
        if not gone:
            self.kill()
        return gone

    def kill(self):
        pid = self.pid()
        if pid > 1 and alive(pid):
            os.kill(pid, signal.SIGKILL)
            wait_for(lambda: not alive(pid), 10)
