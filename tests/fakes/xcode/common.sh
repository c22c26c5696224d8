# Shared by the fake Xcode tools. Each tool sets $tool and $key (the kind of call) and then
# calls fake_run. The scenario folder $PONTAVO_FAKE_XCODE steers it, per key:
#   <key>.out        printed to standard output instead of the built-in canned output
#   <key>.status     exit status (default 0)
#   <key>.sleep      seconds to wait (in a child) after printing, ended early by SIGINT
#   <key>.intstatus  exit status after SIGINT (default 130)
#   <key>.kill       a signal number: the tool kills itself with it after printing
#   <key>.orphan     leave a background child holding the output open that ignores SIGINT;
#                    its process id goes to orphan.pid
# Every call appends one line to calls.log: the tool name and each argument, tab-separated.

dir=${PONTAVO_FAKE_XCODE:?PONTAVO_FAKE_XCODE is not set}
child=

# One write per call, so calls of tools running side by side never interleave.
fake_log_call() {
    line=$tool
    tab=$(printf '\t')
    for a in "$@"; do line=$line$tab$a; done
    printf '%s\n' "$line" >>"$dir/calls.log"
}

fake_on_int() {
    [ -n "$child" ] && kill "$child" 2>/dev/null
    echo "$tool: unterbrochen" >&2
    if [ -f "$dir/$key.intstatus" ]; then exit "$(cat "$dir/$key.intstatus")"; fi
    exit 130
}

# fake_run DEFAULT_OUTPUT_FUNCTION
fake_run() {
    trap fake_on_int INT
    if [ -f "$dir/$key.orphan" ]; then
        # Asynchronous commands of a non-interactive shell ignore SIGINT.
        sleep 30 &
        echo $! >"$dir/orphan.pid"
    fi
    if [ -f "$dir/$key.out" ]; then cat "$dir/$key.out"; else "$1"; fi
    if [ -f "$dir/$key.sleep" ]; then
        sleep "$(cat "$dir/$key.sleep")" &
        child=$!
        wait "$child"
        child=
    fi
    if [ -f "$dir/$key.kill" ]; then kill -"$(cat "$dir/$key.kill")" $$; fi
    if [ -f "$dir/$key.status" ]; then exit "$(cat "$dir/$key.status")"; fi
    exit 0
}
