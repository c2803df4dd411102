# podman for the container tests and the scale-out benchmark: a private podman whose storage,
# run state, network configuration and addresses live in one temporary folder, so that parallel
# runs and other users of the machine never meet its images, pods or volumes.
# Source it from bash (set -euo pipefail), then:
#
#   pod_require BUILD      exits 77 with one line where podman cannot run here (1 when it is
#                          missing and GATEWAY_REQUIRE_SERVERS is set); else sets up the private
#                          podman (POD_DIR) and builds the pod's images from BUILD with
#                          scripts/image --pod
#   pod_play NAME PORT     plays deploy/kubernetes/cgi-gateway.yaml as Deployment NAME with its
#                          hostPort on 127.0.0.1:PORT (the file as it is for cgi-gateway 8080)
#                          and waits, bounded, until the pod answers through it
#   pod_answers PORT       true once /healthz/pod on 127.0.0.1:PORT gives 200
#   pod_container NAME PART
#                          the name podman gives container PART (nginx, responder, backend) of
#                          Deployment NAME's pod
#   pod_probes             the exec probes of the manifest, one a line: PART KIND WORD...
#                          (KIND is readinessProbe or livenessProbe)
#   pod_podman ARG...      podman, less its complaint that it has no systemd for the probes'
#                          timers (the tests run the probes themselves)
#   pod_down NAME          podman kube down of what pod_play NAME played
#   pod_front PORT POD-PORT...
#                          nginx on 127.0.0.1:PORT passing requests round-robin to the pods'
#                          hostPorts (front.conf.in); the first front's log is
#                          $POD_DIR/front/access.log, a further one's $POD_DIR/front-PORT/
#   pod_usage NAME         per part of Deployment NAME's pod: "PART CPU-NS PEAK-BYTES", the
#                          CPU time its processes used and the peak of its memory cgroup
#   pod_cleanup            the front stopped, every pod down, the private podman reset and its folder removed
#
# It must run in a network namespace of its own (scripts/in-netns): the pods' bridge, their
# addresses and the port forwarding rules are made in the caller's namespace.

pod_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
POD_MANIFEST=$pod_root/deploy/kubernetes/cgi-gateway.yaml
POD_DIR=
POD_PLAYED=()
# The fronts are started and stopped as the other tests' servers are.
# shellcheck source=/dev/null
source "$pod_root/deploy/serve.sh"

