#!/bin/bash
# Lab DNS for the OpenVPN tunnel on Linux. Run as root:
#   openvpn-dns-helper.sh start   send lookups under the lab domain to the lab DNS server
#   openvpn-dns-helper.sh stop    put the previous DNS settings back
# With systemd-resolved the tunnel interface gets the lab server and the lab domain as its
# routing domain; without it /etc/resolv.conf is replaced (the previous one kept as a backup).
set -u

VPN_DOMAIN="lab.example.net"
VPN_INTERFACE="tun0"
DEFAULT_DNS="172.25.250.254"
RESOLV_CONF="/etc/resolv.conf"
BACKUP="/etc/resolv.conf.orvel-backup"

die() { echo "openvpn-dns-helper: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "must run as root"

# The user who asked (through sudo), whose home holds the configured server and the state marker.
user=${SUDO_USER:-root}
home=$(getent passwd "$user" | cut -d: -f6)
[ -n "$home" ] || home=/root

lab_dns() {
    local value
    value=$(head -c 64 "$home/.orvel_vpn_dns.conf" 2>/dev/null | tr -d ' \t\r\n')
    if [[ "$value" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
        local IFS=.
        for part in $value; do [ $((10#$part)) -le 255 ] || value=; done
    else
        value=
    fi
    echo "${value:-$DEFAULT_DNS}"
}

# Written as that user, so root never writes through a link someone left in a home directory.
mark_state() {
    local file="$home/.orvel_vpn_dns_state"
    if [ "$user" = root ]; then
        printf '%s\n' "$1" > "$file" 2>/dev/null || true
    else
        sudo -u "$user" sh -c 'printf "%s\n" "$1" > "$2"' _ "$1" "$file" 2>/dev/null || true
    fi
}

uses_resolved() {
    command -v resolvectl >/dev/null 2>&1 && [ -d /run/systemd/resolve ] &&
        systemctl is-active --quiet systemd-resolved 2>/dev/null
}

start() {
    local server
    server=$(lab_dns)
    [ -d "/sys/class/net/$VPN_INTERFACE" ] || die "VPN interface $VPN_INTERFACE not found"
    if uses_resolved; then
        resolvectl dns "$VPN_INTERFACE" "$server" || die "resolvectl dns failed"
        resolvectl domain "$VPN_INTERFACE" "~$VPN_DOMAIN" || die "resolvectl domain failed"
        resolvectl flush-caches 2>/dev/null || true
        mark_state CONFIGURED
    else
        # The first backup is the user's own file; a second start keeps it.
        if [ ! -e "$BACKUP" ] && [ ! -L "$BACKUP" ]; then
            cp -P "$RESOLV_CONF" "$BACKUP" || die "cannot back up $RESOLV_CONF"
        fi
        local new
        new=$(mktemp /etc/.resolv.conf.orvel.XXXXXX) || die "cannot write in /etc"
        {
            echo "# ORVEL lab DNS (openvpn-dns-helper.sh); 'openvpn-dns-helper.sh stop' restores the previous file"
            echo "nameserver $server"
            grep -E '^[[:space:]]*nameserver[[:space:]]' "$BACKUP" 2>/dev/null | grep -vF "$server"
            echo "search $VPN_DOMAIN"
        } > "$new"
        chmod 644 "$new"
        mv -f "$new" "$RESOLV_CONF" || { rm -f "$new"; die "cannot replace $RESOLV_CONF"; }
    fi
    echo "Lab DNS $server configured for *.$VPN_DOMAIN"
}

stop() {
    if uses_resolved; then
        if [ -d "/sys/class/net/$VPN_INTERFACE" ]; then
            resolvectl revert "$VPN_INTERFACE" || die "resolvectl revert failed"
        fi
        resolvectl flush-caches 2>/dev/null || true
        mark_state REVERTED
    fi
    if [ -e "$BACKUP" ] || [ -L "$BACKUP" ]; then
        mv -f "$BACKUP" "$RESOLV_CONF" || die "cannot restore $RESOLV_CONF"
    fi
    echo "DNS restored"
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
