# test_server.sh: starts and stops cv_test_server from a script. Sourced,
# not run; it defines two functions and changes no shell option.
#
#   start_test_server NAME PID_VAR PORT_VAR PORT_FILE SERVER [ARGUMENT...]
#       Starts SERVER ARGUMENT... --port-file PORT_FILE in the background,
#       its standard output discarded, and sets PID_VAR to its process id at
#       once (so that an exit trap can stop it). Waits up to 10 s for the
#       port in PORT_FILE and sets PORT_VAR to it. If the server ends first,
#       or reports no port in time, prints "NAME: the test server did not
#       start" (or "... did not report its port") and returns 1.
#   stop_test_server PID
#       Stops the server PID (nothing when PID is empty) and reaps it.

start_test_server() {
    local _ts_name=$1 _ts_pid_var=$2 _ts_port_var=$3 _ts_port_file=$4 _ts_pid _ts_try
    shift 4
    "$@" --port-file "$_ts_port_file" >/dev/null &
    _ts_pid=$!
    printf -v "$_ts_pid_var" '%s' "$_ts_pid"
    for _ts_try in $(seq 100); do
        [[ -s $_ts_port_file ]] && break
        kill -0 "$_ts_pid" 2>/dev/null || { echo "$_ts_name: the test server did not start" >&2; return 1; }
        sleep 0.1
    done
    [[ -s $_ts_port_file ]] || { echo "$_ts_name: the test server did not report its port" >&2; return 1; }
    printf -v "$_ts_port_var" '%s' "$(head -n1 "$_ts_port_file")"
}

stop_test_server() {
    [[ -n ${1:-} ]] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
