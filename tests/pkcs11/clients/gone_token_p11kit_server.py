#!/usr/bin/python3
"""A client kept connected to `p11-kit server` (which keeps the module
initialised and maps its slots once per connection, asking C_GetSlotInfo of
each at every C_GetSlotList(CK_TRUE)) while another process deletes tokens
and makes one: the slot list keeps answering, without the tokens gone (a
slot without its token: C_GetSlotInfo without CKF_TOKEN_PRESENT,
CKR_TOKEN_NOT_PRESENT from what needs the token), the session of a token
gone answers CKR_SESSION_HANDLE_INVALID, and the client's calls on the token
left go on. First a token the client never used goes, then one it holds a
session on. The server is started here, the client runs in a child of this
script (its end closes its connection), and the server and the process it
ran for the connection are stopped by their process IDs, leaving nothing;
a call that does not return within 60 s fails the test with every thread's
stack."""
import faulthandler
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time

try:
    import PyKCS11
except ImportError:
    sys.exit(77)

CLIENT_MODULES = glob.glob("/usr/lib/*/pkcs11/p11-kit-client.so")
if not CLIENT_MODULES or shutil.which("p11-kit") is None:
    sys.exit(77)

faulthandler.dump_traceback_later(60, exit=True)

admin = os.environ["ZEB_ADMIN_PIN"]
pin = os.environ["ZEB_USER_PIN"]
tool = os.environ["ZEB_VELM_TOOL"]


def client(ids):
    """The client, kept connected through the changes (in a child)."""
    lib = PyKCS11.PyKCS11Lib()
    lib.load(CLIENT_MODULES[0])
    sha = PyKCS11.Mechanism(PyKCS11.CKM_SHA256)
    data = b"digested through p11-kit on the token that stays"

    def fails_with(code, call, *args):
        try:
            call(*args)
        except PyKCS11.PyKCS11Error as e:
            assert e.value == code, (call, e)
            return
        raise AssertionError("%s answered" % call)

    def works(session):
        assert bytes(session.digest(data, sha)) == hashlib.sha256(data).digest()
        session.findObjects([])

    slots = lib.getSlotList(tokenPresent=True)
    assert len(slots) == 3, slots
    kept = lib.openSession(slots[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    kept.login(pin)
    works(kept)
    doomed = lib.openSession(slots[1])
    works(doomed)

    def delete(token):
        # Its folder is the HSM's own: the deletion leaves nothing.
        subprocess.run([tool, "delete", "token", admin, token], check=True, stdout=subprocess.DEVNULL)

    def without_token(slot):
        assert not lib.getSlotInfo(slot).flags & PyKCS11.CKF_TOKEN_PRESENT, slot
        fails_with(PyKCS11.CKR_TOKEN_NOT_PRESENT, lib.getTokenInfo, slot)
        fails_with(PyKCS11.CKR_TOKEN_NOT_PRESENT, lib.openSession, slot)

    # A token the client never used goes.
    delete(ids[2])
    for _ in range(2):
        assert lib.getSlotList(tokenPresent=True) == slots[:2], lib.getSlotList(tokenPresent=True)
    without_token(slots[2])
    works(kept)
    works(doomed)

    # The token of a session the client holds goes.
    delete(ids[1])
    assert lib.getSlotList(tokenPresent=True) == slots[:1], lib.getSlotList(tokenPresent=True)
    for _ in range(2):
        fails_with(PyKCS11.CKR_SESSION_HANDLE_INVALID, doomed.getSessionInfo)
    without_token(slots[1])
    works(kept)

    # A token made since: the list goes on answering, the gone tokens still
    # out of it and the kept one in it, and the kept session works on.
    subprocess.run([os.environ["ZEB_MAKE_TOKEN"], admin, pin], check=True, stdout=subprocess.DEVNULL)
    now = lib.getSlotList(tokenPresent=True)
    assert slots[0] in now and slots[1] not in now and slots[2] not in now, now
    for slot in (slots[1], slots[2]):
        without_token(slot)
    works(kept)
    assert kept.getSessionInfo().state == PyKCS11.CKS_RW_USER_FUNCTIONS
    kept.logout()
    kept.closeSession()
    rv = lib.lib.C_Finalize()
    assert rv == PyKCS11.CKR_OK, rv


def stat_of(pid):
    """The fields of /proc/<pid>/stat after the command's name, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def children_of(pid):
    """The processes whose parent is `pid` (the server's, one for each
    connection), each with its start time: (pid, start)."""
    found = []
    for entry in os.listdir("/proc"):
        fields = stat_of(int(entry)) if entry.isdigit() else None
        if fields is not None and int(fields[1]) == pid:
            found.append((int(entry), fields[19]))
    return found


def stop(process, wait):
    """Ends `process` (pid, start; not a child of this script, so only
    while its start time says it is the same): it is given `wait` seconds
    to end by itself, then SIGTERM, then SIGKILL."""
    pid, start = process
    for sig, limit in ((None, wait), (signal.SIGTERM, 10), (signal.SIGKILL, 10)):
        until = time.monotonic() + limit
        while True:
            fields = stat_of(pid)
            if fields is None or fields[19] != start or fields[0] == "Z":
                return  # ended (its parent reaps it)
            if sig is not None:
                os.kill(pid, sig)
                sig = None
            if time.monotonic() >= until:
                break
            time.sleep(0.05)


if len(sys.argv) > 1 and sys.argv[1] == "client":
    client(sys.argv[2:])
    faulthandler.cancel_dump_traceback_later()
    sys.exit(0)

# Three tokens, slots 0, 1 and 2 of the module: the client works on the
# first two; the third it never uses.
ids = [os.environ["ZEB_TOKEN_ID"]]
for _ in range(2):
    ids.append(subprocess.run([os.environ["ZEB_MAKE_TOKEN"], admin, pin], check=True, stdout=subprocess.PIPE,
                              text=True).stdout.strip())

work = os.getcwd()
server = subprocess.Popen(["p11-kit", "server", "-f", "-n", os.path.join(work, "p11-kit.socket"), "--provider",
                           os.environ["ZEBP11_MODULE"], "pkcs11:"],
                          stdout=subprocess.PIPE, text=True, env=dict(os.environ, XDG_RUNTIME_DIR=work))
connections = []
try:
    said = server.stdout.readline()
    assert said.startswith("P11_KIT_SERVER_ADDRESS="), said
    address = said.split("=", 1)[1].split(";", 1)[0]
    pid_line = server.stdout.readline()
    assert pid_line.startswith("P11_KIT_SERVER_PID=%d;" % server.pid), (pid_line, server.pid)
    child = subprocess.Popen([sys.executable, __file__, "client"] + ids,
                             env=dict(os.environ, P11_KIT_SERVER_ADDRESS=address))
    while child.poll() is None:
        connections = sorted(set(connections) | set(children_of(server.pid)))
        time.sleep(0.1)
    assert child.returncode == 0, child.returncode
finally:
    connections = sorted(set(connections) | set(children_of(server.pid)))
    # The connection's process ends once its client has gone; whatever of
    # it is still there is stopped, and so is the server.
    for process in connections:
        stop(process, 10)
    server.terminate()
    try:
        server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
faulthandler.cancel_dump_traceback_later()
print("PyKCS11 through p11-kit server, tokens deleted and made under it: all passed")
