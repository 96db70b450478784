# Runs named steps, alone or side by side, each with its log in a file, and
# prints a table of their wall times at the end. Sourced by .ci/run.
#
#   steps_init LOGDIR
#   step NAME COMMAND...        runs one step and waits for it
#   step_start NAME COMMAND...  starts one in the background
#   step_wait NAME...           waits for started steps
#   steps_table                 the table; non-zero when a step failed
#
# A failing step prints the tail of its log at once; the others stay quiet.
# Later steps still run after a failure, so one CI run shows every failure.

steps_init() {
  steps_dir=$1
  rm -rf "$steps_dir"
  mkdir -p "$steps_dir"
  steps_epoch=$(date +%s)
  steps_names=()
  steps_failed=0
  declare -gA steps_pids=()
}

# Runs in a subshell: records when the step began and ended and how it ended.
steps_run() {
  local name=$1 file
  shift
  file=$steps_dir/$(steps_file "$name")
  echo "$(($(date +%s) - steps_epoch))" >"$file.began"
  local status=0
  "$@" >"$file.log" 2>&1 </dev/null || status=$?
  echo "$(($(date +%s) - steps_epoch)) $status" >"$file.ended"
  return "$status"
}

steps_file() { echo "$1" | tr -c 'A-Za-z0-9+\n' '-'; }

step_start() {
  local name=$1
  shift
  steps_names+=("$name")
  echo "== $name: started at $(($(date +%s) - steps_epoch)) s (log: $steps_dir/$(steps_file "$name").log)"
  steps_run "$name" "$@" &
  steps_pids[$name]=$!
}

step_wait() {
  local name status file
  for name in "$@"; do
    status=0
    wait "${steps_pids[$name]}" || status=$?
    file=$steps_dir/$(steps_file "$name")
    if [ "$status" -eq 0 ]; then
      echo "== $name: passed"
    else
      steps_failed=1
      echo "== $name: FAILED (exit $status); the last lines of $file.log:"
      tail -n 80 "$file.log" | sed 's/^/   | /'
    fi
  done
}

step() {
  step_start "$@"
  step_wait "$1"
}

steps_table() {
  local name file began ended status
  printf '\n%-44s %7s %7s %7s  %s\n' step began ended wall result
  for name in "${steps_names[@]}"; do
    file=$steps_dir/$(steps_file "$name")
    began=$(cat "$file.began" 2>/dev/null || echo "?")
    read -r ended status <"$file.ended" 2>/dev/null || { ended="?" status="?"; }
    local wall="?"
    [ "$ended" = "?" ] || wall=$((ended - began))
    printf '%-44s %6ss %6ss %6ss  %s\n' "$name" "$began" "$ended" "$wall" \
      "$([ "$status" = 0 ] && echo passed || echo "FAILED ($status)")"
  done
  printf '%-44s %7s %7s %6ss\n' total "" "" "$(($(date +%s) - steps_epoch))"
  return "$steps_failed"
}
