#pragma once

// Inside the runtime: what the crash routine tells the logger.

#ifdef __cplusplus
extern "C" {
#endif

// From here on the report is written with interrupts masked and nothing
// else runs: whoever holds the log lock (the crashing thread itself, in the
// middle of a line, or a thread it preempted) counts as free, so the report
// is never dropped for it. There is no way back: the system halts.
void tarn_log_enter_crash(void);

#ifdef __cplusplus
}
#endif
