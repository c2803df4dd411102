#!/usr/bin/env bash
# Starts the web servers from the templates of this folder, in the foreground and under the
# caller's control: the one way the tests, the demo and the benchmark run a server.
# Usage: source deploy/serve.sh (from bash), then:
#
#   serve_prepare DIR      DIR becomes the site: DIR/cgi-bin, DIR/htdocs and DIR/state, which
#                          the account that runs CGI (SERVE_USER, see below) can reach
#   serve_install PROGRAM [NAME]
#                          copies PROGRAM into DIR/cgi-bin as NAME (default: its own name)
#   serve_missing SERVER   prints the programs SERVER needs that are not installed
#   serve_start SERVER PORT [KEY=VALUE...]
#                          on 127.0.0.1:PORT: lighttpd (mod_cgi), apache2 (mod_cgid) or nginx
#                          (with fcgiwrap), running the gateway per request; or the gateway as
#                          FastCGI responders, SERVE_RESPONDERS of them (default 4):
#                          lighttpd-responder (mod_fastcgi starts them), apache2-responder
#                          (mod_proxy_fcgi) or nginx-responder (both to spawn-fcgi's), and
#                          nginx-go-peer: nginx-responder with the benchmark's Go peer
#                          (DIR/cgi-bin/go-peer, installed first) in the gateway's place;
#                          caddy-responder, haproxy-responder and h2o-responder, each to
#                          spawn-fcgi's responders; and h2o, running the gateway per request
#                          through H2O's fastcgi-cgi wrapper. The KEY=VALUE pairs override the
#                          template's placeholders (CGI_TIMEOUT=30 by default, and nginx's
#                          WORKERS=1; FCGI_KEEP_CONN=on FCGI_KEEPALIVE=N keep nginx's
#                          connections, FCGI_KEEPALIVE=N bounds HAProxy's, which it keeps anyway
#                          (32 by default), FCGI_KEEPALIVE_MS=N keeps H2O's for N ms);
#                          SERVE_EXTRA, when set, names lines added to the config;
#                          SERVE_FCGI_PORT, when set, has nginx-responder's responders listen
#                          on 127.0.0.1:SERVE_FCGI_PORT (TCP) in place of a Unix socket
#   serve_responder_pids   prints the PIDs of the responders running now, one a line
#   serve_wait PORT        waits (bounded) until 127.0.0.1:PORT accepts, while the server lives
#   serve_listener COMMAND...
#                          starts a program that prints one "listening on ..." line once it
#                          accepts connections (the sample backend, a test's peer) and waits
#                          for that line; SERVE_LISTENER_PID is its PID, SERVE_LISTENER_OUT a
#                          descriptor open on the rest of its standard output
#   serve_logs             prints the servers' logs
#   serve_stop             ends everything serve_start started, by PID
#
# SERVE_USER and SERVE_GROUP are www-data when this runs as the real root (the servers then
# drop to it for CGI, as installed servers do), and empty otherwise: root of a user namespace
# cannot switch users, and an ordinary user keeps its own account.

# Run rather than sourced, it has nothing to start: it shows the usage above.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    case ${1:-} in
    -h | --help)
        sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" | sed '$d'
        exit 0
        ;;
    esac
    echo "serve.sh: a set of functions to source from bash, not a program (try --help)" >&2
    exit 2
fi

serve_deploy=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# H2O's CGI wrapper, where Debian's h2o package installs it.
serve_fastcgi_cgi=/usr/share/h2o/fastcgi-cgi
# Idle FastCGI connections HAProxy keeps unless FCGI_KEEPALIVE says otherwise.
serve_haproxy_kept=32
SERVE_DIR=
SERVE_USER=
SERVE_GROUP=
SERVE_PIDS=()
# Process groups whose leader does not pass a signal on to its children (fcgiwrap's workers).
SERVE_GROUPS=()
if [[ $EUID -eq 0 && $(awk '{ print $2; exit }' /proc/self/uid_map) == 0 ]] &&
    id www-data >/dev/null 2>&1; then
    SERVE_USER=www-data
    SERVE_GROUP=www-data
fi

# The servers live in /usr/sbin, which a user's PATH often lacks.
serve_which() {
    PATH=$PATH:/usr/sbin:/sbin command -v "$1" || true
}

