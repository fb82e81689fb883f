// What happened on the board since the daemon started, counted: the arrivals of
// each interrupt source, the changes of each PSU and fan tray, each with the
// time of the last one. The threads that see an event count it here and go on;
// one publisher thread writes the counts to KEL_IRQ_SYS_EVENTS_DIR/
// KEL_IRQ_SYS_EVENTS_FILE (kel-irq-sysd-events.schema.json), so that no thread
// on an event's way writes a file.
#pragma once

// The daemon's runtime directory, made 0755 if absent, and the file in it.
#define KEL_IRQ_SYS_EVENTS_DIR "/run/kel_irq_sysd"
#define KEL_IRQ_SYS_EVENTS_FILE "events.json"

// A PSU's changes as its service thread records them.
enum kel_psu_event : int {
    KEL_PSU_EV_PLUGGED,        // no longer absent, powered or not
    KEL_PSU_EV_PULLED,         // found absent
    KEL_PSU_EV_POWER_LOST,     // in service, then without power
    KEL_PSU_EV_POWER_BACK,     // without power, then in service
    KEL_PSU_EV_FAULT,          // a status item became active
    KEL_PSU_EV_FAULT_CLEARED,  // a status item is no longer active
    KEL_PSU_EV_NUM
};

// A fan tray's changes as its service thread records them. A tray's fault
// ends only with its removal: there is no clearing to count.
enum kel_tray_event : int {
    KEL_TRAY_EV_PLUGGED,  // found inserted after it was found empty
    KEL_TRAY_EV_PULLED,   // found empty after it was inserted
    KEL_TRAY_EV_FAULT,    // a fan of the tray failed
    KEL_TRAY_EV_NUM
};

// Counts one arrival of the interrupt source named source (one of the
// KEL_SERV_SRC_* objects; any other pointer is ignored).
void kel_irq_sys_events_irq(const char *source);
// Counts one change of PSU index (0, 1) or of tray module (0..5).
void kel_irq_sys_events_psu(int index, kel_psu_event ev);
void kel_irq_sys_events_tray(int module, kel_tray_event ev);

// Start-up step: the start time and pid, the runtime directory, the file with
// every count 0, then the publisher thread. 0, or the error number of the
// thread's creation ("Failed to create pthread (%s)\n"). A file that cannot be
// written is logged and costs nothing else.
int kel_irq_sys_events_init();
