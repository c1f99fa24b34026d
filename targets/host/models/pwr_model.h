#pragma once

// Host-only: the power controller (PWR) on the register bus: voltage
// scaling (VOS, with VOSRDY clear while the regulator settles in a new
// range) and the EPOD booster, supply monitors and the declarations of
// valid independent supplies (SVMCR), backup-domain write access (DBPR)
// and the USB-C dead-battery setting (UCPDR).

#include <stdbool.h>
#include <stdint.h>

// Whether software has write access to the backup domain (DBPR DBP): the
// RTC and backup-register models ignore writes without it.
bool pwr_model_backup_access(void);

// The voltage range the core runs in now (1, the fastest, to 4): while the
// regulator settles in a new range, the slower of the old and the new one.
uint32_t pwr_model_voltage_range(void);

// Puts the controller on the bus (board wiring).
void pwr_model_attach(void);
