# SPDX-License-Identifier: ISC
# Sourced by the scripts: runs a command with its output in a log, showing
# only the lines a reader needs and the progress of builds and test runs.

# Off a terminal, a progress line at most this often (seconds), and at least
# this often while the build or test run counts up.
progress_every=5
# What run_logged puts in front of each line it shows.
shown_indent=${shown_indent:-}

# progress_of LINE: sets progress to what LINE reports, as "building: 3 of
# 40 steps" or "testing: 7 of 208 tests", from ninja's "[3/40] ..." lines
# (not the "[0/2]" of its check before the first step), ctest's "7/208 Test
# #12: ..." lines and such lines of a nested run_logged; fails, changing
# nothing, for any other line. (progress is the caller's.)
progress_of() {
  if [[ $1 =~ ^\[([1-9][0-9]*)/([0-9]+)\]\  ]]; then
    progress="building: ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps"
  elif [[ $1 =~ ^\ *([0-9]+)/([0-9]+)\ Test\ +#[0-9]+: ]]; then
    progress="testing: ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} tests"
  elif [[ $1 =~ ^\ *((building|testing):\ [0-9]+\ of\ [0-9]+\ [a-z]+)$ ]]; then
    progress=${BASH_REMATCH[1]}
  else
    return 1
  fi
}

# Prints the progress line (off a terminal) and notes it as shown; the
# variables are show_lines'.
print_progress() {
  printf '%s%s\n' "$shown_indent" "$progress"
  shown=$progress last=$SECONDS
}

# show_lines PATTERN: copies the lines of standard input that match the
# extended regular expression PATTERN (none when it is empty) to standard
# output, with the progress: on a terminal one line that counts up, elsewhere
# a line every $progress_every seconds while it moves, and its last.
show_lines() {
  local pattern=$1 line="" partial="" progress="" shown="" drawn=no terminal=no status
  local last=$((SECONDS - progress_every))
  [ -t 1 ] && terminal=yes
  while :; do
    if IFS= read -r -t "$progress_every" line; then
      line=$partial$line partial=""
    else
      status=$?
      # A timeout keeps what it read of a line; anything else is the end.
      if [ "$status" -gt 128 ]; then
        partial+=$line
        line=""
      elif [ -z "$partial$line" ]; then
        break
      else
        line=$partial$line partial=""
      fi
    fi
    if [ -n "$line" ]; then
      progress_of "$line" || true
      if [ -n "$pattern" ] && [[ $line =~ $pattern ]]; then
        # On a terminal the line takes the progress line's place, which
        # follows it again; elsewhere the progress so far comes first.
        if [ $drawn = yes ]; then
          printf '\r\033[K'
          drawn=no shown=""
        elif [ $terminal = no ] && [ -n "$progress" ] && [ "$progress" != "$shown" ]; then
          print_progress
        fi
        printf '%s%s\n' "$shown_indent" "$line"
      fi
    fi
    [ -n "$progress" ] && [ "$progress" != "$shown" ] || continue
    if [ $terminal = yes ]; then
      printf '\r\033[K%s%s' "$shown_indent" "$progress"
      drawn=yes shown=$progress
    elif [ $((SECONDS - last)) -ge "$progress_every" ]; then
      print_progress
    fi
  done
  if [ $drawn = yes ]; then
    printf '\n'
  elif [ -n "$progress" ] && [ "$progress" != "$shown" ]; then
    print_progress
  fi
}

# log_failure STATUS LOG COMMAND...: says that COMMAND failed with STATUS,
# and shows the end of its log LOG and the log's path.
log_failure() {
  local status=$1 log=$2
  shift 2
  printf -- '-- FAILED (exit %s): %s\n-- the last lines of %s:\n' "$status" "$*" "$log"
  tail -n 40 "$log"
}

# run_logged LOG PATTERN COMMAND...: runs COMMAND with both its output
# streams appended to LOG, showing the lines that match PATTERN and the
# progress (show_lines). When COMMAND fails, shows the log's last lines and
# its path, and returns COMMAND's status.
run_logged() {
  local log=$1 pattern=$2 status
  shift 2
  echo "\$ $*" >>"$log"
  if "$@" 2>&1 | tee -a "$log" | show_lines "$pattern"; then
    return 0
  fi
  status=${PIPESTATUS[0]}
  log_failure "$status" "$log" "$@"
  return "$status"
}
