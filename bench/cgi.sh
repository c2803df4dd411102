#!/usr/bin/env bash
# The gateway's exchange written as a shell CGI script around socat, as a benchmark comparison.
set -euo pipefail

finish() {
    printf 'Status: %s\r\n\r\n%s\n' "$1" "$1"
    exit "$2"
}

printf 'Content-Type: text/plain\r\n'
[ "${REQUEST_METHOD:-}" = POST ] || finish '405 Method Not Allowed' 1
n=${CONTENT_LENGTH:-}
case $n in '' | *[!0-9]*) finish '400 Bad Request' 1 ;; esac
[ "$n" -gt 0 ] || finish '400 Bad Request' 1

# The payload is everything after the first '=' and a zero byte; socat ends the sending
# direction when its input ends and prints the reply.
if ! reply=$({ head -c "$n" | sed 's/^[^=]*=//'; printf '\0'; } | socat - TCP:127.0.0.1:8888 2>/dev/null | tr -d '\0'); then
    head -c "$n" >/dev/null
    finish '500 Internal Server Error' 1
fi
if [ -z "$reply" ]; then
    finish '500 Internal Server Error' 0
elif [[ $reply == *http* ]]; then
    printf 'Status: 301 Moved Permanently\r\nLocation: %s\r\n\r\n' "${reply//[$'\r\n']/}"
else
    printf 'Status: 200 OK\r\n\r\n%s\n' "$reply"
fi
