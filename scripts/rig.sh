#!/usr/bin/env bash
# rig.sh - the test rig: a private pcscd with simulated, hot-pluggable USB keys.
#
#   rig.sh start   STATE [--owner PID]  start pcscd; keys already plugged come up with it
#   rig.sh stop    STATE                stop pcscd (keys stay plugged and running)
#   rig.sh restart STATE                stop + start: a PC/SC service restart
#   rig.sh plug    STATE N [SERIAL]     start key N and plug it in
#   rig.sh unplug  STATE N              unplug key N, then stop it
#   rig.sh yank    STATE N              pull key N: the key stops first, the unplug follows
#   rig.sh fault   STATE N WORDS...     send "WORDS" to key N's control socket
#   rig.sh down    STATE                stop everything (guard, pcscd, keys); nothing stays plugged
#   rig.sh env     STATE                print the variable PC/SC clients need
#   rig.sh reap    ROOT                 kill every rig process whose state lies under ROOT
#
# STATE is a directory of the caller's choosing (created when missing):
#   run/                   bound over /run/pcscd inside pcscd's namespace (pcscd.comm)
#   drivers/               our reader driver bundle, bound over /usr/lib/pcsc/drivers
#   conf/                  pcscd's (empty) reader.conf directory
#   pcscd.pid pcscd.log    the daemon
#   guard.pid guard.log    the guard of --owner
#   rig.log                one line per rig command
#   keys/keyN.sock .ctl    key N's driver and control sockets
#   keys/keyN.img          key N's image: kept across unplug/plug, restart and down
#   keys/keyN.conf         optional settings for a key whose image does not exist yet
#   keys/keyN.pid .log     key N's process
#   keys/keyN.plugged      key N is plugged in; holds its USB serial
#
# pcscd's socket path is fixed when it is built and the daemon ignores
# PCSCLITE_CSOCK_NAME, so it runs in a mount namespace of its own where
# STATE/run is /run/pcscd, and in a network namespace of its own so that the
# hot-plug messages (netlink) stay between it and us. /sys and /run are empty
# tmpfs mounts there: pcscd sees only our fake USB devices. Clients set
# PCSCLITE_CSOCK_NAME=STATE/run/pcscd.comm before their first PC/SC call. A
# system-wide pcscd is never touched. As root the namespaces are plain ones;
# any other user gets a user namespace as well (the kernel must allow it).
#
# Environment: KQ_RIG_BIN  directory with kqkeysim, libkqsimifd.so and
#                          kqpcscprobe (default <repo>/build/bin)
#              KQ_RIG_PCSCD_ARGS  pcscd options (default "--foreground --debug")
#              KQ_RIG_WAIT_MS     bound of each wait for a reader (default 15000)
#
# --owner PID starts a detached guard that runs "down STATE" once PID has
# ended, so a test program that is killed leaves nothing behind.
#
# Exit status: 0 done; 1 failed (the message names the log to read); 2 usage.
set -eu

RIG_SCRIPT=$(readlink -f "$0")
REPO=$(cd "$(dirname "$RIG_SCRIPT")/.." && pwd -P)
HOTPLUG="$REPO/tests/rig/kq_hotplug.py"
BIN=${KQ_RIG_BIN:-$REPO/build/bin}
PCSCD_ARGS=${KQ_RIG_PCSCD_ARGS:---foreground --debug}
WAIT_MS=${KQ_RIG_WAIT_MS:-15000}
ENDED=() # processes this command ended

# The driver bundle: pcscd loads it for USB devices with these ids, and
# names each reader "<friendly name> (<USB serial>) NN 00".
USB_VID=feed
USB_PID=3405
FRIENDLY_NAME="KQTokenServerV5 USB CD-ROM"
BUNDLE=kqsim.bundle

die() { echo "rig: $*" >&2; exit 1; }
usage() { sed -n '2,13p' "$RIG_SCRIPT" | sed 's/^# \{0,1\}//' >&2; exit 2; }
note() { printf '%s %s\n' "$(date +%T.%3N)" "$*" >> "$S/rig.log"; }

# --- processes ---------------------------------------------------------

