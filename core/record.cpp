#include "core/record.h"
#include "core/record_i.h"

#include "core/check.h"
#include "core/event_flag.h"
#include "core/mutex.h"

#include <stdlib.h>
#include <string.h>

// Bit of a record's event flag that is set once the record has been created.
#define TARN_RECORD_FLAG_READY 0x1U

namespace {

struct TarnRecordData {
    TarnEventFlag* flags;
    void* data;
    size_t holders_count;
};

// One entry of the name map; the key is the registry's own copy of the name.
struct TarnRecordEntry {
    TarnRecordEntry* next;
    char* name;
    TarnRecordData record;
};

constexpr size_t TARN_RECORD_BUCKETS = 16;

struct TarnRecord {
    TarnMutex* mutex;
    TarnRecordEntry* records[TARN_RECORD_BUCKETS];
};

TarnRecord* tarn_record = nullptr;

// FNV-1a over the text: names are compared by content, never by pointer.
size_t tarn_record_bucket(const char* name) {
    uint32_t hash = 2166136261U;
    for(const char* p = name; *p; p++) {
        hash ^= (uint8_t)*p;
        hash *= 16777619U;
    }
    return hash % TARN_RECORD_BUCKETS;
}

TarnRecordData* tarn_record_find(const char* name) {
    for(TarnRecordEntry* entry = tarn_record->records[tarn_record_bucket(name)]; entry;
        entry = entry->next) {
        if(strcmp(entry->name, name) == 0) return &entry->record;
    }
    return nullptr;
}

TarnRecordData* tarn_record_get_or_create(const char* name) {
    TarnRecordData* record = tarn_record_find(name);
    if(record) return record;

    TarnRecordEntry* entry = (TarnRecordEntry*)calloc(1, sizeof(TarnRecordEntry));
    entry->name = strdup(name);
    entry->record.flags = tarn_event_flag_alloc();
    entry->record.data = nullptr;
    entry->record.holders_count = 0;
    size_t bucket = tarn_record_bucket(name);
    entry->next = tarn_record->records[bucket];
    tarn_record->records[bucket] = entry;
    return &entry->record;
}

void tarn_record_lock() {
    tarn_check(tarn_mutex_acquire(tarn_record->mutex, TarnWaitForever) == TarnStatusOk);
}

void tarn_record_unlock() {
    tarn_check(tarn_mutex_release(tarn_record->mutex) == TarnStatusOk);
}

} // namespace

void tarn_record_init(void) {
    tarn_check(tarn_record == nullptr);
    TarnRecord* registry = (TarnRecord*)calloc(1, sizeof(TarnRecord));
    registry->mutex = tarn_mutex_alloc(TarnMutexTypeNormal);
    tarn_record = registry;
}

void tarn_record_create(const char* name, void* data) {
    tarn_check(tarn_record);
    tarn_check(name);

    tarn_record_lock();
    TarnRecordData* record = tarn_record_get_or_create(name);
    // A name is published once and stays (also when it was published with
    // null data: the ready bit tells).
    tarn_check(record->data == nullptr);
    tarn_check(!(tarn_event_flag_get(record->flags) & TARN_RECORD_FLAG_READY));
    record->data = data;
    tarn_event_flag_set(record->flags, TARN_RECORD_FLAG_READY);
    tarn_record_unlock();
}

void* tarn_record_open(const char* name) {
    tarn_check(tarn_record);
    tarn_check(name);

    tarn_record_lock();
    TarnRecordData* record = tarn_record_get_or_create(name);
    record->holders_count++;
    tarn_record_unlock();

    // Never holding the registry lock here: any number of threads may wait
    // while others create or open. The flag is never cleared, so later opens
    // pass straight through.
    tarn_check(
        tarn_event_flag_wait(record->flags, TARN_RECORD_FLAG_READY, TarnFlagNoClear, TarnWaitForever) ==
        TARN_RECORD_FLAG_READY);
    return record->data;
}

void tarn_record_close(const char* name) {
    tarn_check(tarn_record);
    tarn_check(name);

    tarn_record_lock();
    TarnRecordData* record = tarn_record_find(name);
    tarn_check(record);
    record->holders_count--;
    tarn_record_unlock();
}

size_t tarn_record_get_holders_count(const char* name) {
    tarn_check(tarn_record);
    tarn_check(name);

    tarn_record_lock();
    TarnRecordData* record = tarn_record_find(name);
    size_t count = record ? record->holders_count : 0;
    tarn_record_unlock();
    return count;
}
