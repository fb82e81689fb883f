# Interactive mode, sourced by inside.sh: board commands typed by a person.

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
  help | quit
HELP
    vboard help
}

daemons() {
    /etc/init.d/kel-irq-sysd "$1"
    /etc/init.d/kel-xcvr-servd "$1"
}

interactive() {
    unplug_modules
    daemons start
    if wait_until 10 gpes_enabled; then
        plug_modules
        echo "Modules of power classes 1, 3, 5 and 7 are in cages 1, 5, 17 and 32."
    fi
    echo "The daemons run on the virtual board; their syslog lines appear as they come."
    echo "Type 'help' for the commands, 'quit' to end."
    local line
    while IFS= read -r -e -p "vboard> " line; do
        [ -t 0 ] || echo "vboard> $line"
        case $line in
            "") ;;
            quit | exit) break ;;
            help) interactive_help ;;
            status) "$KEL_DEMO_STATUS" ;;
            start | stop) daemons "$line" ;;
            *) vboard "$line" ;;
        esac
    done
    daemons stop
    # Their last words reach the log through the capture.
    wait_until 5 grep -qF "Terminate kel_irq_sysd" "$KEL_DEMO_LOG"
    wait_until 5 grep -qF "Terminate kel_xcvr_servd" "$KEL_DEMO_LOG"
}
