#pragma once

// Host-only: a one-cell lithium battery behind the charger. Its charge in
// mAh, an open-circuit voltage from a discharge curve, a series
// resistance that raises the terminal voltage while it charges and lowers
// it under load, and whether it is in the device at all.

#include <cstdint>

class BatteryModel {
public:
    bool present = true;
    double capacity_mah = 3000;
    double charge_mah = 1500;
    double resistance_ohm = 0.1;

    // Charge in percent of the capacity (0-100).
    double percent() const;
    void set_percent(double percent);
    // Open-circuit voltage at the present charge.
    double open_circuit_mv() const;
    // Terminal voltage with `current_ma` flowing in (positive) or out.
    double terminal_mv(double current_ma) const;
    // `current_ma` for `ns` of time; the charge stays within 0 and the
    // capacity.
    void flow(double current_ma, uint64_t ns);
};
