// Fuzz target: the bootloader client's handling of received text. The
// input is cut into fragments (a length byte each), as the line delivers
// them; after each the client's searches run as its state machine would.
// The kept text must stay bounded, hold no NUL byte, and never be read
// past its end.

#include "applications/system/updater/sl_updater/sl_updater_i.h"
#include "core/core.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool runtime = [] {
        tarn_init();
        return true;
    }();
    (void)runtime;
    static const char* const texts[] = {
        "Enter 'U'",
        "Change UART Baud Rate\r\n",
        "5 115200\r\n",
        "Baud Rate was updated successfully!",
        "Enter Next Command",
        "Enter Wireless Image No(0-f)",
        "Enter M4 Image No(1-f)",
        "Send NWP firmware(*.rps) ",
        "Send MCU firmware(*.rps)",
        "Upgradation Successful",
        "Upgradation Failed",
    };

    // Only the text fields are used by the text handling.
    SlUpdater instance;
    std::memset(&instance, 0, sizeof(instance));
    instance.rx_string = tarn_string_alloc();
    instance.bootloader_version = tarn_string_alloc();

    size_t i = 0, state = 0;
    while(i < size) {
        size_t n = data[i++];
        // Long fragments too: a length byte counts in units of 16 above 200.
        if(n > 200) n = (n - 200) * 16 + 200;
        if(n > size - i) n = size - i;
        sl_updater_rx_append(&instance, data + i, n);
        i += n;
        const size_t kept = tarn_string_size(instance.rx_string);
        if(kept > SL_UPDATER_RX_STRING_MAX || strlen(tarn_string_get_cstr(instance.rx_string)) != kept) abort();
        sl_update_get_version(&instance);
        if(sl_updater_check_rx_for(&instance, texts[state % (sizeof(texts) / sizeof(texts[0]))])) state++;
    }
    tarn_string_free(instance.rx_string);
    tarn_string_free(instance.bootloader_version);
    return 0;
}
