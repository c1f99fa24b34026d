// Record registry: waiting for records not created yet, holders, names
// compared by content, and misuse.

#include "core/check.h"
#include "core/record.h"
#include "core/record_i.h"
#include "core/thread.h"
#include "tests/core/support/runtime_harness.h"

#include <gtest/gtest.h>

using runtime_harness::run;
using runtime_harness::tick;

namespace {

// Per-thread slot: the name to open, the pointer tarn_record_open returned, and the tick just
// after it returned.
struct Opener {
    const char* name;
    void* result;
    uint32_t returned_at;
};

// Thread body: tarn_record_open blocks until the record exists, then the return tick is noted so
// the test can order it against the create.
int32_t open_record(void* context) {
    Opener* opener = static_cast<Opener*>(context);
    opener->result = tarn_record_open(opener->name);
    opener->returned_at = tick();
    return 0;
}

} // namespace

TEST(Record, OpenBeforeCreateWaitsForTheRecord) {
    run([] {
        static int gui_object;
        Opener openers[2] = {{"test_gui", nullptr, 0}, {"test_gui", nullptr, 0}};
        TarnThread* threads[2];
        for(int i = 0; i < 2; i++) {
            threads[i] = tarn_thread_alloc_ex("Opener", 2048, open_record, &openers[i]);
            tarn_thread_set_priority(threads[i], TarnThreadPriorityHigh);
            tarn_thread_start(threads[i]);
        }

        // This waits on flag 0x1, which the shown code never sets, so it returns after its timeout
        // of 20. Meanwhile both threads have called tarn_record_open.
        tarn_thread_flags_wait(0x1, TarnFlagWaitAny, 20);
        // Both wait, and both already count as holders.
        EXPECT_EQ(tarn_thread_get_state(threads[0]), TarnThreadStateRunning);
        EXPECT_EQ(tarn_thread_get_state(threads[1]), TarnThreadStateRunning);
        // A waiting opener already counts as a holder, so the count is 2 before the record exists.
        EXPECT_EQ(tarn_record_get_holders_count("test_gui"), 2u);

        uint32_t created_at = tick();
        tarn_record_create("test_gui", &gui_object);
        for(int i = 0; i < 2; i++) {
            tarn_thread_join(threads[i]);
            tarn_thread_free(threads[i]);
            EXPECT_EQ(openers[i].result, &gui_object);
            // A return tick no earlier than the create tick shows that each open returned only
            // after the record appeared.
            EXPECT_GE(openers[i].returned_at, created_at);
        }

        // Later opens pass straight through.
        EXPECT_EQ(tarn_record_open("test_gui"), &gui_object);
        // Neither thread closed its record, so this third open makes 3 holders.
        EXPECT_EQ(tarn_record_get_holders_count("test_gui"), 3u);
    });
}

TEST(Record, HoldersAreCountedAndRecordStaysAfterLastClose) {
    run([] {
        static int storage_object;
        tarn_record_create("test_storage", &storage_object);
        // Creating a record does not make the creator a holder.
        EXPECT_EQ(tarn_record_get_holders_count("test_storage"), 0u);
        tarn_record_open("test_storage");
        tarn_record_open("test_storage");
        tarn_record_close("test_storage");
        EXPECT_EQ(tarn_record_get_holders_count("test_storage"), 1u);
        tarn_record_close("test_storage");
        EXPECT_EQ(tarn_record_get_holders_count("test_storage"), 0u);
        // The record is still registered at zero holders, and opening it again returns the same
        // object.
        EXPECT_EQ(tarn_record_open("test_storage"), &storage_object);
        tarn_record_close("test_storage");
    });
}

TEST(Record, NamesAreComparedByContent) {
    run([] {
        static int power_object;
        char created_name[] = "test_power";
        char opened_name[] = "test_power";
        // Two separate arrays with the same text, so a lookup by pointer would fail here.
        ASSERT_NE((void*)created_name, (void*)opened_name);
        tarn_record_create(created_name, &power_object);
        // The registry keeps its own copy of the name.
        created_name[0] = 'X';
        EXPECT_EQ(tarn_record_open(opened_name), &power_object);
        // A third, literal copy of the name also matches on close.
        tarn_record_close("test_power");
    });
}

TEST(RecordDeathTest, Misuse) {
    struct Case {
        const char* name;
        void (*body)();
    };
    const Case cases[] = {
        {"create twice",
         [] {
             static int object;
             tarn_record_create("twice", &object);
             tarn_record_create("twice", &object);
         }},
        {"close a name never used", [] { tarn_record_close("never_used"); }},
        {"null name", [] { tarn_record_open(nullptr); }},
    };
    for(const Case& c : cases) {
        // Each misuse, including a null name, fails a check with the same message.
        EXPECT_EXIT(run(c.body), ::testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "tarn_check failed")
            << c.name;
    }
}