# alive PID: the process exists and is not a zombie waiting to be reaped.
alive() {
	local stat
	[[ $1 =~ ^[0-9]+$ ]] || return 1
	stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
	stat=${stat##*) }
	[[ ${stat:0:1} != Z ]]
}

# start_time PID: when the process started (clock ticks since boot), so that
# a recycled pid is not taken for the process we knew.
start_time() {
	local stat
	stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
	stat=${stat##*) }
	# shellcheck disable=SC2086
	set -- $stat
	echo "${20}"
}

# has_args PID ARG...: PID is alive and each ARG is one of its arguments.
has_args() {
	local pid=$1 arg
	local -a argv
	shift
	alive "$pid" || return 1
	mapfile -d '' -t argv < "/proc/$pid/cmdline" 2>/dev/null || return 1
	for arg in "$@"; do
		printf '%s\n' "${argv[@]}" | grep -qxF -- "$arg" || return 1
	done
}

# read_pid FILE: the pid in FILE, or nothing.
read_pid() {
	local pid
	pid=$(head -c 32 "$1" 2>/dev/null | tr -dc 0-9) || true
	echo "$pid"
}

# terminate PID ARG...: SIGTERM, then SIGKILL after 5 s; ARGs identify the
# process (see has_args) so that nothing else is ever signalled.
terminate() {
	local pid=$1 i
	has_args "$@" || return 0
	kill -TERM "$pid" 2>/dev/null || true
	for ((i = 0; i < 100; i++)); do
		alive "$pid" || break
		sleep 0.05
	done
	if alive "$pid"; then
		kill -KILL "$pid" 2>/dev/null || true
		for ((i = 0; i < 40; i++)); do
			alive "$pid" || break
			sleep 0.05
		done
	fi
	if alive "$pid"; then
		echo "rig: pid $pid did not end" >&2
		return 1
	fi
	ENDED+=("$pid")
}

# await_reaping PID...: our daemons are orphans, so init reaps them, at its
# own pace; until then they linger as zombies, which checks that nothing of
# the rig is left would still see. Bounded: 3 s for all of them.
await_reaping() {
	local i pid
	for ((i = 0; i < 60; i++)); do
		for pid in "$@"; do
			if [[ -e /proc/$pid ]]; then
				sleep 0.05
				continue 2
			fi
		done
		return 0
	done
}

# --- state -------------------------------------------------------------

# use_state DIR [create]: S becomes the absolute, resolved state directory.
use_state() {
	[[ -n $1 ]] || usage
	if [[ ${2:-} == create ]]; then
		mkdir -p "$1/keys" "$1/run" "$1/conf" || die "cannot create $1"
	fi
	if [[ ! -d $1 ]]; then
		S=""
		return 1
	fi
	S=$(cd "$1" && pwd -P)
	case $S in
	/run | /run/* | /sys | /sys/*)
		die "STATE must not lie under /run or /sys (they are private tmpfs mounts in the rig)" ;;
	esac
	# 107 bytes is all a Unix socket address holds
	((${#S} + 20 <= 107)) || die "STATE path too long for the rig's sockets: $S"
	return 0
}

# lock_state: one rig command at a time per state, so that a guard's "down"
# waits for a command its dead owner left running. Processes that outlive
# the command are started with fd 9 closed, or they would hold the lock.
lock_state() {
	command -v flock >/dev/null ||
		die "flock not found: install the Debian package util-linux"
	exec 9>> "$S/rig.lock"
	flock -w 60 9 || die "another rig command keeps $S/rig.lock for over 60 s"
}

check_key_number() {
	if ! [[ $1 =~ ^[0-9]+$ ]] || (($1 < 1 || $1 > 127)); then
		die "key number must be 1..127, not '$1'"
	fi
}

key_file() { echo "$S/keys/key$1.$2"; }

daemon_pid() {
	local pid
	pid=$(read_pid "$S/pcscd.pid")
	[[ -n $pid ]] && has_args "$pid" "$S/conf" && echo "$pid"
	return 0
}

key_pid() {
	local pid
	pid=$(read_pid "$(key_file "$1" pid)")
	[[ -n $pid ]] && has_args "$pid" "$(key_file "$1" sock)" && echo "$pid"
	return 0
}

guard_pid() {
	local pid
	pid=$(read_pid "$S/guard.pid")
	[[ -n $pid ]] && has_args "$pid" __guard "$S" && echo "$pid"
	return 0
}

plugged_keys() {
	local marker n
	for marker in "$S"/keys/key*.plugged; do
		[[ -e $marker ]] || continue
		n=${marker##*/key}
		echo "${n%.plugged}"
	done | sort -n
}

# setting FILE NAME: the value of "NAME = value" in a key settings file or
# image (both use that grammar; the image quotes its texts).
setting() {
	local value
	[[ -f $1 ]] || return 0
	value=$(sed -n "s/^[[:space:]]*$2[[:space:]]*=[[:space:]]*\\(.*[^[:space:]]\\)[[:space:]]*\$/\\1/p" "$1" | head -n 1)
	if [[ $value == \"*\" ]]; then
		value=${value:1:-1}
	fi
	echo "$value"
}

# --- tools -------------------------------------------------------------

require_tools() {
	PCSCD=$(PATH=$PATH:/usr/sbin:/sbin command -v pcscd) ||
		die "pcscd not found: install the Debian package pcscd"
	local tool
	for tool in unshare nsenter setsid; do
		command -v "$tool" >/dev/null ||
			die "$tool not found: install the Debian package util-linux"
	done
	command -v python3 >/dev/null ||
		die "python3 not found: install the Debian package python3"
	# the interpreter itself, not a wrapper that picks one on every start
	PYTHON=$(python3 -c 'import sys; print(sys.executable)') ||
		die "python3 does not run: install the Debian package python3"
	[[ -d /usr/lib/pcsc/drivers ]] ||
		die "/usr/lib/pcsc/drivers missing: install the Debian package pcscd"
	[[ -x $BIN/kqkeysim ]] ||
		die "$BIN/kqkeysim missing: build the tree, or point KQ_RIG_BIN at its bin directory"
	[[ -f $BIN/libkqsimifd.so ]] ||
		die "$BIN/libkqsimifd.so missing: build the tree, or point KQ_RIG_BIN at its bin directory"
	[[ -f $HOTPLUG ]] || die "$HOTPLUG missing"
	if (($(id -u) == 0)); then
		USERNS=()
		NSENTER_USER=()
	else
		USERNS=(--user --map-root-user)
		NSENTER_USER=(--user --preserve-credentials)
	fi
}

# wait_reader SERIAL present|gone: bounded wait until pcscd lists (or no
# longer lists) the reader of that USB serial.
wait_reader() {
	if [[ ! -x $BIN/kqpcscprobe ]]; then
		echo "rig: $BIN/kqpcscprobe missing: not waiting for the reader of $1" >&2
		return 0
	fi
	PCSCLITE_CSOCK_NAME="$S/run/pcscd.comm" \
		"$BIN/kqpcscprobe" wait "$1" "$2" "$WAIT_MS" > /dev/null
}

# hotplug ARGS...: run the fake USB hot-plug inside pcscd's namespaces.
hotplug() {
	nsenter --target "$1" "${NSENTER_USER[@]}" --mount --net -- \
		"$PYTHON" "$HOTPLUG" "${@:2}" --vid "$USB_VID" --pid "$USB_PID"
}

# --- pieces of the rig -------------------------------------------------

write_bundle() {
	local contents="$S/drivers/$BUNDLE/Contents"
	mkdir -p "$contents/Linux"
	# a copy, so a rebuild never swaps the driver under a running pcscd
	cp "$BIN/libkqsimifd.so" "$contents/Linux/libkqsimifd.so.new"
	mv -f "$contents/Linux/libkqsimifd.so.new" "$contents/Linux/libkqsimifd.so"
	cat > "$contents/Info.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>libkqsimifd.so</string>
	<key>CFBundleName</key>
	<string>kqsimifd</string>
	<key>ifdCapabilities</key>
	<string>0x00000000</string>
	<key>ifdVendorID</key>
	<array>
		<string>0x$USB_VID</string>
	</array>
	<key>ifdProductID</key>
	<array>
		<string>0x$USB_PID</string>
	</array>
	<key>ifdFriendlyName</key>
	<array>
		<string>$FRIENDLY_NAME</string>
	</array>
</dict>
</plist>
EOF
}

# key_up N [SERIAL]: start key N's process unless it runs; SERIAL is the key
# serial for a key whose image does not exist yet.
key_up() {
	local n=$1 serial=${2:-} pid i
	local -a args
	[[ -z $(key_pid "$n") ]] || return 0
	rm -f "$(key_file "$n" sock)" "$(key_file "$n" ctl)" "$(key_file "$n" pid)"
	args=(--socket "$(key_file "$n" sock)" --image "$(key_file "$n" img)"
		--control "$(key_file "$n" ctl)" --pidfile "$(key_file "$n" pid)"
		--log "$(key_file "$n" log)")
	args+=(--derivation "$(dirname "$BIN")/stage/files/lib/KeyDerivation.ini")
	[[ -f $(key_file "$n" conf) ]] && args+=(--settings "$(key_file "$n" conf)")
	[[ -n $serial ]] && args+=(--serial "$serial")
	setsid "$BIN/kqkeysim" "${args[@]}" < /dev/null >> "$(key_file "$n" log)" 2>&1 9>&- &
	pid=$!
	# the key writes its pid file once it listens
	for ((i = 0; i < 200; i++)); do
		[[ -n $(key_pid "$n") ]] && [[ -S $(key_file "$n" sock) ]] && return 0
		alive "$pid" || break
		sleep 0.025
	done
	kill -KILL "$pid" 2>/dev/null || true
	die "key $n did not come up; see $(key_file "$n" log)"
}

key_down() {
	local n=$1 pid
	pid=$(key_pid "$n")
	[[ -n $pid ]] && terminate "$pid" "$(key_file "$n" sock)"
	rm -f "$(key_file "$n" sock)" "$(key_file "$n" ctl)" "$(key_file "$n" pid)"
}

# usb_serial N [SERIAL]: the USB serial key N shows: SERIAL when given, else
# the key's own serial from its image or settings, else SIM000N.
usb_serial() {
	local serial=${2:-}
	[[ -n $serial ]] || serial=$(setting "$(key_file "$1" img)" serial)
	[[ -n $serial ]] || serial=$(setting "$(key_file "$1" conf)" serial)
	[[ -n $serial ]] || serial=$(printf 'SIM%04d' "$1")
	echo "$serial"
}

start_daemon() {
	local pid n serial i launcher
	local -a plugged=()
	pid=$(daemon_pid)
	[[ -z $pid ]] || die "pcscd already runs for $S (pid $pid)"
	require_tools
	write_bundle
	rm -f "$S/run/pcscd.comm" "$S/run/pcscd.pid" "$S/pcscd.pid"

	# keys already plugged come up with the daemon: their processes now,
	# their sysfs entries before pcscd's first scan of the bus
	for n in $(plugged_keys); do
		serial=$(head -n 1 "$(key_file "$n" plugged)")
		key_up "$n"
		plugged+=("$n" "$serial")
	done

	echo "=== $(date '+%F %T') start" >> "$S/pcscd.log"
	# SYSTEMD_DEVICE_VERIFY_SYSFS=0: libudev would refuse device folders
	# that are not on a real sysfs, and ours are on a tmpfs.
	# /run/udev/control: libudev listens for udev messages only when udev
	# looks alive.
	# shellcheck disable=SC2016
	KQSIM_DIR="$S/keys" KQSIM_GONE=nodev SYSTEMD_DEVICE_VERIFY_SYSFS=0 \
	setsid unshare "${USERNS[@]}" --mount --net --propagation private -- \
		/bin/sh -ec '
		state=$1 pcscd=$2 python=$3 hotplug=$4 vid=$5 pid=$6 args=$7
		shift 7
		mount -t tmpfs -o mode=0755 kqrig-sys /sys
		mount -t tmpfs -o mode=0755 kqrig-run /run
		mkdir -p /run/pcscd /run/udev
		: > /run/udev/control
		mount --bind "$state/run" /run/pcscd
		mount --bind "$state/drivers" /usr/lib/pcsc/drivers
		"$python" "$hotplug" init
		while [ $# -ge 2 ]; do
			"$python" "$hotplug" mkdev "$1" --serial "$2" --vid "$vid" --pid "$pid"
			shift 2
		done
		echo $$ > "$state/pcscd.pid"
		exec "$pcscd" $args --config "$state/conf"' \
		kqrig "$S" "$PCSCD" "$PYTHON" "$HOTPLUG" "$USB_VID" "$USB_PID" \
		"$PCSCD_ARGS" "${plugged[@]}" \
		< /dev/null >> "$S/pcscd.log" 2>&1 9>&- &

	launcher=$!
	for ((i = 0; i < 200; i++)); do
		pid=$(daemon_pid)
		[[ -n $pid && -S $S/run/pcscd.comm ]] && break
		[[ -n $pid ]] || alive "$launcher" || break
		sleep 0.05
	done
	if [[ -z $pid || ! -S $S/run/pcscd.comm ]]; then
		[[ -n $pid ]] && terminate "$pid" "$S/conf"
		die "pcscd did not come up; see $S/pcscd.log"
	fi
	for ((i = 0; i < ${#plugged[@]}; i += 2)); do
		if ! wait_reader "${plugged[i + 1]}" present; then
			stop_daemon
			die "key ${plugged[i]} (${plugged[i + 1]}) did not show up as a reader; see $S/pcscd.log and $(key_file "${plugged[i]}" log)"
		fi
	done
}

stop_daemon() {
	local pid
	pid=$(daemon_pid)
	[[ -n $pid ]] && terminate "$pid" "$S/conf"
	rm -f "$S/pcscd.pid"
}

start_guard() {
	local owner=$1 since i
	alive "$owner" || die "owner $owner does not run"
	since=$(start_time "$owner") || die "owner $owner does not run"
	stop_guard
	setsid "$BASH" "$RIG_SCRIPT" __guard "$S" "$owner" "$since" \
		< /dev/null >> "$S/guard.log" 2>&1 9>&- &
	for ((i = 0; i < 100; i++)); do
		[[ -n $(guard_pid) ]] && return 0
		sleep 0.02
	done
	die "the guard did not come up; see $S/guard.log"
}

stop_guard() {
	local pid
	pid=$(guard_pid)
	[[ -n $pid ]] && terminate "$pid" __guard "$S"
	rm -f "$S/guard.pid"
}

# The guard: waits for its owner to end, then takes the rig down.
run_guard() {
	local owner=$1 since=$2
	echo $$ > "$S/guard.pid"
	echo "$(date +%T) guarding $S for pid $owner"
	while alive "$owner" && [[ $(start_time "$owner") == "$since" ]]; do
		sleep 0.5
	done
	echo "$(date +%T) pid $owner ended: taking the rig down"
	rm -f "$S/guard.pid"
	"$BASH" "$RIG_SCRIPT" down "$S"
}

down_all() {
	local n marker
	stop_guard
	stop_daemon
	for marker in "$S"/keys/key*.pid; do
		[[ -e $marker ]] || continue
		n=${marker##*/key}
		key_down "${n%.pid}"
	done
	rm -f "$S"/keys/key*.plugged
	await_reaping "${ENDED[@]}"
}

# --- commands ----------------------------------------------------------

cmd_plug() {
	local n=$1 serial pid
	check_key_number "$n"
	[[ -z ${2:-} || $2 =~ ^[A-Za-z0-9._-]{1,40}$ ]] ||
		die "serial must be 1..40 of A-Z a-z 0-9 . _ -, not '$2'"
	[[ ! -e $(key_file "$n" plugged) ]] || die "key $n is plugged already"
	require_tools
	serial=$(usb_serial "$n" "${2:-}")
	# the key's own serial follows the USB serial unless its image or
	# settings already give one (an existing image always wins)
	if [[ -n ${2:-} || -z $(setting "$(key_file "$n" conf)" serial) ]]; then
		key_up "$n" "$serial"
	else
		key_up "$n"
	fi
	echo "$serial" > "$(key_file "$n" plugged)"
	pid=$(daemon_pid)
	[[ -n $pid ]] || return 0 # comes up with the daemon
	hotplug "$pid" add "$n" --serial "$serial" >> "$S/pcscd.log" 2>&1 ||
		die "hot-plug of key $n failed; see $S/pcscd.log"
	wait_reader "$serial" present ||
		die "key $n ($serial) did not show up as a reader; see $S/pcscd.log and $(key_file "$n" log)"
}

# unplug_key N: the USB side of an unplug: the remove messages, then the
# wait for the reader to go.
unplug_key() {
	local n=$1 serial pid
	serial=$(head -n 1 "$(key_file "$n" plugged)")
	pid=$(daemon_pid)
	if [[ -n $pid ]]; then
		require_tools
		hotplug "$pid" remove "$n" >> "$S/pcscd.log" 2>&1 ||
			die "hot-unplug of key $n failed; see $S/pcscd.log"
		wait_reader "$serial" gone ||
			die "key $n ($serial) is still listed as a reader; see $S/pcscd.log"
	fi
	rm -f "$(key_file "$n" plugged)"
}

cmd_unplug() {
	check_key_number "$1"
	[[ -e $(key_file "$1" plugged) ]] || die "key $1 is not plugged"
	unplug_key "$1"
	key_down "$1"
}

cmd_yank() {
	check_key_number "$1"
	[[ -e $(key_file "$1" plugged) ]] || die "key $1 is not plugged"
	key_down "$1"
	# a pulled key stops answering a moment before the system notices the
	# device is gone: long enough for pcscd's presence poll (0.4 s)
	sleep 0.5
	unplug_key "$1"
}

cmd_fault() {
	local n=$1
	shift
	check_key_number "$n"
	(($# > 0)) || usage
	[[ -n $(key_pid "$n") ]] || die "key $n does not run"
	"$BIN/kqkeysim" ctl "$(key_file "$n" ctl)" "$@"
}

# reap ROOT: kill guards, daemons and keys whose state lies under ROOT.
cmd_reap() {
	local root proc pid i kind victim found=0
	local -a argv victims=()
	[[ -d $1 ]] || return 0
	root=$(cd "$1" && pwd -P)
	for proc in /proc/[0-9]*; do
		pid=${proc#/proc/}
		[[ $pid != "$$" ]] || continue
		mapfile -d '' -t argv < "$proc/cmdline" 2>/dev/null || continue
		kind=""
		for ((i = 0; i + 1 < ${#argv[@]}; i++)); do
			case ${argv[i]} in
			__guard) [[ ${argv[i + 1]} == "$root"/* ]] && kind="0 guard" ;;
			--config) [[ ${argv[0]##*/} == pcscd && ${argv[i + 1]} == "$root"/* ]] && kind="1 pcscd" ;;
			--socket) [[ ${argv[i + 1]} == "$root"/* ]] && kind="2 key" ;;
			esac
		done
		[[ -n $kind ]] && alive "$pid" && victims+=("$kind $pid ${argv[*]}")
	done
	# guards first, so none of them starts a "down" meanwhile
	while read -r _ kind pid rest; do
		[[ -n ${pid:-} ]] || continue
		echo "reap: $kind pid $pid: $rest"
		found=1
		kill -TERM "$pid" 2>/dev/null || true
		for ((i = 0; i < 60; i++)); do
			alive "$pid" || continue 2
			sleep 0.05
		done
		kill -KILL "$pid" 2>/dev/null || true
	done < <(printf '%s\n' "${victims[@]}" | sort -n)
	for victim in "${victims[@]}"; do
		read -r _ _ pid _ <<< "$victim"
		ENDED+=("$pid")
	done
	await_reaping "${ENDED[@]}"
	return $found
}

(($# >= 1)) || usage
cmd=$1
shift
case $cmd in
start)
	[[ $# -eq 1 || ($# -eq 3 && $2 == --owner) ]] || usage
	[[ $# -eq 1 || $3 =~ ^[0-9]+$ ]] || die "--owner needs a pid"
	use_state "$1" create
	lock_state
	note "start ${*:2}"
	start_daemon
	(($# == 3)) && start_guard "$3"
	echo "PCSCLITE_CSOCK_NAME=$S/run/pcscd.comm" ;;
stop)
	(($# == 1)) || usage
	use_state "$1" || exit 0
	lock_state
	note stop
	stop_daemon ;;
restart)
	(($# == 1)) || usage
	use_state "$1" create
	lock_state
	note restart
	stop_daemon
	start_daemon
	echo "PCSCLITE_CSOCK_NAME=$S/run/pcscd.comm" ;;
plug)
	(($# == 2 || $# == 3)) || usage
	use_state "$1" create
	lock_state
	note "plug ${*:2}"
	cmd_plug "$2" "${3:-}" ;;
unplug | yank)
	(($# == 2)) || usage
	use_state "$1" || die "no rig state at $1"
	lock_state
	note "$cmd $2"
	"cmd_$cmd" "$2" ;;
fault)
	(($# >= 3)) || usage
	use_state "$1" || die "no rig state at $1"
	note "fault ${*:2}"
	cmd_fault "${@:2}" ;;
down)
	(($# == 1)) || usage
	use_state "$1" || exit 0
	lock_state
	note down
	down_all ;;
env)
	(($# == 1)) || usage
	use_state "$1" create
	echo "PCSCLITE_CSOCK_NAME=$S/run/pcscd.comm" ;;
reap)
	(($# == 1)) || usage
	cmd_reap "$1" ;;
__guard)
	(($# == 3)) || usage
	use_state "$1" || exit 0
	run_guard "$2" "$3" ;;
*)
	usage ;;
esac
