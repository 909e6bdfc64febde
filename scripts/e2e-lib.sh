# Shared by the browser-test scripts (sourced, not run).

# wait_ready PID STDOUT STDERR TEXT: waits up to two minutes until the
# server's standard output holds TEXT; ends the script with the server's
# output when it exits first or never gets there.
wait_ready() {
  local pid=$1 out=$2 err=$3 text=$4
  for _ in $(seq 1 600); do
    if grep -qF "$text" "$out" 2>/dev/null; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "quorlant exited before it was ready:" >&2
      cat "$out" "$err" >&2
      exit 1
    fi
    sleep 0.2
  done
  echo "quorlant did not become ready" >&2
  cat "$err" >&2
  exit 1
}