serve_prepare() {
    SERVE_DIR=$1
    mkdir -p "$SERVE_DIR"
    # The servers drop to SERVE_USER, which must reach the programs and the state folder.
    chmod 0755 "$SERVE_DIR"
    mkdir -p -m 0755 "$SERVE_DIR/cgi-bin" "$SERVE_DIR/htdocs" "$SERVE_DIR/state"
    if [[ -n $SERVE_USER ]]; then
        chown "$SERVE_USER:$SERVE_GROUP" "$SERVE_DIR/state"
    fi
}

serve_install() {
    install -m 0755 "$1" "$SERVE_DIR/cgi-bin/${2:-$(basename "$1")}"
}

serve_missing() {
    local program
    case $1 in
    nginx) set -- nginx fcgiwrap ;;
    nginx-responder | nginx-go-peer) set -- nginx spawn-fcgi ;;
    apache2-responder) set -- apache2 spawn-fcgi ;;
    lighttpd-responder) set -- lighttpd ;;
    caddy-responder) set -- caddy spawn-fcgi ;;
    haproxy-responder) set -- haproxy spawn-fcgi ;;
    h2o-responder) set -- h2o spawn-fcgi ;;
    h2o) set -- h2o perl "$serve_fastcgi_cgi" ;;
    esac
    for program in "$@"; do
        [[ -n $(serve_which "$program") ]] || echo "$program"
    done
}

# serve_render TEMPLATE PORT [KEY=VALUE...]: the filled template on stdout.
serve_render() {
    local template=$1 port=$2
    shift 2
    "$serve_deploy/render" "$serve_deploy/$template" PORT="$port" USER="$SERVE_USER" \
        GROUP="$SERVE_GROUP" DOC_ROOT="$SERVE_DIR/htdocs" CGI_BIN="$SERVE_DIR/cgi-bin" \
        STATE_DIR="$SERVE_DIR/state" CGI_TIMEOUT=30 FCGI_SOCKET="$SERVE_DIR/fcgi/fcgiwrap.sock" \
        FCGI_PROCS="${SERVE_RESPONDERS:-4}" FCGI_KEEP_CONN= FCGI_KEEPALIVE= FCGI_KEEPALIVE_MS= \
        FASTCGI_CGI="$serve_fastcgi_cgi" "$@"
    if [[ -n ${SERVE_EXTRA:-} ]]; then
        cat "$SERVE_EXTRA"
    fi
}

