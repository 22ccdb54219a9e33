#!/bin/bash
# Stands in for openvpn in the sandbox: records its arguments, writes its log and PID file where
# told, and as a daemon brings up a tun0 (a persistent tun device with 10.8.0.6, the gateway
# 10.8.0.1 made local so that it answers pings) until SIGTERM. A configuration line
# "stand-in: <mode>" picks another behaviour: "fail" (says what it reads on standard output, then
# refuses on standard error and exits 1), "ignore-term" (only SIGKILL ends it), "no-device" (runs
# as a daemon but never brings tun0 up), "hold" (waits 30 s in the foreground, as a password
# prompt may, then refuses).
printf '%s\n' "$@" > /tmp/openvpn-args
log= pid= config= daemon=
while [ $# -gt 0 ]; do
    case "$1" in
        --config) config=$2; shift ;;
        --log) log=$2; shift ;;
        --writepid) pid=$2; shift ;;
        --daemon) daemon=1; [ $# -gt 1 ] && shift ;;
    esac
    shift
done
mode=$(sed -n 's/^stand-in: //p' "$config")
if [ "$mode" = hold ]; then
    sleep 30
    exit 1
fi
if [ "$mode" = fail ]; then
    echo "stand-in openvpn reading $config"
    echo "Options error: stand-in refuses this configuration" >&2
    exit 1
fi
[ -n "$log" ] && echo "stand-in openvpn started with $config" >> "$log"
[ -n "$daemon" ] || exit 0
(
    if [ "$mode" = ignore-term ]; then trap '' TERM; else trap 'ip link del tun0 2>/dev/null; exit 0' TERM; fi
    [ -n "$pid" ] && echo $BASHPID > "$pid"
    if [ "$mode" = no-device ]; then while :; do sleep 0.1; done; fi
    ip tuntap add dev tun0 mode tun
    ip addr add 10.8.0.6/24 dev tun0
    ip link set tun0 up
    ip addr add 10.8.0.1/32 dev lo 2>/dev/null
    while :; do sleep 0.1; done
) </dev/null >/dev/null 2>&1 &
# The kernel removes a real openvpn's tun device when openvpn ends, however it ends. This one is
# persistent, so a watcher that does not answer to the name openvpn removes it then.
bash -c 'while [ -e "/proc/$1" ] && ! grep -q "^State:.*Z" "/proc/$1/status"; do sleep 0.1; done
    ip link del tun0' _ $! </dev/null >/dev/null 2>&1 &
exit 0
