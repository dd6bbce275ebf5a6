#!/usr/bin/env bash
# Sets up a software HSM in DIR, the working directory of the programs that
# will use it (the PKCS#11 module, the administration tool):
#   sw_hsm_list.txt        the software HSMs that exist (this one)
#   device_filepath.cfg    where the HSM's files are (SwHsm/ under DIR)
#   sto_filepath.cfg       where the object store is (Store/ under DIR)
#   VRK_Filepath.cfg       where the login configuration HSM.cfg is
#   SwHsm/HsmAdmin.cfg     the HSM record, with the administrator PIN (0600)
# An HSM already set up in DIR is never overwritten.
set -euo pipefail

usage() {
  echo "usage: $0 DIR [--sn SERIAL] [--label LABEL] [--admin-pin PIN] [--owner USER]" >&2
  echo "  SERIAL: 1 to 16 characters; LABEL: 1 to 32; PIN: 1 to 32" >&2
  echo "  USER: the owner of DIR (or of the folder it is made in), by name or uid; root only" >&2
  exit 2
}

[ $# -ge 1 ] || usage
dir="$1"; shift
sn="" label="" pin="" meant=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sn) [ $# -ge 2 ] || usage; sn="$2"; shift 2 ;;
    --label) [ $# -ge 2 ] || usage; label="$2"; shift 2 ;;
    --admin-pin) [ $# -ge 2 ] || usage; pin="$2"; shift 2 ;;
    --owner) [ $# -ge 2 ] || usage; meant="$2"; shift 2 ;;
    *) usage ;;
  esac
done

for f in sw_hsm_list.txt SwHsm/HsmAdmin.cfg; do
  if [ -e "$dir/$f" ]; then
    echo "$0: $dir already holds a software HSM ($f); nothing changed" >&2
    exit 1
  fi
done

# Root setting up an HSM in a folder of another user's (a service account's;
# or, where DIR is still to be made, the nearest folder above it that is
# there) makes it as that user, so that all of it is his, as the HSM makes
# its own files there: root administers it and the account uses it. Made as
# him, not given to him afterwards: a chown by name could follow a link he
# put in the folder meanwhile.
above="$dir"
while [ ! -e "$above" ]; do above="$(dirname -- "$above")"; done
ids="$(stat -L -c '%u %g %d:%i' -- "$above")"
owner="${ids%% *}" rest="${ids#* }"
group="${rest% *}"
# The folder DIR is, as it was looked at: the one written in must be that
# very folder (or, where DIR is still to be made, one its maker owns).
was=""
[ "$above" = "$dir" ] && was="${rest#* }"
me="$EUID"
prog="$0"

user_named() {  # UID: "user NAME (uid UID)", or "uid UID" for a uid no user has
  local name
  name="$(getent passwd "$1" 2>/dev/null | cut -d: -f1)" || true
  if [ -n "$name" ]; then echo "user $name (uid $1)"; else echo "uid $1"; fi
}

# --owner: the operator's word for whose folder DIR is; any other owner
# makes nothing.
meant_uid=""
if [ -n "$meant" ]; then
  case "$meant" in
    *[!0-9]*) meant_uid="$(id -u -- "$meant" 2>/dev/null)" || {
                echo "$0: --owner $meant: no such user" >&2; exit 2; } ;;
    *) meant_uid="$meant" ;;
  esac
  # Only root can make the HSM as another user; anyone else makes it as
  # himself, in a folder of his own.
  if [ "$me" -ne 0 ] && [ "$meant_uid" != "$me" ]; then
    echo "$0: --owner $meant: only root can make the HSM as another user; run by $(user_named "$me"), set it" \
         "up in a folder of your own, or ask root to run this: nothing made" >&2
    exit 2
  fi
  if [ "$meant_uid" != "$owner" ]; then
    echo "$0: $above belongs to $(user_named "$owner"), not to $meant: nothing made" >&2
    exit 1
  fi
fi

