#!/usr/bin/env bash
# Shows the velmor-launcher daemon at work. It installs the build dependencies that
# are missing, builds the daemon and the test signing tool in build-demo/ (a tree of
# its own, configured with the TEST-ONLY keys whatever else is built), lays out a
# launcher directory in a temporary folder with two agent versions signed with the
# TEST-ONLY keys, and runs the daemon: the higher version starts, the lower one is
# deleted, and the agent is started again after it exits. Ctrl-C (or the end of
# --seconds N) sends the daemon SIGTERM and prints its exit status. The script fails
# when no agent was started or the daemon did not exit with status 0.
#
#   scripts/demo.sh [--seconds N]
set -euo pipefail

usage() {
    echo "usage: $0 [--seconds N]" >&2
    exit 2
}

seconds=0
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds)
            [ $# -ge 2 ] || usage
            seconds="$2"
            shift 2
            ;;
        --seconds=*)
            seconds="${1#--seconds=}"
            shift
            ;;
        -h | --help) usage ;;
        *) usage ;;
    esac
done
case "$seconds" in
    '' | *[!0-9]*) usage ;;
esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -t 1 ]; then
    say() { printf '\033[1mdemo:\033[0m %s\n' "$*"; }
else
    say() { printf 'demo: %s\n' "$*"; }
fi

# --- dependencies: ask dpkg, install only what is missing -------------------------
# shellcheck source=scripts/common.sh
source "$root/scripts/common.sh"
install_missing_packages

# --- build --------------------------------------------------------------------------
tree="$root/build-demo"
say "building velmor-launcher and the test signing tool in build-demo/"
configure_test_tree "$tree" -DQUORV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$tree" --target velmor-launcher velmor-sign-test -j"$(nproc)" >/dev/null
daemon_binary="$tree/bin/velmor-launcher"
sign="$tree/bin/velmor-sign-test"

# --- a launcher directory with two signed agent versions ----------------------------
work="$(mktemp -d /tmp/velmor-demo-XXXXXX)"
launcher="$work/velmor"
state="$work/state"
mkdir -p "$launcher" "$state"
cp "$daemon_binary" "$launcher/velmor-launcher"

daemon=""
cleanup() {
    if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
        kill -KILL "$daemon" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# add_agent VERSION SIGNING: a shell agent that says what it is every second and
# ends when $state/stop exists.
add_agent() {
    local version="$1" signing="$2" directory="$launcher/$1"
    mkdir -p "$directory"
    cat >"$directory/velmor" <<EOF
#!/bin/sh
echo "\$\$ $version" > '$state/running'
echo "  [agent $version, pid \$\$] started in \$(pwd)"
n=0
while [ ! -e '$state/stop' ]; do
  n=\$((n + 1))
  echo "  [agent $version, pid \$\$] running, \$n s"
  sleep 1
done
rm -f '$state/stop' '$state/running'
echo "  [agent $version, pid \$\$] asked to stop: exiting"
exit 0
EOF
    chmod 0755 "$directory/velmor"
    "$sign" "$signing" "$directory/velmor"
    : >"$directory/.ready"
}
add_agent 1.0.0 detached
add_agent 1.1.0 footer

say "launcher directory $launcher:"
(cd "$launcher" && find . -mindepth 1 | LC_ALL=C sort | sed 's|^\./|  |')

# --- run the daemon -----------------------------------------------------------------
interrupted=0
trap 'interrupted=1' INT TERM
started=$SECONDS
# Job control puts the daemon in a process group of its own, so Ctrl-C reaches this
# script alone and the daemon is stopped the way a service manager stops it.
set -m
"$launcher/velmor-launcher" &
daemon=$!
set +m
say "started the daemon, pid $daemon; it waits 5 s before its first look at the directory"
if [ "$seconds" -gt 0 ]; then
    say "it will be stopped after $seconds s (or on Ctrl-C)"
else
    say "press Ctrl-C to stop it"
fi

# Sleeps in small steps; false once it is time to stop.
keep_going() {
    if [ "$interrupted" -eq 1 ] || ! kill -0 "$daemon" 2>/dev/null; then
        return 1
    fi
    if [ "$seconds" -gt 0 ] && [ $((SECONDS - started)) -ge "$seconds" ]; then
        return 1
    fi
    sleep 0.2 &
    wait $! || true
    return 0
}

# Waits until an agent runs whose pid differs from $1; sets agent_pid and agent_version.
wait_for_agent() {
    while keep_going; do
        if [ -s "$state/running" ]; then
            read -r agent_pid agent_version <"$state/running" || true
            if [ -n "${agent_pid:-}" ] && [ "$agent_pid" != "$1" ]; then
                return 0
            fi
        fi
    done
    return 1
}

agent_seen=0
stage() {
    wait_for_agent "" || return 0
    agent_seen=1
    say "the daemon started version $agent_version (pid $agent_pid); the launcher directory now holds:"
    ls "$launcher" | sed 's/^/  /'
    [ -e "$launcher/1.0.0" ] || say "version 1.0.0 was deleted as superseded before the agent started"
    local first_pid=$agent_pid shown=$SECONDS
    while [ $((SECONDS - shown)) -lt 5 ]; do keep_going || return 0; done

    say "asking the agent to exit; the daemon notices within 1 s and starts it again 5 s later"
    : >"$state/stop"
    while [ -e "$state/stop" ]; do keep_going || return 0; done
    local exited=$SECONDS
    wait_for_agent "$first_pid" || return 0
    say "the daemon started version $agent_version again (pid $agent_pid), $((SECONDS - exited)) s after the exit"
    while keep_going; do :; done
}
stage

# --- stop it --------------------------------------------------------------------------
if kill -0 "$daemon" 2>/dev/null; then
    say "sending SIGTERM to the daemon"
    kill -TERM "$daemon"
fi
status=0
wait "$daemon" || status=$?
daemon=""
say "the daemon exited with status $status"
if [ -s "$state/running" ]; then
    read -r agent_pid agent_version <"$state/running" || true
    # A killed agent may linger as a zombie until its new parent reaps it.
    agent_state="$(awk '{print $3}' "/proc/$agent_pid/stat" 2>/dev/null || true)"
    if [ -n "$agent_state" ] && [ "$agent_state" != Z ]; then
        say "agent $agent_version (pid $agent_pid) is still running"
        [ "$status" -ne 0 ] || status=1
    else
        say "agent $agent_version (pid $agent_pid) was killed by the daemon"
    fi
fi
if [ "$agent_seen" -eq 0 ]; then
    # A daemon that ran nothing did not show what the demo is for, whatever its status.
    say "no agent was started (the daemon takes its first look after 5 s)"
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
