#pragma once

// The SiWx917 client's world for tests: the runtime in virtual time, the
// storage thread on a card image (published as the "storage" record), the
// serial control thread, and the bootloader model on USART2. Made on the
// first call and kept until the program ends, so tests use files of their
// own.

#include "applications/services/storage/storage.h"
#include "targets/host/models/siwx917_model.h"

#include <functional>
#include <string>
#include <vector>

namespace sl_harness {

// Runs `body` in a runtime thread with everything above running and the
// model attached with `config` (statistics cleared).
void run(const Siwx917ModelConfig& config, std::function<void(Storage*)> body);

// Like run(), but nothing is wired to USART2: the test wires its own peer.
void run_unwired(std::function<void(Storage*)> body);

// Whole files through the storage API.
bool write_file(Storage* storage, const char* path, const std::vector<uint8_t>& content);

// Log lines since the last clear.
std::string log_text();
void log_clear();

} // namespace sl_harness
