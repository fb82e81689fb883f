# Runs at install time, when CMAKE_INSTALL_PREFIX is the prefix really used
# (cmake --install --prefix, or /usr inside CPack): the units and init scripts
# name the daemons where they are installed. Expects KEL_PKG_SRC, KEL_PKG_GEN,
# KEL_SBINDIR_REL and KEL_BINDIR_REL (bin when unset) to be set.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
    set(sysconfdir "/etc")
    set(unitdir "/lib/systemd/system")
else()
    set(sysconfdir "${prefix}/etc")
    set(unitdir "${prefix}/lib/systemd/system")
endif()
set(KEL_SBINDIR "${prefix}/${KEL_SBINDIR_REL}")
if(NOT KEL_BINDIR_REL)
    set(KEL_BINDIR_REL bin)
endif()
set(KEL_BINDIR "${prefix}/${KEL_BINDIR_REL}")
set(KEL_DOCDIR "${prefix}/share/doc/kel-board-daemons")
# One scratch directory per destination, so that installs running at once do not meet.
string(MD5 dest_hash "$ENV{DESTDIR}${prefix}")
set(KEL_PKG_GEN "${KEL_PKG_GEN}/${dest_hash}")

set(exe_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)

foreach(unit kel-irq-sysd kel-xcvr-servd)
    configure_file("${KEL_PKG_SRC}/systemd/${unit}.service.in" "${KEL_PKG_GEN}/${unit}.service" @ONLY)
    file(INSTALL "${KEL_PKG_GEN}/${unit}.service" DESTINATION "${unitdir}")
endforeach()
# kel-board-status for node_exporter's textfile collector: the timer runs the service.
foreach(unit kel-board-status-prometheus.service kel-board-status-prometheus.timer)
    configure_file("${KEL_PKG_SRC}/systemd/${unit}.in" "${KEL_PKG_GEN}/${unit}" @ONLY)
    file(INSTALL "${KEL_PKG_GEN}/${unit}" DESTINATION "${unitdir}")
endforeach()

macro(init_script service daemon short description)
    set(KEL_SERVICE "${service}")
    set(KEL_DAEMON "${daemon}")
    set(KEL_SHORT "${short}")
    set(KEL_DESCRIPTION "${description}")
    configure_file("${KEL_PKG_SRC}/init.d/kel-daemon.in" "${KEL_PKG_GEN}/init.d/${service}" @ONLY)
    file(INSTALL "${KEL_PKG_GEN}/init.d/${service}" DESTINATION "${sysconfdir}/init.d"
         FILE_PERMISSIONS ${exe_perms})
endmacro()
init_script(kel-irq-sysd kel_irq_sysd "kel system interrupt daemon"
            "Watches the board's system interrupts, PSUs and fan trays.")
init_script(kel-xcvr-servd kel_xcvr_servd "kel transceiver daemon"
            "Resets, selects and sets up the QSFP modules of the 32 cages.")

file(INSTALL "${KEL_PKG_SRC}/sysctl/60-kel-board-mqueue.conf" DESTINATION "${prefix}/lib/sysctl.d")
