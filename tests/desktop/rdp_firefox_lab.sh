#!/usr/bin/env bash
# The lab side for the desktop's RDP and Firefox tests, in a network namespace of its own:
# the practice lab (tunnel server and workstation sshd), a lab workstation screen served over
# RDP by freerdp-shadow-cli on the lab side's 127.0.0.1:3389, and an intranet web server on
# 172.25.250.20:80 known to the tunnel server as intranet.lab.example.net. From the client's
# side only the tunnel server (192.0.2.2:8443) is reachable.
# Runs inside scripts/sandbox: usage rdp_firefox_lab.sh STATE_DIR WSTUNNEL SOURCE_DIR
set -euo pipefail
state=$1 wstunnel=$2 root=$3

in_lab() { ip netns exec lab "$@"; }
# Waits until host:port accepts inside the lab namespace.
lab_listening() {
    for _ in $(seq 1 150); do
        in_lab bash -c "(exec 3<>/dev/tcp/$1/$2) 2>/dev/null" && return 0
        sleep 0.1
    done
    echo "lab: nothing listens on $1:$2" >&2
    return 1
}

mkdir -p "$state/www" /run/netns
mountpoint -q /run/netns || mount -t tmpfs tmpfs /run/netns
ip netns add lab
ip link add veth-client type veth peer name veth-lab netns lab
ip addr add 192.0.2.1/30 dev veth-client
ip link set veth-client up
ip -n lab link set lo up
ip -n lab addr add 192.0.2.2/30 dev veth-lab
ip -n lab link set veth-lab up
ip -n lab addr add 172.25.250.20/32 dev lo

# Every background program writes to its own log, so that nothing holds our output open.
in_lab Xvfb :50 -screen 0 1024x768x24 -nolisten tcp </dev/null >"$state/xvfb-lab.log" 2>&1 &
for _ in $(seq 1 300); do [ -S /tmp/.X11-unix/X50 ] && break; sleep 0.05; done
[ -S /tmp/.X11-unix/X50 ] || { echo "lab: no X display :50" >&2; cat "$state/xvfb-lab.log" >&2; exit 1; }
# Debug logging is what names the accepted client and its connection states; line-buffered, so
# that each state shows in the log as it is reached. A display that is not ready yet makes the
# server give up at once, so it gets a few tries.
for _ in 1 2 3 4 5; do
    DISPLAY=:50 WLOG_LEVEL=DEBUG in_lab stdbuf -oL freerdp-shadow-cli /port:3389 /bind-address:127.0.0.1 -auth \
        /sec:tls </dev/null >>"$state/shadow.log" 2>&1 &
    shadow=$!
    for _ in $(seq 1 100); do
        in_lab bash -c "(exec 3<>/dev/tcp/127.0.0.1/3389) 2>/dev/null" && break 2
        kill -0 "$shadow" 2>/dev/null || break
        sleep 0.1
    done
    kill "$shadow" 2>/dev/null || true
    sleep 1
done

printf '<html><body><h1>Lab intranet</h1></body></html>\n' >"$state/www/index.html"
(cd "$state/www" && exec ip netns exec lab python3 -u -m http.server --bind 172.25.250.20 80) \
    </dev/null >"$state/http.log" 2>&1 &

ORVEL_LAB_DIR="$state/lab" ORVEL_LAB_WS_HOST=0.0.0.0 ORVEL_WSTUNNEL="$wstunnel" \
    ORVEL_LAB_MAPS="intranet.lab.example.net:80=172.25.250.20:80" \
    in_lab "$root/scripts/lab" start </dev/null >"$state/lab-start.log" 2>&1 || { cat "$state/lab-start.log"; exit 1; }

lab_listening 127.0.0.1 3389 || { cat "$state/shadow.log" "$state/xvfb-lab.log"; ls -la /tmp/.X11-unix; exit 1; }
lab_listening 172.25.250.20 80 || { cat "$state/http.log"; exit 1; }
echo "lab ready"
