# shellcheck shell=bash
# The manual's EXAMPLES as a site copies them, for the package tests to run as they stand.
# Sourced; each function reads the manual page (plain or gzipped) given as its first argument.

# The manual's source, unzipped where it is installed that way.
manual_source() {
    if [[ $1 == *.gz ]]; then zcat "$1"; else cat "$1"; fi
}

# The literal block (.Bd -literal to .Ed, or one .Dl line) that holds TEXT, as a site types it.
# awk reads the page to its end: quitting at the block would end zcat with SIGPIPE whenever it
# had more to write, and with pipefail that failure would end the caller's script unexplained.
manual_block() {
    manual_source "$1" | awk -v text="$2" "$(manual_awk_common)"'
        !found && block_ended && index(block, text) { printf "%s", block; found = 1 }'
}

# The blocks of one EXAMPLES subsection, in order, as numbered files in OUT: N.block holds the
# text, N.action what the page says to do with it: "save PATH" (a file of the site's own), "add
# PATH" (lines for the end of that file), "server-block PATH" (lines for the server block of
# that nginx site) or "run" (commands).
manual_section_steps() {
    local manual=$1 section=$2 out=$3
    manual_source "$manual" | awk -v section="$section" -v out="$out" "$(manual_awk_common)"'
        /^\.Ss / { current = substr($0, 5) }
        current != section { next }
        !inside && !block_ended {
            # The prose before a block says where it goes: the last path it names.
            if ($0 ~ /^\.Pa /) { path = $2 }
            else if ($0 !~ /^\./ || $0 ~ /^\.Ic server$/) { prose = prose " " $0 }
        }
        block_ended {
            n++
            printf "%s", block > (out "/" n ".block")
            action = "run"
            if (prose ~ /[Ss]ave as$/ && path != "") { action = "save " path }
            else if (prose ~ /\.Ic server block/ && path != "") { action = "server-block " path }
            else if (prose ~ /[Aa]dd to$/ && path != "") { action = "add " path }
            print action > (out "/" n ".action")
            prose = ""; path = ""
        }'
}

# Carries out the steps that manual_section_steps wrote to OUT, showing each: a saved file is
# written below ROOT (the root's own folder on this machine), added lines are appended,
# server-block lines go after the server_name line of the site's file, and each command block is
# handed, on standard input, to the function named RUNNER: the test's way of running commands in
# the root.
manual_apply_steps() {
    local out=$1 root=$2 runner=$3 n action
    for ((n = 1; ; n++)); do
        [[ -f $out/$n.action ]] || return 0
        action=$(<"$out/$n.action")
        if [[ $action == run ]]; then echo "  commands:"; else echo "  $action:"; fi
        sed 's/^/      /' "$out/$n.block"
        case $action in
        save\ *) cp "$out/$n.block" "$root${action#save }" ;;
        add\ *) cat "$out/$n.block" >>"$root${action#add }" ;;
        server-block\ *)
            grep -q '^[[:space:]]*server_name ' "$root${action#server-block }" &&
                sed -i "0,/^[[:space:]]*server_name /{/^[[:space:]]*server_name /r $out/$n.block
}" "$root${action#server-block }"
            ;;
        run) "$runner" <"$out/$n.block" ;;
        esac || return
    done
}

# One subsection of the manual's EXAMPLES, every step of it, carried out as manual_apply_steps
# does, its steps kept in a new folder below WORK; false when the manual has no such subsection.
manual_apply_section() {
    local manual=$1 section=$2 root=$3 runner=$4 work=$5 steps
    steps=$(mktemp -d -p "$work")
    manual_section_steps "$manual" "$section" "$steps"
    [[ -f $steps/1.action ]] || return 1
    manual_apply_steps "$steps" "$root" "$runner"
}

# The steps of one EXAMPLES subsection that go to the file PATH, carried out in their order as
# manual_apply_steps does: of a subsection that shows each server in turn, one server's part.
# False when the subsection has no step for PATH.
manual_apply_section_to() {
    local manual=$1 section=$2 path=$3 root=$4 runner=$5 work=$6 steps picked n kept=0 action
    steps=$(mktemp -d -p "$work")
    picked=$(mktemp -d -p "$work")
    manual_section_steps "$manual" "$section" "$steps"
    for ((n = 1; ; n++)); do
        [[ -f $steps/$n.action ]] || break
        action=$(<"$steps/$n.action")
        [[ $action != run && ${action#* } == "$path" ]] || continue
        kept=$((kept + 1))
        cp "$steps/$n.action" "$picked/$kept.action"
        cp "$steps/$n.block" "$picked/$kept.block"
    done
    ((kept > 0)) || return 1
    manual_apply_steps "$picked" "$root" "$runner"
}

# The awk rules that both share: block collects a literal block with the page escapes undone,
# and block_ended is true on the line that closes one.
manual_awk_common() {
    cat <<'AWK'
function unescape(line) { gsub(/\\e/, "\\", line); gsub(/\\&/, "", line); return line }
{ block_ended = 0 }
/^\.Bd -literal/ { block = ""; inside = 1; next }
/^\.Ed/ && inside { inside = 0; block_ended = 1 }
inside { block = block unescape($0) "\n"; next }
/^\.Dl / { block = unescape(substr($0, 5)) "\n"; block_ended = 1 }
AWK
}
