#!/usr/bin/env bash
# make's shell (SHELL in the Makefile): runs one recipe line, as make gives it (`-c LINE`), so that
# a TERM, HUP or INT that reaches make's own process alone stops the work the line started.
#
# Nothing else passes such a signal on: /bin/sh dies of a TERM and leaves its children running,
# make passes a TERM to its own children only, and on a HUP or INT it waits for them. So the line
# runs in a process group of its own, and this script sends that group each TERM, HUP or INT it
# gets itself; the one make is handling (make resets the signal it handles to its default action
# while it waits for its children, so that the signal leaves make's caught signals in
# /proc/<pid>/status); and a TERM once make has died (this script's parent is then another
# process). It then waits until the group has ended (what ignores the signal gets a TERM 2 s
# after the line's shell has ended, and a KILL 20 s after the signal), and ends by the signal
# itself, as the line's shell did before, so that make says so as it did.
#
# Where make leads its own process group (typed at a terminal, or given a session of its own),
# the line stays in make's group, as without this script: Ctrl-C and Ctrl-Z at the terminal, and
# a password prompt, reach it as before. The signal then goes to make's whole group, and this
# script waits for the line's shell alone.
#
# The line runs in bash, which, unlike /bin/sh, waits for the command under way before it ends on
# such a signal.

