// The battery of the simulated device.

#include "targets/host/models/battery_model.h"

#include <algorithm>

namespace {

// Open-circuit voltage in mV at 0 %, 5 %, ..., 100 % of the charge: a
// typical lithium-ion cell at rest.
constexpr double kCurve[21] = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                               3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4190};

} // namespace

double BatteryModel::percent() const {
    return std::clamp(charge_mah / capacity_mah * 100.0, 0.0, 100.0);
}

void BatteryModel::set_percent(double percent) {
    charge_mah = std::clamp(percent, 0.0, 100.0) / 100.0 * capacity_mah;
}

double BatteryModel::open_circuit_mv() const {
    const double p = percent();
    const int i = std::min(19, (int)(p / 5));
    const double f = (p - 5.0 * i) / 5.0;
    return kCurve[i] + (kCurve[i + 1] - kCurve[i]) * f;
}

double BatteryModel::terminal_mv(double current_ma) const {
    return open_circuit_mv() + current_ma * resistance_ohm;
}

void BatteryModel::flow(double current_ma, uint64_t ns) {
    charge_mah = std::clamp(charge_mah + current_ma * (double)ns / 3.6e12, 0.0, capacity_mah);
}
