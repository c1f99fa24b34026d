#pragma once

// The card the toolbox's file tests work on: one card image per test
// program, partitioned and formatted by the storage itself, with the real
// storage thread running on it in virtual time. The storage is published
// as the "storage" record as well, for the modules that find it there.

#include "applications/services/storage/storage.h"

#include <functional>
#include <string>

namespace toolbox_card {

// Runs `body` in a runtime thread with the storage running; the card and
// the thread are made on the first call and kept until the program ends,
// so tests use paths of their own.
void run(std::function<void(Storage*)> body);

// Whole files through the storage API.
bool write_file(Storage* storage, const char* path, const std::string& content);
std::string read_file(Storage* storage, const char* path);
bool exists(Storage* storage, const char* path);

} // namespace toolbox_card
