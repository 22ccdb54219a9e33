#!/usr/bin/env bash
# One HTTP answer per connection, run by `ncat --ssl --sh-exec` for the update check tests.
#   version_file_server.sh STATUS BODY_FILE REQUEST_LOG DELAY_SECONDS [LOCATION]
status=$1 body=$2 log=$3 delay=$4 location=${5:-}
while IFS= read -r line; do
    line=${line%$'\r'}
    printf '%s\n' "$line" >>"$log"
    [ -z "$line" ] && break
done
sleep "$delay"
printf 'HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %s\r\nConnection: close\r\n' "$status" "$(wc -c <"$body")"
[ -n "$location" ] && printf 'Location: %s\r\n' "$location"
printf '\r\n'
cat "$body"
