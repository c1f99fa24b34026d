#pragma once

// Record registry: services publish their objects by name and find each
// other's. Opening a record that does not exist yet waits for its creation.
// Records are never removed.

#ifdef __cplusplus
extern "C" {
#endif

void tarn_record_init(void);
// Publishes `data` under `name`; a name can be created only once.
void tarn_record_create(const char* name, void* data);
// The object published under `name`, waiting for it if needed.
void* tarn_record_open(const char* name);
void tarn_record_close(const char* name);

#ifdef __cplusplus
}
#endif
