#!/usr/bin/python3
"""PyKCS11 while the tool deletes a token under it: a session that ran a
digest on the token deleted is gone at its next call
(CKR_SESSION_HANDLE_INVALID), and digests on the other token's sessions,
from two threads, go on as ever. The deleted token's slot stays a slot
without a token (C_GetSlotInfo without CKF_TOKEN_PRESENT,
CKR_TOKEN_NOT_PRESENT from C_GetTokenInfo and C_OpenSession), never with the
other token, and the slot list read again offers the other token's slot,
under its ID. A call that does not return within 30 s
fails the test with every thread's stack (the line of the call that hangs):
PyKCS11 keeps Python's lock through a call, so only faulthandler's own
thread can still tell."""
import faulthandler
import hashlib
import os
import subprocess
import sys
import threading

try:
    import PyKCS11
except ImportError:
    sys.exit(77)

faulthandler.dump_traceback_later(30, exit=True)

# A second token (slot 1); the first (slot 0) is the one deleted.
subprocess.run([os.environ["ZEB_MAKE_TOKEN"], os.environ["ZEB_ADMIN_PIN"], os.environ["ZEB_USER_PIN"]],
               check=True, stdout=subprocess.DEVNULL)
lib = PyKCS11.PyKCS11Lib()
lib.load(os.environ["ZEBP11_MODULE"])
sha = PyKCS11.Mechanism(PyKCS11.CKM_SHA256)
data = b"digested on the token that stays"

doomed = lib.openSession(0)
assert bytes(doomed.digest(b"before", sha)) == hashlib.sha256(b"before").digest()
kept = [lib.openSession(1) for _ in range(2)]

subprocess.run([os.environ["ZEB_VELM_TOOL"], "delete", "token", os.environ["ZEB_ADMIN_PIN"],
                os.environ["ZEB_TOKEN_ID"]], check=True, stdout=subprocess.DEVNULL)

errors = []


def worker(session):
    try:
        for _ in range(5):
            got = bytes(session.digest(data, sha))
            assert got == hashlib.sha256(data).digest(), got
    except Exception as e:  # reported below
        errors.append(e)


threads = [threading.Thread(target=worker, args=(s,)) for s in kept]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert not errors, errors

for _ in range(2):
    try:
        doomed.getSessionInfo()
        raise AssertionError("the session of the deleted token answered")
    except PyKCS11.PyKCS11Error as e:
        assert e.value == PyKCS11.CKR_SESSION_HANDLE_INVALID, e
assert not lib.getSlotInfo(0).flags & PyKCS11.CKF_TOKEN_PRESENT
for call in (lib.getTokenInfo, lib.openSession):
    try:
        call(0)
        raise AssertionError("the deleted token's slot answered %s" % call)
    except PyKCS11.PyKCS11Error as e:
        assert e.value == PyKCS11.CKR_TOKEN_NOT_PRESENT, e
assert lib.getSlotList(tokenPresent=True) == [1], lib.getSlotList(tokenPresent=True)
assert lib.getSlotList() == [1], lib.getSlotList()
for s in kept:
    assert s.getSessionInfo().slotID == 1
    assert bytes(s.digest(data, sha)) == hashlib.sha256(data).digest()
    s.closeSession()
rv = lib.lib.C_Finalize()
assert rv == PyKCS11.CKR_OK, rv
faulthandler.cancel_dump_traceback_later()
print("PyKCS11, a token deleted under it: all passed")
