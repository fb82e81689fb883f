# Interactive mode, sourced by inside.sh: board commands typed by a person,
# or piped in as a script. Log lines are shown between commands and while a
# wait runs; on a terminal also while typing, with the prompt drawn again.

board_words="qsfp, psu, tray, rotor, source, gpe, fault, attr, dump, journal"
demo_words="status, start, stop, wait, wait-log, help, quit"
shown=0    # log lines shown so far
on_tty=0
tty_saved=

interactive_help() {
    cat <<'HELP'
Board commands (the vboard CLI), for example:
  qsfp insert 7 class 3        a power-class-3 module in cage 7
  qsfp insert 8 never-ready    a module that never gets ready
  qsfp remove 7
  psu remove 2 | psu insert 2 | psu power 1 off | psu item 1 ot_fault 1
  rotor 5 480 1                fan 5 fails (rpm, fault)
  tray remove 3 | tray insert 3
Demo commands:
  status                       the board panel now
  start | stop                 both daemons, through their init scripts
  wait SECONDS                 let the daemons react (0..600 s)
  wait-log TEXT [SECONDS]      until a syslog line containing TEXT comes after
                               the last command (default 10 s); a trailing
                               number is the seconds: quote TEXT ("...") to
                               end it with a number
  help | quit
All board commands:
HELP
    vboard help
}

daemons() {
    /etc/init.d/kel-irq-sysd "$1"
    /etc/init.d/kel-xcvr-servd "$1"
}

# Shows the log lines that came since the last call; fails when none came.
show_logs() {
    local n
    n=$(wc -l <"$KEL_DEMO_LOG")
    [ "$n" -gt "$shown" ] || return 1
    [ "$on_tty" = 0 ] || printf '\r\033[K'
    "$KEL_DEMO_VIEW" --log "$KEL_DEMO_LOG" --lines "$shown" "$n"
    shown=$n
}

now_us() { echo "${EPOCHREALTIME/./}"; }

# Microseconds of SECONDS (digits, an optional fraction) within 0..600 s.
seconds_us() {
    [[ $1 =~ ^([0-9]{1,3})(\.([0-9]{1,6}))?$ ]] || return 1
    local frac=${BASH_REMATCH[3]}000000
    local us=$((10#${BASH_REMATCH[1]} * 1000000 + 10#${frac:0:6}))
    [ "$us" -le 600000000 ] && echo "$us"
}

demo_wait() {
    local us
    if [ $# -ne 1 ] || ! us=$(seconds_us "$1"); then
        echo "wait: SECONDS must be a number 0..600, as in 'wait 2' or 'wait 0.5'"
        return
    fi
    local deadline=$(($(now_us) + us))
    while [ "$(now_us)" -lt "$deadline" ]; do
        show_logs
        sleep 0.1
    done
    show_logs
}

# The number of the first log line after the mark that holds TEXT, if any.
log_match() {
    tail -n "+$((mark + 1))" "$KEL_DEMO_LOG" | grep -nFm1 -- "$1" | cut -d: -f1
}

# wait-log TEXT [SECONDS]: later waits look on from the line it found.
demo_wait_log() {
    local args=$1 text limit=10 us
    if [[ $args =~ ^\"(.*)\"\ *([^ ]*)$ ]]; then
        text=${BASH_REMATCH[1]} limit=${BASH_REMATCH[2]:-10}
    elif [[ $args =~ ^(.*[^ ])\ +([0-9.]+)$ ]]; then
        text=${BASH_REMATCH[1]} limit=${BASH_REMATCH[2]}
    else
        text=$args
    fi
    if [ -z "$text" ] || ! us=$(seconds_us "$limit"); then
        echo "wait-log: TEXT [SECONDS]: TEXT must not be empty, SECONDS a number 0..600"
        return
    fi
    local start deadline at
    start=$(now_us)
    deadline=$((start + us))
    until at=$(log_match "$text") && [ -n "$at" ]; do
        show_logs
        if [ "$(now_us)" -ge "$deadline" ]; then
            echo "wait-log: not seen within ${limit}s: $text"
            return
        fi
        sleep 0.1
    done
    mark=$((mark + at))
    show_logs
    local ms=$((($(now_us) - start) / 1000))
    printf 'wait-log: seen after %d.%ds: %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$text"
}

# Reads one typed line into $line, showing log lines that come meanwhile and
# the prompt again, with what was typed, below them. Fails at end of input.
read_typed() {
    line=
    printf 'vboard> '
    local c
    while :; do
        if ! IFS= read -r -n 1 -t 0.1 c; then
            if show_logs; then printf 'vboard> %s' "$line"; fi
            continue
        fi
        case $c in
            "") echo && return 0 ;;
            $'\x04') [ -n "$line" ] || { echo && return 1; } ;;
            $'\x7f' | $'\b') [ -z "$line" ] || { line=${line%?} && printf '\b \b'; } ;;
            $'\x15') line= && printf '\r\033[Kvboard> ' ;;
            $'\e') read -r -n 2 -t 0.01 c ;;  # arrow keys and the like: no editing
            [[:print:]]) line+=$c && printf '%s' "$c" ;;
        esac
    done
}

read_command() {
    if [ "$on_tty" = 1 ]; then
        read_typed
        return
    fi
    IFS= read -r line || return 1
    show_logs
    echo "vboard> $line"
}

run_command() {
    local word=${1%% *} rest='' words
    [[ $1 == *" "* ]] && rest=${1#* }
    case $word in
        "") ;;
        help) interactive_help ;;
        status) "$KEL_DEMO_STATUS" ;;
        start | stop) mark=$(wc -l <"$KEL_DEMO_LOG") && daemons "$word" ;;
        wait) read -ra words <<<"$rest" && demo_wait "${words[@]}" ;;
        wait-log) demo_wait_log "$rest" ;;
        qsfp | psu | tray | rotor | source | gpe | fault | attr | dump | journal)
            mark=$(wc -l <"$KEL_DEMO_LOG")
            # shellcheck disable=SC2086 # the command's words
            vboard $1
            ;;
        *) echo "unknown command $word: board commands are $board_words; demo commands $demo_words" ;;
    esac
}

tty_restore() {
    [ -z "$tty_saved" ] || stty "$tty_saved"
    tty_saved=
}

interactive() {
    if [ -t 0 ] && [ -t 1 ]; then
        on_tty=1
        tty_saved=$(stty -g)
        stty -echo -icanon
    fi
    unplug_modules
    daemons start
    if wait_until 10 gpes_enabled; then
        plug_modules
        echo "Modules of power classes 1, 3, 5 and 7 are in cages 1, 5, 17 and 32."
    fi
    echo "The daemons run on the virtual board; their syslog lines appear as they come."
    echo "Type 'help' for the commands, 'quit' to end."
    local line
    while read_command; do
        line=${line#"${line%%[![:space:]]*}"}
        case $line in
            quit | exit) break ;;
            *) run_command "$line" ;;
        esac
    done
    tty_restore
    daemons stop
    # Their last words reach the log through the capture.
    wait_until 5 grep -qF "Terminate kel_irq_sysd" "$KEL_DEMO_LOG"
    wait_until 5 grep -qF "Terminate kel_xcvr_servd" "$KEL_DEMO_LOG"
    show_logs
}