# All of it in braces, read whole before any of it runs: a checkout meanwhile changes this file
# under the makes that are running it.
{
set -u
(($# >= 2)) || exec /bin/sh "$@"
line=${!#}
options=("${@:1:$#-1}")
make_pid=$PPID

stat_of() {  # sets `stat` to the fields of /proc/<pid>/stat after the command name
  local raw
  read -r raw 2>/dev/null <"/proc/$1/stat" || return 1
  [[ $raw == *") "* ]] || return 1
  stat=(${raw##*) })
}

# Run by anything but make (by hand, say), it is /bin/sh.
stat_of "$make_pid" && read -r comm 2>/dev/null <"/proc/$make_pid/comm" && [[ $comm == *make* ]] \
  || exec /bin/sh "$@"
make_group=${stat[2]}
# A group to signal: make's own when it leads it (never group 1: `kill -- -1` signals every
# process), else one of the line's own, led by the line's shell, which stays until this script has
# done signalling it, so that its id cannot pass to another group meanwhile.
own_group=1
[ "$make_group" = "$make_pid" ] && [ "$make_pid" != 1 ] && own_group=

caught_by_make() {  # sets `caught` to make's caught signals, in hex (0 once make has gone)
  local lines
  caught=0
  # Read at once: a `read` per line seeks back after each, and /proc then writes the file anew
  # for the next, where a line that changed length before it (make's state: "S (sleeping)",
  # "R (running)") shifts the rest; the line sought was then missed one time in 70.
  mapfile -t lines 2>/dev/null <"/proc/$make_pid/status"
  [[ ${lines[*]} =~ SigCgt:[[:space:]]*([0-9a-f]+) ]] && caught=${BASH_REMATCH[1]}
}
declare -A number=([HUP]=1 [INT]=2 [TERM]=15) bit=([HUP]=$((1 << 0)) [INT]=$((1 << 1)) [TERM]=$((1 << 14)))
caught_by_make
watched=$((16#$caught))

got=" " sent=" " stopped= deadline=
stop() {  # asks for SIGNAL to be sent to the line's group, once each
  [[ $sent == *" $1 "* ]] && return
  sent+="$1 "
  stopped=${stopped:-$1}
  deadline=${deadline:-$((${EPOCHREALTIME//[!0-9]/} + 20000000))}  # in microseconds
}
for signal in TERM HUP INT; do
  # In make's group a HUP or INT that reaches this script has reached the line's processes too
  # (Ctrl-C, a hang-up at the terminal): sent again, it would reach them twice.
  trap "got+='$signal '; [ -n \"\$own_group\" ] || [ $signal = TERM ] && stop $signal" "$signal"
done

# The line's shell reports on one pipe ("ready", then the line's status) and waits for the other
# to close before it ends. Both pipes are made from a process substitution's. Once the report is
# in, this script waits on the second one, which nobody writes to, without starting a process.
exec {report}< <(:)
exec {report_in}>"/proc/self/fd/$report"
exec {release_out}< <(:)
exec {release}>"/proc/self/fd/$release_out"
[ -n "$own_group" ] && set -m
# Without job control bash would give it /dev/null for input, and have it ignore INT and QUIT.
(
  set +m
  exec {report}<&- {release}>&-
  trap - QUIT
  for signal in TERM HUP INT; do trap : "$signal"; done
  echo ready >&"$report_in"
  (
    exec {report_in}>&- {release_out}<&-
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    trap 'exit 130' INT
    # The line finds the state of a fresh shell, its options (make's .SHELLFLAGS) and no
    # arguments, none of this script's.
    set +u
    for option in "${options[@]}"; do
      option=${option//c/}
      [ "$option" = - ] || set "$option"
    done
    set -- "set --
$line"
    unset -f stat_of caught_by_make stop alive_in_group watch_make
    unset -v line options make_pid comm stat make_group own_group caught watched number bit got sent stopped \
      deadline signal report report_in release_out release option
    eval "$1"
  )
  status=$?
  echo "$status" >&"$report_in"
  read -r -u "$release_out" _
  exit "$status"
) <&0 &
shell=$!
set +m
exec {report_in}>&-
group=$shell
[ -n "$own_group" ] || group=$make_group

alive_in_group() {  # whether a process of the group other than the line's shell has not ended
  local path raw rest
  for path in /proc/[0-9]*/stat; do
    read -r raw 2>/dev/null <"$path" || continue
    rest=${raw##*) }
    [[ $rest == Z* ]] && continue
    rest=${rest#* * }
    [ "${rest%% *}" = "$group" ] && [ "$path" != "/proc/$shell/stat" ] && return 0
  done
  return 1
}

suspect=" "
watch_make() {  # what make's state asks for, once it has asked twice in a row (0.2 s apart)
  local lost name seen=" "
  local raw
  read -r raw 2>/dev/null </proc/$$/stat
  raw=${raw##*) }
  raw=${raw#* }
  if [ "${raw%% *}" = "$make_pid" ]; then  # this script's parent
    caught_by_make
    lost=$((watched & ~16#$caught))
    for name in TERM HUP INT; do
      # In make's group, a HUP or INT that reached this script has reached the line too.
      ((lost & bit[$name])) && { [ -n "$own_group" ] || [ $name = TERM ] || [[ $got != *" $name "* ]]; } \
        && seen+="$name "
    done
  else
    seen+="TERM "  # make has died
  fi
  for name in $seen; do
    [[ $suspect == *" $name "* ]] && stop "$name"
  done
  suspect=$seen
}

ready= status= ended= forwarded=" "
while :; do
  if [ -n "$ready" ]; then
    for signal in $sent; do
      [[ $forwarded == *" $signal "* ]] && continue
      forwarded+="$signal "
      kill -"$signal" -- "-$group" 2>/dev/null
      kill -CONT -- "-$group" 2>/dev/null
    done
  fi
  if [ -z "$status" ]; then
    # Up to 0.2 s for the line's shell to say something, the first byte alone: a `read -t` that
    # runs out in the middle of a line drops what it has read of it. The rest came with it.
    if read -r -t 0.2 -n 1 -u "$report" reply; then
      read -r -u "$report" rest
      reply+=$rest
      if [ -z "$ready" ]; then ready=1; else status=$reply ended=${EPOCHREALTIME//[!0-9]/}; fi
      continue
    elif (($? <= 128)); then
      wait "$shell" 2>/dev/null  # it ended without a report (killed): nothing left to signal
      status=$?
      break
    fi
  elif [ -z "$stopped" ] || [ -z "$own_group" ] || ! alive_in_group; then
    break
  else
    # What the stopped line left running may ignore that signal (as bash has a line's `cmd &`
    # ignore INT): after 2 s it gets a TERM.
    ((${EPOCHREALTIME//[!0-9]/} > ended + 2000000)) && stop TERM
    read -r -t 0.2 -u "$release_out" _
  fi
  [ -n "$stopped" ] || watch_make
  if [ -n "$stopped" ] && ((${EPOCHREALTIME//[!0-9]/} > deadline)); then
    echo "recipe-shell.sh: what a make recipe line started had not ended 20 s after a $stopped; killing it" >&2
    kill -KILL -- "-$group" 2>/dev/null
    deadline=$((${EPOCHREALTIME//[!0-9]/} + 3600000000))
    ready=  # the line's shell is gone with the rest: the group is signalled no more
  fi
done
exec {release}>&-
wait "$shell" 2>/dev/null
# Ended by the signal, as the line's shell ended before, so that make says so as it did: the one
# this script passed on, or one that reached the line's processes and this script alike (Ctrl-C)
# and ended the line.
for signal in $got; do
  [ "${status:-}" = $((128 + ${number[$signal]})) ] && stopped=${stopped:-$signal}
done
if [ -n "$stopped" ]; then
  trap - "$stopped"
  kill -"$stopped" $$
fi
exit "${status:-1}"
}
