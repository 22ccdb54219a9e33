#!/usr/bin/env bash
# `cmake --install` into a throwaway prefix lays out the tree the programs expect, the installed
# `orvel` finds its shipped DNS helper scripts there, its desktop entry passes
# desktop-file-validate, and in a throwaway XDG data directory the entry becomes the handler of
# orvel:// links.
set -euo pipefail
build_dir=$1
sandbox=$(cd "$(dirname "$0")/../.." && pwd -P)/scripts/sandbox

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

status=0
for file in bin/orvel bin/orvel-gui libexec/orvel/wstunnel \
    share/orvel/Docs/Updating_ORVEL.md share/orvel/Images/ORVEL-Logo.png \
    share/orvel/scripts/openvpn-dns-helper.sh share/orvel/scripts/openvpn-dns-helper-macos.sh \
    share/applications/orvel-gui.desktop share/icons/hicolor/256x256/apps/orvel-gui.png; do
    if [ ! -f "$prefix/$file" ]; then
        echo "missing from the installed tree: $file"
        status=1
    fi
done
for program in bin/orvel bin/orvel-gui libexec/orvel/wstunnel share/orvel/scripts/openvpn-dns-helper.sh; do
    [ -x "$prefix/$program" ] || { echo "not executable: $program"; status=1; }
done

# The installed `orvel` finds the scripts in share/orvel/scripts: `orvel openvpn dns install`
# copies them to /usr/local/bin, here an empty one of a sandbox's own (the real one is never
# touched: without that mount nothing runs). From inside $work, so the sandbox keeps it visible.
if ! (cd "$work" && "$sandbox" bash -euc '
    mount -t tmpfs -o mode=0755 tmpfs /usr/local/bin
    mountpoint -q /usr/local/bin
    "$1/bin/orvel" openvpn dns install
    for name in openvpn-dns-helper.sh openvpn-dns-helper-macos.sh; do
        cmp "$1/share/orvel/scripts/$name" "/usr/local/bin/$name"
    done' dns-install "$prefix" >"$work/dns-install.txt" 2>&1) ||
    ! grep -q 'Installed 2 DNS helper script(s)' "$work/dns-install.txt"; then
    echo "the installed orvel did not install its shipped DNS helper scripts:"
    cat "$work/dns-install.txt"
    status=1
fi

entry=$prefix/share/applications/orvel-gui.desktop
desktop-file-validate "$entry" || { echo "desktop-file-validate refused $entry"; status=1; }
grep -qx 'MimeType=x-scheme-handler/orvel;' "$entry" || { echo "no MimeType line for orvel://"; status=1; }
grep -qx 'Exec=orvel-gui %u' "$entry" || { echo "no Exec line handing the URL over"; status=1; }

update-desktop-database "$prefix/share/applications"
mkdir -p "$work/home" "$work/config"
handler=$(env -i PATH="$PATH" HOME="$work/home" XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS="$prefix/share" \
    XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/config" xdg-mime query default x-scheme-handler/orvel)
if [ "$handler" != "orvel-gui.desktop" ]; then
    echo "xdg-mime names '$handler' as the orvel:// handler, not orvel-gui.desktop"
    status=1
fi
exit $status
