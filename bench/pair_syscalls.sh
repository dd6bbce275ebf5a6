#!/usr/bin/env bash
# System calls of one token-object create+destroy pair through a PKCS#11
# module: strace -c -f of a PyKCS11 client doing N pairs, less the same client
# doing none, divided by N.
#   bench/pair_syscalls.sh BUILD_DIR [N]    (BUILD_DIR holds src/velm/VELM_Tool
#                                            and src/pkcs11/libzebp11.so)
# Needs strace and Debian's python3-pykcs11 (a measurement, not a test: the
# scripts do not install strace).
set -euo pipefail
build="$(cd "$1" && pwd)"
n="${2:-200}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d /tmp/zeb-pair-syscalls-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cd "$work"
bash "$root/scripts/new-swhsm.sh" "$work" --sn 4711000000000042 --admin-pin bench-admin-pin-1 >/dev/null
"$build/src/velm/VELM_Tool" create token bench-admin-pin-1 bench-so-pin-1 bench-user-pin-1 >/dev/null
cat >client.py <<'PY'
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
s = lib.openSession(lib.getSlotList(tokenPresent=True)[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
s.login("bench-user-pin-1")
t = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, True),
     (PyKCS11.CKA_LABEL, "bench-object"), (PyKCS11.CKA_VALUE, bytes(64))]
s.destroyObject(s.createObject(t))  # the first pair of a session warms what is cached
for _ in range(int(sys.argv[2])):
    s.destroyObject(s.createObject(t))
s.logout()
s.closeSession()
PY
count() {  # PAIRS -> "name count" lines
  strace -f -c -o "trace.$1" /usr/bin/python3 client.py "$build/src/pkcs11/libzebp11.so" "$1" >/dev/null
  awk 'NR>2 && $1 !~ /^-/ && $NF != "total" { print $NF, ($4 ~ /^[0-9]+$/ ? $4 : $5) }' "trace.$1"
}
count 0 >base.txt
count "$n" >run.txt
echo "system calls per create+destroy pair ($n pairs):"
awk -v n="$n" 'NR==FNR { base[$1]=$2; next } { d=($2-base[$1])/n; if (d > 0.05) printf "  %-12s %6.2f\n", $1, d }' \
  base.txt run.txt | sort -k2 -nr
