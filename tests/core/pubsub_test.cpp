// Publish-subscribe hub: delivery order, contexts, unsubscribing and misuse.

#include "core/check.h"
#include "core/pubsub.h"
#include "tests/core/support/runtime_harness.h"

#include <gtest/gtest.h>

#include <string>

using runtime_harness::run;

namespace {

// Callback context: a name plus a log shared by all subscribers, so the order of deliveries across
// subscribers shows in one string.
struct Subscriber {
    const char* name;
    std::string* log;
};

// Appends "<subscriber>:<message>" to the shared log.
void deliver(const void* message, void* context) {
    // The context is the pointer given at subscribe time, and the message is read as a C string.
    Subscriber* s = static_cast<Subscriber*>(context);
    *s->log += std::string(s->name) + ":" + static_cast<const char*>(message) + " ";
}

} // namespace

TEST(PubSub, NewestSubscriberFirstAndUnsubscribedOnesNoMore) {
    run([] {
        std::string log;
        Subscriber a{"A", &log}, b{"B", &log}, c{"C", &log};
        TarnPubSub* hub = tarn_pubsub_alloc();

        // With no subscribers, publishing calls nothing and the log stays empty.
        tarn_pubsub_publish(hub, (void*)"nobody");
        EXPECT_EQ(log, "");

        TarnPubSubSubscription* sa = tarn_pubsub_subscribe(hub, deliver, &a);
        TarnPubSubSubscription* sb = tarn_pubsub_subscribe(hub, deliver, &b);
        tarn_pubsub_publish(hub, (void*)"1");
        // B subscribed after A and is called before it.
        EXPECT_EQ(log, "B:1 A:1 ");

        // Removing from the middle keeps the rest in order.
        TarnPubSubSubscription* sc = tarn_pubsub_subscribe(hub, deliver, &c);
        log.clear();
        // B sits between C, which is newest, and A.
        tarn_pubsub_unsubscribe(hub, sb);
        tarn_pubsub_publish(hub, (void*)"2");
        EXPECT_EQ(log, "C:2 A:2 ");

        tarn_pubsub_unsubscribe(hub, sa);
        tarn_pubsub_unsubscribe(hub, sc);
        log.clear();
        tarn_pubsub_publish(hub, (void*)"3");
        EXPECT_EQ(log, "");
        // Freeing happens only after every subscription is removed; the misuse cases show that
        // freeing a hub that still has subscribers fails a check.
        tarn_pubsub_free(hub);
    });
}

// EXPECT_EXIT runs each body in a child process. The child must exit with the host crash status
// and print the given message, which is matched as a regular expression.
TEST(PubSubDeathTest, Misuse) {
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    };
    const Case cases[] = {
        {"unsubscribe twice",
         [] {
             TarnPubSub* hub = tarn_pubsub_alloc();
             TarnPubSubSubscription* s = tarn_pubsub_subscribe(hub, [](const void*, void*) {}, nullptr);
             // The second subscription keeps the hub non-empty, and the repeated unsubscribe of s
             // must still be rejected.
             tarn_pubsub_subscribe(hub, [](const void*, void*) {}, nullptr);
             tarn_pubsub_unsubscribe(hub, s);
             tarn_pubsub_unsubscribe(hub, s);
         },
         "tarn_check failed"},
        {"handle of another hub",
         [] {
             TarnPubSub* one = tarn_pubsub_alloc();
             TarnPubSub* other = tarn_pubsub_alloc();
             TarnPubSubSubscription* s = tarn_pubsub_subscribe(one, [](const void*, void*) {}, nullptr);
             tarn_pubsub_unsubscribe(other, s);
         },
         "tarn_check failed"},
        {"null handle", [] { tarn_pubsub_unsubscribe(tarn_pubsub_alloc(), nullptr); }, "tarn_assert failed"},
        {"null callback", [] { tarn_pubsub_subscribe(tarn_pubsub_alloc(), nullptr, nullptr); }, "tarn_check failed"},
        {"free with subscribers",
         [] {
             TarnPubSub* hub = tarn_pubsub_alloc();
             tarn_pubsub_subscribe(hub, [](const void*, void*) {}, nullptr);
             tarn_pubsub_free(hub);
         },
         "tarn_check failed"},
    };
    for(const Case& c : cases) {
        // The case name is streamed in so that a failure says which misuse did not crash as
        // expected.
        EXPECT_EXIT(run(c.body), ::testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), c.message) << c.name;
    }
}