serve_start() {
    local server=$1 port=$2 config
    shift 2
    config=$SERVE_DIR/$server.conf
    case $server in
    lighttpd)
        serve_render lighttpd.conf.in "$port" "$@" >"$config"
        "$(serve_which lighttpd)" -D -f "$config" &
        SERVE_PIDS+=($!)
        ;;
    apache2)
        serve_render apache2.conf.in "$port" "$@" >"$config"
        "$(serve_which apache2)" -f "$config" -DFOREGROUND &
        SERVE_PIDS+=($!)
        ;;
    nginx | nginx-responder | nginx-go-peer)
        # Without a user line nginx, started as root, falls back to nobody, which a user
        # namespace does not map: there it keeps the root it was started as.
        local upstream=unix:$SERVE_DIR/fcgi/gateway.sock
        case $server in
        nginx)
            serve_start_fcgiwrap || return 1
            upstream=unix:$SERVE_DIR/fcgi/fcgiwrap.sock
            ;;
        nginx-responder)
            serve_start_responders cgi-gateway "${SERVE_FCGI_PORT:-}" || return 1
            [[ -z ${SERVE_FCGI_PORT:-} ]] || upstream=127.0.0.1:$SERVE_FCGI_PORT
            ;;
        nginx-go-peer) serve_start_responders go-peer || return 1 ;;
        esac
        serve_render nginx.conf.in "$port" FCGI_SERVER="$upstream" USER="${SERVE_USER:-root}" \
            GROUP="${SERVE_GROUP:-root}" WORKERS=1 "$@" >"$config"
        "$(serve_which nginx)" -e "$SERVE_DIR/state/nginx-error.log" -p "$SERVE_DIR/state" \
            -c "$config" -g 'daemon off;' &
        SERVE_PIDS+=($!)
        ;;
    lighttpd-responder)
        serve_render lighttpd-fastcgi.conf.in "$port" "$@" >"$config"
        "$(serve_which lighttpd)" -D -f "$config" &
        SERVE_PIDS+=($!)
        ;;
    apache2-responder)
        serve_start_responders cgi-gateway || return 1
        serve_render apache2-fastcgi.conf.in "$port" FCGI_SOCKET="$SERVE_DIR/fcgi/gateway.sock" \
            "$@" >"$config"
        "$(serve_which apache2)" -f "$config" -DFOREGROUND &
        SERVE_PIDS+=($!)
        ;;
    caddy-responder)
        serve_start_responders cgi-gateway || return 1
        serve_render caddy-fastcgi.conf.in "$port" FCGI_SOCKET="$SERVE_DIR/fcgi/gateway.sock" \
            "$@" >"$config"
        # Caddy switches no user itself (Debian's unit runs it as caddy, in group www-data):
        # it runs as the account that owns the responders' socket, its own state in the site.
        serve_as_user env HOME="$SERVE_DIR/state" XDG_CONFIG_HOME="$SERVE_DIR/state" \
            XDG_DATA_HOME="$SERVE_DIR/state" "$(serve_which caddy)" run --adapter caddyfile \
            --config "$config" >"$SERVE_DIR/state/caddy-output.log" 2>&1 &
        SERVE_PIDS+=($!)
        ;;
    haproxy-responder)
        serve_start_responders cgi-gateway || return 1
        serve_render haproxy-fastcgi.conf.in "$port" FCGI_SOCKET="$SERVE_DIR/fcgi/gateway.sock" \
            FCGI_KEEPALIVE="$serve_haproxy_kept" FCGI_REUSE=safe "$@" >"$config"
        # -db: in the foreground; its log goes to standard output.
        "$(serve_which haproxy)" -db -f "$config" >"$SERVE_DIR/state/haproxy-error.log" 2>&1 &
        SERVE_PIDS+=($!)
        ;;
    h2o-responder)
        serve_start_responders cgi-gateway || return 1
        serve_render h2o-fastcgi.conf.in "$port" FCGI_SOCKET="$SERVE_DIR/fcgi/gateway.sock" \
            "$@" >"$config"
        "$(serve_which h2o)" -c "$config" >"$SERVE_DIR/state/h2o-output.log" 2>&1 &
        SERVE_PIDS+=($!)
        ;;
    h2o)
        serve_render h2o.conf.in "$port" "$@" >"$config"
        "$(serve_which h2o)" -c "$config" >"$SERVE_DIR/state/h2o-output.log" 2>&1 &
        SERVE_PIDS+=($!)
        ;;
    *)
        echo "serve: unknown server '$server'" >&2
        return 2
        ;;
    esac
}

# Runs a command as the account that runs CGI, where there is one to switch to.
serve_as_user() {
    if [[ -n $SERVE_USER ]]; then
        exec setpriv --reuid="$SERVE_USER" --regid="$SERVE_GROUP" --init-groups "$@"
    fi
    exec "$@"
}

# fcgiwrap runs the gateway per request for nginx, as the user nginx's workers run as, so that
# they may use its socket; several workers (SERVE_FCGIWRAP_CHILDREN, 4 by default), so that a
# request stuck on the backend does not hold up the next one.
serve_start_fcgiwrap() {
    local wrap=("$(serve_which fcgiwrap)" -c "${SERVE_FCGIWRAP_CHILDREN:-4}"
        -s "unix:$SERVE_DIR/fcgi/fcgiwrap.sock") i
    mkdir -p -m 0755 "$SERVE_DIR/fcgi"
    if [[ -n $SERVE_USER ]]; then
        chown "$SERVE_USER:$SERVE_GROUP" "$SERVE_DIR/fcgi"
        wrap=(setpriv --reuid="$SERVE_USER" --regid="$SERVE_GROUP" --init-groups "${wrap[@]}")
    fi
    setsid "${wrap[@]}" &
    SERVE_PIDS+=($!)
    SERVE_GROUPS+=($!)
    for ((i = 0; i < 200; i++)); do
        [[ -S $SERVE_DIR/fcgi/fcgiwrap.sock ]] && return 0
        kill -0 "${SERVE_PIDS[-1]}" 2>/dev/null || break
        sleep 0.05
    done
    echo "serve: fcgiwrap did not come up" >&2
    return 1
}

