// Tray LED, fan panel LED, fan drive and fan-control service, following the
// module status changes the fan service makes.
#pragma once

inline constexpr int TRAY_LED_OFF = 0;
inline constexpr int TRAY_LED_GOOD = 1;
inline constexpr int TRAY_LED_FAULT = 2;

inline constexpr int PANEL_LED_OFF = 0;
inline constexpr int PANEL_LED_FAILED = 1;
inline constexpr int PANEL_LED_NORMAL = 2;

inline constexpr int KEL_FAN_PWM_NORMAL = 254;  // before the fan-control service takes over
inline constexpr int KEL_FAN_PWM_FULL = 255;

// Moves module to status event (2, 3 or 4), caching type unless it is -1; acts on
// the panel when its state changes. The result of the last hardware step.
int kel_fan_serv_cache_airflow_module_panel_led_update(unsigned module, int event, int type);
int kel_fan_serv_module_led_update(unsigned module, int event, int type);
int kel_fan_serv_panel_led_by_cache_get();
int kel_fan_serv_panel_led_speed_normal_change();
int kel_fan_serv_panel_led_speed_failed_change();
