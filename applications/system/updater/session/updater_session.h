#pragma once

// The session file: which of the four components this update installs.
// The file is written by whoever prepares the update on the card; the
// updater only reads it (filling in missing keys) and deletes it once the
// update has gone through.

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATER_SESSION_CONFIG_PATH "/ext/.update_session.json"

#define UPDATER_SESSION_KEY_U5_FIRMWARE "do_update_u5_firmware"
#define UPDATER_SESSION_KEY_917_FIRMWARE "do_update_917_firmware"
#define UPDATER_SESSION_KEY_917_RADIO_STACK "do_update_917_radio_stack"
#define UPDATER_SESSION_KEY_RESOURCES "do_update_resources"

typedef struct {
    bool do_update_u5_firmware;     // microcontroller firmware (DfuSe file)
    bool do_update_917_firmware;    // SiWx917 application image
    bool do_update_917_radio_stack; // SiWx917 radio stack image
    bool do_update_resources;       // resource files on the card
} UpdaterSessionConfig;

// Reads the session file into `config`. Every key defaults to true; a
// missing or non-boolean key is added with its default and the file is
// written back, so an absent file is created with all four keys true.
// When the file cannot be opened or read, all four fields are true and the
// result is false. True when the file was read and any write-back worked.
bool updater_session_config_load(UpdaterSessionConfig* config);

// Removes the session file. True when it is gone (removed now or already
// absent).
bool updater_session_config_delete(void);

#ifdef __cplusplus
}
#endif