# serve_start_responders PROGRAM [TCP-PORT]: spawn-fcgi binds and listens on the socket (or on
# 127.0.0.1:TCP-PORT) before it starts SERVE_RESPONDERS processes of DIR/cgi-bin/PROGRAM on it,
# as the account that runs CGI, and ends; their PIDs come from its report. A Unix socket belongs
# to that account too, so that the web server's workers may connect; a TCP port has no owner.
serve_start_responders() {
    local program=$1 tcp_port=${2:-} pid
    # The manual's listen backlog (spawn-fcgi's own is 1024); SERVE_BACKLOG sets another.
    local spawn=("$(serve_which spawn-fcgi)" -F "${SERVE_RESPONDERS:-4}" -b "${SERVE_BACKLOG:-4096}")
    if [[ -n $tcp_port ]]; then
        spawn+=(-a 127.0.0.1 -p "$tcp_port")
    else
        spawn+=(-s "$SERVE_DIR/fcgi/gateway.sock" -M 0660)
    fi
    mkdir -p -m 0755 "$SERVE_DIR/fcgi"
    if [[ -n $SERVE_USER ]]; then
        chown "$SERVE_USER:$SERVE_GROUP" "$SERVE_DIR/fcgi"
        spawn+=(-u "$SERVE_USER" -g "$SERVE_GROUP")
        [[ -n $tcp_port ]] || spawn+=(-U "$SERVE_USER" -G "$SERVE_GROUP")
    fi
    # A file, not a pipe: the gateways must not hold the reader of a pipe open.
    if ! "${spawn[@]}" -- "$SERVE_DIR/cgi-bin/$program" >"$SERVE_DIR/state/spawn-fcgi.log" 2>&1; then
        echo "serve: spawn-fcgi failed: $(cat "$SERVE_DIR/state/spawn-fcgi.log")" >&2
        return 1
    fi
    for pid in $(sed -n 's/.*child spawned successfully: PID: \([0-9]*\).*/\1/p' \
        "$SERVE_DIR/state/spawn-fcgi.log"); do
        SERVE_PIDS+=("$pid")
    done
}

# The responders running now: processes of the site's gateway or Go peer whose descriptor 0 is
# a socket.
serve_responder_pids() {
    local dir
    for dir in /proc/[0-9]*; do
        [[ ($dir/exe -ef $SERVE_DIR/cgi-bin/cgi-gateway || $dir/exe -ef $SERVE_DIR/cgi-bin/go-peer) &&
            $(readlink "$dir/fd/0" 2>/dev/null) == socket:* ]] && echo "${dir#/proc/}"
    done
    return 0
}

# The servers print no readiness line: a connect is polled a bounded number of times.
serve_wait() {
    local port=$1 i
    for ((i = 0; i < 200; i++)); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        kill -0 "${SERVE_PIDS[-1]}" 2>/dev/null || break
        sleep 0.05
    done
    echo "serve: nothing answers on 127.0.0.1:$port" >&2
    serve_logs >&2
    return 1
}

serve_listener() {
    local line
    exec {SERVE_LISTENER_OUT}< <(exec "$@")
    SERVE_LISTENER_PID=$!
    SERVE_PIDS+=("$SERVE_LISTENER_PID")
    if ! read -r -t 30 -u "$SERVE_LISTENER_OUT" line || [[ $line != "listening on "* ]]; then
        echo "serve: $1 did not start listening${line:+: $line}" >&2
        return 1
    fi
}

serve_logs() {
    local log
    for log in "$SERVE_DIR"/state/*.log; do
        [[ -s $log ]] && sed "s|^|$(basename "$log"): |" "$log" | tail -n 40
    done
    return 0
}

# TERM to each, a bounded wait, then KILL; the servers' CGI children go with them.
serve_stop() {
    local pid i
    for pid in "${SERVE_GROUPS[@]}"; do
        kill -- "-$pid" 2>/dev/null || true
    done
    for pid in "${SERVE_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${SERVE_PIDS[@]}"; do
        for ((i = 0; i < 100; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    SERVE_PIDS=()
    SERVE_GROUPS=()
}
