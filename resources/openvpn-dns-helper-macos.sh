#!/bin/bash
# Lab DNS for the OpenVPN tunnel on macOS. Run as root:
#   openvpn-dns-helper-macos.sh start   a resolver file sends lookups under the lab domain to the lab DNS server
#   openvpn-dns-helper-macos.sh stop    removes it
set -u

VPN_DOMAIN="lab.example.net"
DEFAULT_DNS="172.25.250.254"
RESOLVER_DIR="/etc/resolver"

die() { echo "openvpn-dns-helper-macos: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "must run as root"

# The user at the console asked for this; their home holds the configured server.
user=${SUDO_USER:-$(stat -f %Su /dev/console 2>/dev/null || echo root)}
home=$(dscl . -read "/Users/$user" NFSHomeDirectory 2>/dev/null | awk '{print $2}')
[ -n "$home" ] || home=/var/root

lab_dns() {
    local value
    value=$(head -c 64 "$home/.orvel_vpn_dns.conf" 2>/dev/null | tr -d ' \t\r\n')
    [[ "$value" =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || value=
    echo "${value:-$DEFAULT_DNS}"
}

flush() {
    dscacheutil -flushcache 2>/dev/null || true
    killall -HUP mDNSResponder 2>/dev/null || true
}

start() {
    local server
    server=$(lab_dns)
    ifconfig | grep -q utun || die "VPN interface (utun) not found"
    mkdir -p "$RESOLVER_DIR" || die "cannot create $RESOLVER_DIR"
    rm -f "$RESOLVER_DIR/$VPN_DOMAIN"
    printf 'nameserver %s\n' "$server" > "$RESOLVER_DIR/$VPN_DOMAIN" || die "cannot write the resolver file"
    chmod 644 "$RESOLVER_DIR/$VPN_DOMAIN"
    flush
    echo "Lab DNS $server configured for *.$VPN_DOMAIN"
}

stop() {
    rm -f "$RESOLVER_DIR/$VPN_DOMAIN"
    flush
    echo "DNS restored"
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