pod_require() {
    local build=$1 version out status
    if ! command -v podman >/dev/null; then
        echo "SKIP: podman is not installed (scripts/install-deps container)"
        [[ -n ${GATEWAY_REQUIRE_SERVERS:-} ]] && exit 1
        exit 77
    fi
    if [[ $EUID -ne 0 || $(awk '{ print $2; exit }' /proc/self/uid_map) != 0 ]]; then
        echo "SKIP: the pod tests run podman as the real root, and this is not"
        exit 77
    fi
    # podman's storage makes / a slave mount, in a mount namespace of its own, to unpack each
    # layer; where / is no mount point (a plain chroot) that fails, and so does every image.
    if ! unshare -m --propagation slave true 2>/dev/null; then
        echo "SKIP: podman cannot unpack an image here: / is no mount point (as in a chroot)," \
            "so unshare -m --propagation slave fails"
        exit 77
    fi
    POD_DIR=$(mktemp -d "${TMPDIR:-/tmp}/cgi-gateway-pod.XXXXXX")
    mkdir -p "$POD_DIR/network"
    # Debian's podman 4.3 needs runc (crun refuses hybrid cgroups), limits it can set, and no
    # systemd; its healthchecks, which need systemd's timers, are run by hand. Its per-boot state
    # (tmp_dir: locks, the containers' exit files) is this run's own too: in the shared
    # /run/libpod, another run's system reset took it away, and that run's cleanup then left
    # its pods running.
    cat >"$POD_DIR/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1000:1000"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
tmp_dir = "$POD_DIR/tmp"
events_logger = "file"
events_logfile_path = "$POD_DIR/events.log"
[network]
network_backend = "cni"
network_config_dir = "$POD_DIR/network"
CONF
    cat >"$POD_DIR/storage.conf" <<CONF
[storage]
driver = "overlay"
graphroot = "$POD_DIR/storage"
runroot = "$POD_DIR/run"
CONF
    # The pods' bridge exists only in this network namespace; its addresses are handed out from
    # a folder of this run's own.
    cat >"$POD_DIR/network/podman.conflist" <<CONF
{
  "cniVersion": "0.4.0",
  "name": "podman",
  "plugins": [
    { "type": "bridge", "bridge": "cni-podman0", "isGateway": true, "ipMasq": true,
      "hairpinMode": true,
      "ipam": { "type": "host-local", "dataDir": "$POD_DIR/addresses",
                "routes": [{ "dst": "0.0.0.0/0" }],
                "ranges": [[{ "subnet": "10.88.0.0/16", "gateway": "10.88.0.1" }]] } },
    { "type": "portmap", "capabilities": { "portMappings": true } },
    { "type": "firewall" },
    { "type": "tuning" }
  ]
}
CONF
    export CONTAINERS_CONF=$POD_DIR/containers.conf
    export CONTAINERS_STORAGE_CONF=$POD_DIR/storage.conf
    trap pod_cleanup EXIT

    "$pod_root/scripts/image" --build "$build" --pod >"$POD_DIR/images" 2>&1 || {
        cat "$POD_DIR/images"
        echo "FAIL: scripts/image --pod"
        exit 1
    }
    version=$(tail -n 1 "$POD_DIR/images")
    version=${version##*:}
    # A container that runs at all: the helper's usage error (2) is the expected answer.
    status=0
    out=$(podman run --rm --network none --entrypoint /cgi-gateway-pod \
        "localhost/cgi-gateway:$version" 2>&1) || status=$?
    if [[ $status -ne 2 ]]; then
        echo "SKIP: podman cannot run a container here: $(grep -m1 -i 'error' <<<"$out" || head -n1 <<<"$out")"
        exit 77
    fi
}

# podman would run a probe on a timer of systemd's, and complains at every change of a
# container with probes where there is none. Its own healthcheck cannot run these probes
# either: it runs each through /bin/sh, which the images do not have.
# Its standard error goes through a file: podman's conmon, which outlives the command, keeps it
# open, and a pipe would hold the test's output open as long as any container lives.
pod_podman() {
    local status=0
    podman "$@" 2>"$POD_DIR/podman.err" || status=$?
    grep -v 'unable to get systemd connection' "$POD_DIR/podman.err" >&2 || true
    return "$status"
}

pod_container() {
    echo "$1-pod-0-$2"
}

# The manifest's probes are written `command: [WORD, ...]`, each word plain or in double quotes.
pod_probes() {
    awk '
        /^        - name: / { part = $3 }
        /^          (readiness|liveness)Probe:$/ { kind = $1; sub(":", "", kind) }
        /^              command: \[/ {
            line = $0
            sub(/^ *command: \[/, "", line); sub(/\]$/, "", line); gsub(/"/, "", line)
            gsub(/, /, " ", line)
            print part, kind, line
        }' "$POD_MANIFEST"
}

pod_answers() {
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$1/healthz/pod") == 200 ]]
}

# Bounded: 30 s at most, polled every 50 ms.
pod_wait() {
    local port=$1 tries
    for ((tries = 0; tries < 600; tries++)); do
        pod_answers "$port" && return 0
        sleep 0.05
    done
    return 1
}

pod_play() {
    local name=$1 port=$2 manifest=$POD_MANIFEST
    if [[ $name != cgi-gateway || $port != 8080 ]]; then
        manifest=$POD_DIR/$name.yaml
        # podman plays an emptyDir as a named volume of the same name, which every pod it
        # plays shares; a cluster gives each pod its own. Each further pod's volumes get its
        # own names here.
        sed -e "s/^  name: cgi-gateway$/  name: $name/" -e "s/hostPort: 8080$/hostPort: $port/" \
            -e "s/name: \(socket\|nginx-tmp\)\(,\|$\)/name: $name-\1\2/" \
            "$POD_MANIFEST" >"$manifest"
    fi
    POD_PLAYED+=("$manifest")
    # The pods join the network of this run's own configuration, whose addresses are handed
    # out from its folder (podman's default for kube play keeps them in /var/lib/cni). Without
    # --build=false, podman would build an image from a folder of the image's name in the
    # working folder (a build folder's cgi-gateway) in place of the one built.
    if ! pod_podman kube play --build=false --network podman "$manifest" >/dev/null; then
        echo "FAIL: podman kube play of $name"
        return 1
    fi
    pod_wait "$port" || {
        echo "FAIL: pod $name does not answer on 127.0.0.1:$port"
        local part
        for part in nginx responder backend; do
            podman logs "$(pod_container "$name" "$part")" 2>&1 | tail -n 5 | sed "s|^|$part: |"
        done
        return 1
    }
}

pod_down() {
    local manifest=$POD_DIR/$1.yaml
    [[ $1 == cgi-gateway ]] && manifest=$POD_MANIFEST
    pod_podman kube down "$manifest" >/dev/null
}

pod_front() {
    local port=$1 servers="" pod_port dir=$POD_DIR/front
    shift
    for pod_port in "$@"; do
        # A pod that failed is left out for 10 s, then tried again.
        servers+="server 127.0.0.1:$pod_port max_fails=1 fail_timeout=10s; "
    done
    ((${#SERVE_PIDS[@]} == 0)) || dir+=-$port
    mkdir -p "$dir"
    "$pod_root/deploy/render" "$pod_root/test/container/front.conf.in" PORT="$port" \
        STATE_DIR="$dir" SERVERS="$servers" >"$dir/nginx.conf"
    "$(serve_which nginx)" -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
    SERVE_PIDS+=($!)
    serve_wait "$port" || {
        echo "FAIL: the front does not answer on 127.0.0.1:$port"
        cat "$dir/error.log" 2>/dev/null
        return 1
    }
}

pod_usage() {
    local part pid cgroup
    for part in nginx responder backend; do
        pid=$(podman inspect --format '{{.State.Pid}}' "$(pod_container "$1" "$part")")
        cgroup=$(awk -F: '$2 == "memory" { print $3 }' "/proc/$pid/cgroup")
        echo "$part $(cat "/sys/fs/cgroup/cpuacct$cgroup/cpuacct.usage" 2>/dev/null ||
            cat "/sys/fs/cgroup/cpu,cpuacct$cgroup/cpuacct.usage")" \
            "$(cat "/sys/fs/cgroup/memory$cgroup/memory.max_usage_in_bytes")"
    done
}

pod_cleanup() {
    local manifest
    [[ -n $POD_DIR ]] || return 0
    serve_stop
    for manifest in "${POD_PLAYED[@]}"; do
        podman kube down "$manifest" >/dev/null 2>&1 || true
    done
    podman system reset --force >/dev/null 2>&1 || true
    # Every conmon of this run's podman names its configuration; none may outlive the run.
    local pid left=()
    for pid in $(pgrep -x conmon || true); do
        tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "CONTAINERS_CONF=$CONTAINERS_CONF" ||
            continue
        left+=("$pid")
        mapfile -t -O "${#left[@]}" left < <(pgrep -P "$pid" || true)
    done
    if ((${#left[@]} > 0)); then
        echo "FAIL: podman left processes running after the reset, ended now: ${left[*]}" >&2
        kill -KILL "${left[@]}" 2>/dev/null || true
    fi
    # Nothing of podman's may still be mounted under the folder before it goes.
    if [[ -n $(findmnt -rn -o TARGET | grep -F "$POD_DIR/" || true) ]]; then
        echo "FAIL: still mounted under $POD_DIR, left in place" >&2
        return 1
    fi
    rm -rf "$POD_DIR"
    POD_DIR=
}
