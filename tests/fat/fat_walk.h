/**
 * @file fat_walk.h
 * Walks a mounted volume the way the firmware uses it: lists every folder,
 * stats and reads every file, then creates, writes, grows and removes a file
 * and a folder. Returns the first error (FR_OK when all went well). Used on
 * corrupt volumes, where it must end with an error, never hang or crash.
 */
#pragma once

#include "lib/fat/fat.h"

namespace fattest {

FRESULT walk_volume(const char* root, bool write);

} // namespace fattest
