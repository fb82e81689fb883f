# The guided tour, sourced by inside.sh once the board is served and the
# daemons' init scripts are in /etc/init.d.

tour_start() {
    unplug_modules
    say "Board type 1: two FSE048-180G PSUs, six trays of airflow type 0, empty cages"
    panel
    pause
    say "Both daemons start as a switch's init starts them"
    run /etc/init.d/kel-irq-sysd start
    run /etc/init.d/kel-xcvr-servd start
    expect_state "GPE 47 and 02 enabled" 10 gpes_enabled
    expect "The psu 2 was present, and work normal."
    say "PSUs identified; trays being confirmed"
    expect "The fan module 6 was present" 15
    expect_state "fan-ctrld started" 5 journal_has "script /etc/init.d/fan-ctrld start"
    say "All six trays good: panel LED normal, fans at 254, fan control started"
    panel
    pause
}

tour_modules() {
    say "Modules of power classes 1, 3, 5 and 7 go into cages 1, 5, 17 and 32: set up over I2C"
    local from
    from=$(wc -l <"$KEL_DEMO_LOG")
    for m in "${modules[@]}"; do
        # shellcheck disable=SC2086 # port and options are separate words
        run vboard qsfp insert $m
    done
    # shellcheck disable=SC2034 # read by expect
    mark=$from
    for m in "${modules[@]}"; do
        expect "Port ${m%% *} transceiver is ready by DataNotReady bit and setup pass"
    done
    panel
    pause
    say "A module that never gets ready goes into cage 20: reset, and tried again at each interrupt"
    run vboard qsfp insert 20 never-ready
    expect "Port 20 transceiver is not ready and re-init"
    expect "Transceiver is reset, port 20 ."
    panel
    pause
    say "The module that is not ready is pulled: its cage is deselected"
    run vboard qsfp remove 20
    expect_state "cage 20 deselected" 5 port_deselected 20
    panel
    pause
}

# True once kel-board-status exports a metric line that starts with TEXT.
metric_has() { "$KEL_DEMO_STATUS" --prometheus | grep -qF -- "$1"; }

# kel_xcvr_servd reads each module's monitors every 10 s: each wait below is
# for its next read, with a limit, never a fixed sleep.
tour_transceivers() {
    say "kel_xcvr_servd reads each module's inventory once and its monitors every 10 s"
    expect_state "the first read of module 5" 30 metric_has 'kel_xcvr_temperature_celsius{port="5"} '
    focus Transceiver
    panel
    pause
    say "Module 5 gets hot: 72 C, over its own high warning of 70 C"
    run vboard qsfp temp 5 72
    expect_state "module 5's temperature flag" 15 \
        metric_has 'kel_xcvr_flag_raised{port="5",flag="temperature_high_warning"} 1'
    panel
    emit cmd "kel-board-status --prometheus | grep 'kel_xcvr_temperature_celsius{port=\"5\"}'"
    say "Flag raised at its next read; the metric: $("$KEL_DEMO_STATUS" --prometheus |
        grep -F 'kel_xcvr_temperature_celsius{port="5"}')"
    pause
    focus
}

# True once the board has journalled this line (an attribute write, a script run).
journal_has() { vboard journal | grep -qF -- "$1"; }

# True once the CPLD shows the cage of port 17..24 deselected.
port_deselected() {
    local modsel
    modsel=$(vboard attr /sys/bus/i2c/devices/1-0033/port_17_24_modsel)
    (((0x$modsel >> ($1 - 17) & 1) == 1))
}

tour_psu() {
    say "PS2 is pulled"
    run vboard psu remove 2
    expect "The psu 2 was non present"
    panel
    pause
    say "PS2 is put back: identified again"
    run vboard psu insert 2
    expect "The psu 2 was present, and work normal."
    panel
    pause
}

tour_fan() {
    say "Fan 7 (tray 4) fails: tray LED fault, panel LED failed, fan control stopped, fans at 255"
    run vboard rotor 7 480 1
    expect "The fan module 4 was fault"
    expect_state "fan-ctrld stopped" 5 journal_has "script /etc/init.d/fan-ctrld stop"
    panel
    pause
}

tour_stop() {
    say "SIGTERM to both daemons: ports masked, deselected and in reset; interrupts off"
    run /etc/init.d/kel-xcvr-servd stop
    expect "Terminate kel_xcvr_servd"
    run /etc/init.d/kel-irq-sysd stop
    expect "Terminate kel_irq_sysd"
    panel
    pause
}

tour() {
    tour_start
    tour_modules
    tour_transceivers
    tour_psu
    tour_fan
    tour_stop
    if [ "$failures" -eq 0 ]; then
        say "End of the tour"
    else
        say "End of the tour: $failures expectation(s) not met"
    fi
}
