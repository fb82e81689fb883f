# Helpers of the demo, sourced inside the sandbox. The tour talks to the
# screen (kel-demo-view) through the script file: say, cmd, panel, end.
script=$KEL_DEMO_WORK/script
sock=/run/vboard/ctl
failures=0
mark=0
if [ "$KEL_DEMO_SCREEN" = screen ]; then pace=${KEL_DEMO_PACE:-3.5}; else pace=${KEL_DEMO_PACE:-0.3}; fi

# Each script line carries the number of log lines so far, for the order of events.
emit() { printf '%s %s\n' "$(wc -l <"$KEL_DEMO_LOG")" "$*" >>"$script"; }
say() { emit say "$*"; }
panel() { emit panel; }
# On the screen, the panel from its line starting with TEXT on; none: all of it.
focus() { emit focus "$*"; }
# On the screen a step ends once its log lines have all been shown (the view
# shows a burst a screenful at a time), then holds for the pace.
shown=$KEL_DEMO_WORK/shown
all_shown() { [ "$(cat "$shown" 2>/dev/null || echo 0)" -ge "$1" ]; }
pause() {
    if [ "$KEL_DEMO_SCREEN" = screen ]; then wait_until 60 all_shown "$(wc -l <"$KEL_DEMO_LOG")"; fi
    sleep "$pace"
}
vboard() { "$KEL_DEMO_VBOARD" --sock "$sock" "$@"; }

# Runs a command for the audience: shown, then run; log lines from here on
# count for the next expect.
run() {
    mark=$(wc -l <"$KEL_DEMO_LOG")
    emit cmd "$*"
    local out
    if ! out=$("$@" 2>&1); then
        say "command failed: $* ($out)"
        failures=$((failures + 1))
    fi
}

# Waits until the daemons have logged TEXT since the last run, or SECONDS pass.
expect() {
    local text=$1 limit=${2:-10}
    local deadline=$((SECONDS + limit))
    until tail -n "+$((mark + 1))" "$KEL_DEMO_LOG" | grep -qF -- "$text"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            say "expected within ${limit}s and not seen: $text"
            failures=$((failures + 1))
            return 1
        fi
        sleep 0.1
    done
}

# Waits until COMMAND succeeds, or SECONDS pass.
wait_until() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# Waits until COMMAND succeeds within SECONDS; else says DESCRIPTION was not seen.
expect_state() {
    local what=$1 limit=$2
    shift 2
    if ! wait_until "$limit" "$@"; then
        say "expected within ${limit}s and not seen: $what"
        failures=$((failures + 1))
    fi
}

# The preset's modules wait outside their cages until both transceiver
# interrupt threads listen: a module that interrupts before its GPE has a
# listener is not heard, and its half of the cages with it.
modules=("1 class 1" "5 class 3" "17 class 5" "32 class 7")
unplug_modules() {
    for m in "${modules[@]}"; do vboard qsfp remove "${m%% *}" >/dev/null; done
}
plug_modules() {
    # shellcheck disable=SC2086 # port and options are separate words
    for m in "${modules[@]}"; do vboard qsfp insert $m >/dev/null; done
}

# True once both transceiver GPEs are enabled: their threads listen.
gpes_enabled() {
    vboard attr /sys/firmware/acpi/interrupts/gpe47 | grep -q ' enabled' &&
        vboard attr /sys/firmware/acpi/interrupts/gpe02 | grep -q ' enabled'
}
