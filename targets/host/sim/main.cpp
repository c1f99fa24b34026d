// Entry of the host target: the simulator's command line sets up the
// simulated board, then the firmware starts exactly as from reset.

#include "lib/firmware_applications_u5/vantree.h"
#include "targets/host/sim/sim_options.h"

#include <cstdio>

int main(int argc, char** argv) {
    SimOptions options;
    switch(sim_options_parse(argc, argv, &options, stdout, stderr)) {
    case SimOptionsResult::Help:
        return 0;
    case SimOptionsResult::Error:
        return 2;
    case SimOptionsResult::Run:
        break;
    }
    if(!sim_options_apply(options, stderr)) return 2;

    vantree_main();
}
