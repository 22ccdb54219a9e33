#!/usr/bin/env bash
# `orvel sshuttle` through a classroom's proxy reaches a service in the lab network only while it
# runs. The lab (tunnel server, workstation sshd, a service on 172.25.250.10) lives in a network
# namespace of its own; from the client's side only the tunnel server's port is reachable.
# Runs inside scripts/sandbox: usage sshuttle_routes.sh ORVEL WSTUNNEL SOURCE_DIR
set -euo pipefail
set -m  # background jobs get their own process group and keep Ctrl-C at its default
orvel=$1 wstunnel=$2 root=$3

fail() { echo "FAIL: $*" >&2; exit 1; }
reach_service() { timeout 5 ncat --recv-only --wait 2 172.25.250.10 8080 2>/dev/null; }

mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
ip netns add lab
ip link add veth-client type veth peer name veth-lab netns lab
ip addr add 192.0.2.1/30 dev veth-client
ip link set veth-client up
ip -n lab link set lo up
ip -n lab addr add 192.0.2.2/30 dev veth-lab
ip -n lab link set veth-lab up
ip -n lab addr add 172.25.250.10/32 dev lo
# The client's own route to the lab subnets leads nowhere (as a laptop's default route would,
# for private lab addresses); only sshuttle's redirect can carry that traffic.
ip link add nowhere0 type veth peer name nowhere1
ip link set nowhere0 up
ip link set nowhere1 up
ip route add 172.25.0.0/16 dev nowhere0

ip netns exec lab ncat -lk 172.25.250.10 8080 -c 'printf lab-service' &
ORVEL_LAB_DIR=/tmp/lab ORVEL_LAB_WS_HOST=0.0.0.0 ORVEL_WSTUNNEL="$wstunnel" \
    ip netns exec lab "$root/scripts/lab" start >/tmp/lab-start.log

mkdir -p "$HOME/.orvel"
printf '[ssh]\nuser = %s\nidentity_file = /tmp/lab/client_key\n' "$(id -un)" > "$HOME/.orvel/settings.conf"
"$orvel" connect wss://192.0.2.2:8443 >/tmp/connect.log || { cat /tmp/connect.log; fail "connect"; }

[ -z "$(reach_service)" ] || fail "the lab service is reachable without sshuttle"

"$orvel" sshuttle --user "$(id -un)" >/tmp/sshuttle.log 2>&1 &
job=$!
for _ in $(seq 1 60); do
    [ "$(reach_service)" = lab-service ] && break
    kill -0 "$job" 2>/dev/null || { cat /tmp/sshuttle.log; fail "sshuttle ended early"; }
    sleep 0.5
done
[ "$(reach_service)" = lab-service ] || { cat /tmp/sshuttle.log; fail "the lab service is not reachable through sshuttle"; }

kill -INT -- "-$job"
status=0
wait "$job" || status=$?
[ "$status" -eq 130 ] || { cat /tmp/sshuttle.log; fail "exit status $status after Ctrl-C, expected 130"; }
grep -q 'SSHuttle stopped by user' /tmp/sshuttle.log || fail "no stop message"
sleep 0.5
[ -z "$(reach_service)" ] || fail "the lab service is still reachable after sshuttle stopped"
echo "sshuttle routed the lab network only while it ran"
