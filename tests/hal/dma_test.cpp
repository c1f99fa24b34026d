// The GPDMA channel pool against the GPDMA1 model: channels lent highest
// first and handed out de-initialised, their interrupt ids, and the
// controller's own rules (a channel is stopped by suspending and resetting
// it, not by clearing EN).

#include "targets/host/models/gpdma_model.h"
#include "targets/host/models/nvic_model.h"
#include "targets/host/models/rcc_model.h"
#include "targets/host/regs/reg_bus_host.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_interrupt.h"
#include "targets/shared/regs/stm32u5_interrupts.h"
#include "targets/shared/regs/stm32u5_registers.h"
#include "tests/core/support/crash_capture.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "core/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

CRASH_CAPTURE_THREADSAFE_DEATH_TESTS();

namespace {

using namespace stm32u5;

// The controller as the early start-up leaves it. The pool is the driver's
// own state, kept for the whole program: each test gives back what it took.
void fresh_controller() {
    hal_chip::reset_and_boot();
    tarn_hal_dma_init_early();
}

// Test bodies run in the runtime, as the drivers do.
void run(const std::function<void()>& body) {
    storage_harness::run([&] {
        fresh_controller();
        body();
    });
}

uintptr_t ch(uint32_t channel, uint32_t offset) {
    return gpdma::channel(channel) + offset;
}

uint32_t line_of(uint32_t channel) {
    return channel < 8 ? irq::GPDMA1_Channel0 + channel : irq::GPDMA1_Channel8 + channel - 8;
}

TEST(Dma, TwelveChannelsHighestFirst) {
    run([] {
        std::vector<uint32_t> taken;
        uint32_t c;
        while(tarn_hal_dma_allocate_gpdma_channel(&c)) taken.push_back(c);
        ASSERT_EQ(taken, (std::vector<uint32_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
        for(uint32_t channel : taken) {
            EXPECT_EQ(tarn_hal_dma_get_gpdma_interrupt_id(channel),
                      (TarnHalInterruptId)(TarnHalInterruptIdGPDMA1Channel0 + channel));
        }
        // A channel given back is the one lent next.
        tarn_hal_dma_free_gpdma_channel(5);
        ASSERT_TRUE(tarn_hal_dma_allocate_gpdma_channel(&c));
        EXPECT_EQ(c, 5u);
        for(uint32_t channel : taken) tarn_hal_dma_free_gpdma_channel(channel);
    });
}

// A channel left running and configured by its last user comes back
// stopped and empty, with no interrupt handler.
TEST(Dma, ChannelsComeBackDeInitialised) {
    run([] {
        uint32_t c;
        ASSERT_TRUE(tarn_hal_dma_allocate_gpdma_channel(&c));
        regs::write(ch(c, gpdma::CxTR1), gpdma::kTr1Sinc);
        regs::write(ch(c, gpdma::CxTR2), 27 | gpdma::kTr2Dreq);
        regs::write(ch(c, gpdma::CxBR1), 64);
        regs::write(ch(c, gpdma::CxSAR), 0x20001000);
        regs::write(ch(c, gpdma::CxDAR), 0x40004428);
        regs::write(ch(c, gpdma::CxCR), gpdma::kCrTcie | gpdma::kCrEn);
        ASSERT_TRUE(gpdma_model_channel(c).enabled);
        tarn_hal_interrupt_set_isr(tarn_hal_dma_get_gpdma_interrupt_id(c), [](void*) {}, nullptr);
        tarn_hal_dma_free_gpdma_channel(c);

        uint32_t again;
        ASSERT_TRUE(tarn_hal_dma_allocate_gpdma_channel(&again));
        ASSERT_EQ(again, c);
        const GpdmaModelChannel state = gpdma_model_channel(c);
        EXPECT_FALSE(state.enabled);
        EXPECT_EQ(state.tr1, 0u);
        EXPECT_EQ(state.tr2, 0u);
        EXPECT_EQ(state.br1, 0u);
        EXPECT_EQ(state.sar, 0u);
        EXPECT_EQ(state.dar, 0u);
        EXPECT_EQ(regs::read(ch(c, gpdma::CxSR)), gpdma::kSrIdlef);
        // No handler left behind: a new one can be registered.
        tarn_hal_interrupt_set_isr(tarn_hal_dma_get_gpdma_interrupt_id(c), [](void*) {}, nullptr);
        EXPECT_TRUE(nvic_model_is_enabled(line_of(c)));
        tarn_hal_dma_free_gpdma_channel(c);
        EXPECT_FALSE(nvic_model_is_enabled(line_of(c)));
    });
}

// What the controller does with the writes a driver might try.
TEST(Dma, ChannelControlAsTheControllerHasIt) {
    run([] {
        const uint32_t c = 3;
        struct Step {
            const char* name;
            uint32_t offset;
            uint32_t value;
            bool enabled;   // afterwards
            uint32_t flags; // CxSR afterwards, IDLEF included
        };
        const Step steps[] = {
            {"misaligned destination: user setting error", gpdma::CxDAR, 0x40004429, false, gpdma::kSrIdlef},
            {"enable it", gpdma::CxCR, gpdma::kCrEn, false, gpdma::kSrIdlef | gpdma::kUsef},
            {"clear the flag", gpdma::CxFCR, gpdma::kUsef, false, gpdma::kSrIdlef},
            {"aligned destination", gpdma::CxDAR, 0x40004428, false, gpdma::kSrIdlef},
            {"enabled, waiting for requests", gpdma::CxCR, gpdma::kCrEn, true, 0},
            {"writing EN 0 does not stop it", gpdma::CxCR, 0, true, 0},
            {"nor does a reset while it is active", gpdma::CxCR, gpdma::kCrReset, true, 0},
            {"suspended", gpdma::CxCR, gpdma::kCrSusp | gpdma::kCrEn, true, gpdma::kSrIdlef | gpdma::kSuspf},
            {"then reset", gpdma::CxCR, gpdma::kCrReset, false, gpdma::kSrIdlef | gpdma::kSuspf},
        };
        regs::write(ch(c, gpdma::CxTR1), regs::field_value(gpdma::kTr1DdwLog2Mask, 2)); // words to the destination
        regs::write(ch(c, gpdma::CxBR1), 8);
        for(const Step& s : steps) {
            SCOPED_TRACE(s.name);
            regs::write(ch(c, s.offset), s.value);
            EXPECT_EQ(gpdma_model_channel(c).enabled, s.enabled);
            EXPECT_EQ(regs::read(ch(c, gpdma::CxSR)), s.flags);
        }
        // An enabled channel keeps its transfer registers.
        regs::write(ch(c, gpdma::CxFCR), gpdma::kAllFlags);
        regs::write(ch(c, gpdma::CxCR), gpdma::kCrEn);
        regs::write(ch(c, gpdma::CxSAR), 0x1234);
        EXPECT_EQ(regs::read(ch(c, gpdma::CxSAR)), 0u);
        regs::write(ch(c, gpdma::CxCR), gpdma::kCrSusp | gpdma::kCrEn);
        regs::write(ch(c, gpdma::CxCR), gpdma::kCrReset);
    });
}

std::atomic<int> completions{0};

// A flag with its interrupt enabled holds the channel's line until it is
// cleared.
TEST(Dma, FlagsRaiseTheChannelInterrupt) {
    run([] {
        uint32_t c;
        ASSERT_TRUE(tarn_hal_dma_allocate_gpdma_channel(&c));
        completions = 0;
        tarn_hal_interrupt_set_isr(
            tarn_hal_dma_get_gpdma_interrupt_id(c),
            [](void* context) {
                const uint32_t channel = (uint32_t)(uintptr_t)context;
                completions++;
                regs::write(gpdma::channel(channel) + gpdma::CxFCR, gpdma::kTcf);
            },
            (void*)(uintptr_t)c);
        gpdma_model_complete(c); // TCIE off: nothing
        tarn_delay_ms(1);
        EXPECT_EQ(completions.load(), 0);
        EXPECT_TRUE(regs::read(gpdma::MISR::address) == 0);
        regs::write(ch(c, gpdma::CxCR), gpdma::kCrTcie);
        tarn_delay_ms(1);
        EXPECT_EQ(completions.load(), 1);
        EXPECT_EQ(regs::read(ch(c, gpdma::CxSR)) & gpdma::kTcf, 0u);
        tarn_hal_dma_free_gpdma_channel(c);
    });
}

// Without its clock the controller ignores the driver.
TEST(Dma, ControllerWithoutClock) {
    run([] {
        tarn_hal_dma_deinit_early();
        EXPECT_FALSE(rcc_model_clock_on(rcc::AHB1ENR, 0));
        EXPECT_FALSE(rcc_model_clock_on(rcc::AHB3ENR, 9)); // LPDMA1
        regs::write(ch(2, gpdma::CxTR1), gpdma::kTr1Dinc);
        tarn_hal_dma_init_early();
        EXPECT_EQ(regs::read(ch(2, gpdma::CxTR1)), 0u);
    });
}

TEST(DmaDeathTest, Misuse) {
    struct Case {
        const char* name;
        std::function<void()> body;
    };
    const Case cases[] = {
        {"interrupt id of channel 16", [] { tarn_hal_dma_get_gpdma_interrupt_id(16); }},
        {"interrupt id of a channel not lent", [] { tarn_hal_dma_get_gpdma_interrupt_id(4); }},
        {"giving back a channel not lent", [] { tarn_hal_dma_free_gpdma_channel(4); }},
        {"giving back a channel twice", [] {
             uint32_t c;
             tarn_hal_dma_allocate_gpdma_channel(&c);
             tarn_hal_dma_free_gpdma_channel(c);
             tarn_hal_dma_free_gpdma_channel(c);
         }},
        {"no place for the number", [] { tarn_hal_dma_allocate_gpdma_channel(nullptr); }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                fresh_controller();
                c.body();
            },
            testing::ExitedWithCode(TARN_CRASH_HOST_EXIT_STATUS), "");
    }
}

} // namespace