# A folder open to all (sticky and writable by all, as /tmp) lets anyone put
# a folder (or a link) of his there, at the very name the operator meant:
# made as its owner, the HSM and its PINs would be his. A name on DIR's way
# in such a folder must be root's, that folder's owner's or the running
# user's, unless --owner names its owner. The way is looked at as written
# (the links on it) and as the links lead (the folders themselves).
# stranger PATH: sets `stranger` to "UID<TAB>NAME<TAB>FOLDER" for the first
# name on PATH's way that is none of those, or to nothing.
stranger=""
stranger_on() {
  local p="$1" parent i puid mode
  local names=() parents=() uids=() modes=()
  while [ -n "$p" ] && [ "$p" != / ]; do
    parent="${p%/*}"
    [ -n "$parent" ] || parent=/
    if [ -e "$p" ] || [ -L "$p" ]; then names+=("$p"); parents+=("$parent"); fi
    p="$parent"
  done
  [ ${#names[@]} -gt 0 ] || return 0
  mapfile -t uids < <(stat -c %u -- "${names[@]}")
  mapfile -t modes < <(stat -L -c '%u %a' -- "${parents[@]}")
  for i in "${!names[@]}"; do
    read -r puid mode <<<"${modes[$i]:-0 0}"
    if [ $((8#$mode & 8#1002)) -eq $((8#1002)) ] && [ "${uids[$i]:-0}" -ne 0 ] && [ "${uids[$i]}" -ne "$puid" ] &&
        [ "${uids[$i]}" -ne "$me" ] && [ "${uids[$i]}" != "$meant_uid" ]; then
      stranger="${uids[$i]}"$'\t'"${names[$i]}"$'\t'"${parents[$i]}"
      return 0
    fi
  done
}
refuse_stranger() {
  local uid where folder what="a folder" hint=""
  IFS=$'\t' read -r uid where folder <<<"$stranger"
  [ -L "$where" ] && what="a link"
  # What the user running can do: root can name its owner; anyone else can
  # only make the HSM as himself, so in a folder of his own (or ask root).
  if [ "$me" -eq 0 ]; then
    [ "$uid" = "$owner" ] && hint=" (if it is meant for him, say so: --owner $uid)"
  elif [ "$uid" = "$owner" ]; then
    hint=" (set it up in a folder of your own, or, if it is meant for him, ask root to run this with --owner $uid)"
  else
    hint=" (set it up in a folder of your own)"
  fi
  echo "$0: $where is $what of $(user_named "$uid") in $folder, which is open to all: the HSM and its PINs" \
       "would be his; nothing made$hint" >&2
  exit 1
}
judge_way() {
  local written led
  written="$(realpath -m -s -- "$dir")"
  led="$(realpath -m -- "$dir")"
  stranger_on "$written"
  [ -z "$stranger" ] && [ "$led" != "$written" ] && stranger_on "$led"
  [ -z "$stranger" ] || refuse_stranger
}
judge_way

random_chars() {  # COUNT SET
  LC_ALL=C tr -dc "$2" </dev/urandom | head -c "$1" || true
}
if [ -z "$sn" ]; then
  sn="$(random_chars 16 '0-9')"
  echo "serial number (default): $sn"
fi
if [ -z "$label" ]; then
  label="ZEB Software HSM"
  echo "label (default): $label"
fi
if [ -z "$pin" ]; then
  pin="$(random_chars 16 'A-Za-z0-9')"
  echo "administrator PIN (default): $pin"
fi

# Each value goes into a fixed field of a key=value line: it must fit and
# hold no line break, no "=" (the readers find keys anywhere in a line) and,
# for the serial number and label, nothing a reader would cut.
check() {  # NAME VALUE MAX
  local n=${#2}
  if [ "$n" -lt 1 ] || [ "$n" -gt "$3" ]; then
    echo "$0: $1 must be 1 to $3 characters" >&2; exit 2
  fi
  case "$2" in
    *$'\n'* | *$'\r'* | *=*) echo "$0: $1 must not hold a line break or '='" >&2; exit 2 ;;
  esac
}
check "serial number" "$sn" 16
check "label" "$label" 32
check "administrator PIN" "$pin" 32

# What is made, in DIR, by the user it is made for. Files are written under
# a temporary name and renamed, so that a reader never sees half of one.
make_hsm() {
  put() {  # FILE UMASK TEXT
    local tmp="$1.new.$$"
    (umask "$2"; printf '%s' "$3" >"$tmp")
    mv -f "$tmp" "$1"
  }
  mkdir -p -- "$dir"
  cd -- "$dir"
  # The folder looked at, or one its maker made: not one put at its name
  # meanwhile by someone else.
  local here
  here="$(stat -c '%u %d:%i' .)"
  if { [ -n "$was" ] && [ "${here#* }" != "$was" ]; } || { [ -z "$was" ] && [ "${here%% *}" != "$EUID" ]; }; then
    echo "$prog: $dir was replaced (it now belongs to uid ${here%% *}) while the HSM was set up; nothing made" >&2
    return 1
  fi
  mkdir -p SwHsm
  put SwHsm/HsmAdmin.cfg 077 "Pin=$pin
PinLen=${#pin}
Sn=$sn
Label=$label
LabelLen=${#label}
FwVer=1.0.0
FwVerLen=5
Type=1
Status=3
CurrTknCount=0
MaxTknCount=4
CurrLoginFail=0
MaxLoginFail=10
Default=
DefaultLen=0
"
  put device_filepath.cfg 022 "HsmAdmin_config_path=./
"
  put sto_filepath.cfg 022 "tknobj_config_path=.
"
  put VRK_Filepath.cfg 022 "Hsm_login_config_path=./
"
  put sw_hsm_list.txt 022 "HSMSn=$sn
HSMLabel=$label
HSMType=1
"
  echo "software HSM $sn set up in $(pwd)"
}

if [ "$me" -ne 0 ] || [ "$owner" -eq 0 ]; then
  make_hsm
else
  # The values through the environment, not the command line of a process
  # anyone may list.
  export dir sn label pin was prog
  if ! setpriv --reuid="$owner" --regid="$group" --clear-groups -- \
      bash -c "set -euo pipefail; $(declare -f make_hsm); make_hsm"; then
    echo "$0: could not set up the HSM in $dir as uid $owner, who owns $above" >&2
    exit 1
  fi
  echo "made as $(user_named "$owner"), the owner of $above: the HSM and its PINs are his"
fi
