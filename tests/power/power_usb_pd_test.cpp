// The USB PD sink against the UCPD1 model with a USB-PD source model on the
// cable. The test thread plays the power service: it runs the sink's queue
// on its event loop and takes the sink's reports (the record "power" is a
// stand-in whose queue the test reads), asking for 9 V after a 5 V contract
// when the source offers more, as the service does.

#include "applications/services/power/power_service/power_i.h"
#include "applications/services/power/power_service/power_usb_pd.h"

#include "targets/host/models/ucpd_model.h"
#include "targets/host/models/usb_pd_source_model.h"
#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_resources.h"
#include "tests/hal/support/hal_chip.h"
#include "tests/storage/support/storage_harness.h"

#include "core/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Report = std::pair<uint32_t, uint32_t>; // mV, mA

constexpr uint8_t kRequest = 2, kSinkCaps = 4, kReject = 4, kNotSupported = 16;

UsbPdSourceSupply fixed(uint32_t mv, uint32_t ma) {
    UsbPdSourceSupply s;
    s.min_mv = s.max_mv = mv;
    s.max_ma = ma;
    return s;
}

UsbPdSourceSupply pps(uint32_t min_mv, uint32_t max_mv, uint32_t ma) {
    UsbPdSourceSupply s;
    s.programmable = true;
    s.min_mv = min_mv;
    s.max_mv = max_mv;
    s.max_ma = ma;
    return s;
}

UsbPdSourceConfig pd_source(std::vector<UsbPdSourceSupply> supplies, uint8_t revision = 2) {
    UsbPdSourceConfig c;
    c.pd = true;
    c.typec_level = 3;
    c.supplies = std::move(supplies);
    c.revision = revision;
    return c;
}

// The stand-in for the power service's record: its queue receives the
// sink's reports.
Power* power_stand_in() {
    static Power* power = [] {
        Power* p = (Power*)calloc(1, sizeof(Power));
        p->message_queue = tarn_message_queue_alloc(8, sizeof(PowerMessage));
        tarn_record_create(RECORD_POWER, p);
        return p;
    }();
    return power;
}

UsbPdSourceModel* the_source() {
    static UsbPdSourceModel* source = new UsbPdSourceModel();
    return source;
}

class World {
public:
    // One source for the whole program: its events may outlive a test.
    UsbPdSourceModel& source = *the_source();
    PowerUsbPd* pd = nullptr;
    TarnEventLoop* loop = nullptr;
    std::vector<Report> reports;
    bool ask_9v = true;

    void boot() {
        hal_chip::reset_and_boot();
        tarn_hal_bus_init_early();
        tarn_hal_dma_init_early();
        tarn_hal_resources_init_early();
        source.unplug();
        source.received.clear();
        source.hard_resets_received = source.hard_resets_sent = 0;
        ucpd_model_set_cc(0, 0);
        ucpd_model_discard_transmissions(0);
        Power* power = power_stand_in();
        pd = power_usb_pd_alloc(&sink_queue_);
        power->usb_pd = pd;
        loop = tarn_event_loop_alloc();
        tarn_event_loop_subscribe_message_queue(loop, sink_queue_, TarnEventLoopEventIn, power_usb_pd_msg_handler, pd);
        tarn_event_loop_subscribe_message_queue(loop, power->message_queue, TarnEventLoopEventIn, on_report, this);
    }

    void shutdown() {
        source.unplug();
        Power* power = power_stand_in();
        tarn_event_loop_unsubscribe(loop, power->message_queue);
        tarn_event_loop_unsubscribe(loop, sink_queue_);
        tarn_event_loop_free(loop);
        power_usb_pd_free(pd);
        PowerMessage msg;
        while(tarn_message_queue_get(power->message_queue, &msg, 0) == TarnStatusOk) {
        }
    }

    // Runs the power thread's loop for `ms` of device time.
    void run_for(uint32_t ms) {
        tarn_event_loop_tick_set(
            loop, ms, [](void* context) { tarn_event_loop_stop(static_cast<World*>(context)->loop); }, this);
        tarn_event_loop_run(loop);
        tarn_event_loop_tick_set(loop, 0, nullptr, nullptr);
    }

    PowerUsbPdCapability caps() {
        PowerUsbPdCapability c;
        power_usb_pd_get_capabilities(pd, &c);
        return c;
    }

    std::vector<UsbPdSourceMessage> sent(uint8_t type, bool data) const {
        std::vector<UsbPdSourceMessage> out;
        for(const UsbPdSourceMessage& m : source.received) {
            if(m.type() == type && m.data() == data) out.push_back(m);
        }
        return out;
    }

    void attach_source(const UsbPdSourceConfig& config) {
        source.on_vbus = nullptr;
        source.plug(config);
    }

private:
    TarnMessageQueue* sink_queue_ = nullptr;

    static void on_report(TarnEventLoopObject* object, void* context) {
        World* w = static_cast<World*>(context);
        PowerMessage msg;
        ASSERT_EQ(tarn_message_queue_get((TarnMessageQueue*)object, &msg, 0), TarnStatusOk);
        ASSERT_EQ(msg.type, PowerMessageTypeUsbPdUpdate);
        w->reports.push_back({msg.pd_mode.voltage, msg.pd_mode.current});
        PowerUsbPdCapability caps;
        power_usb_pd_get_capabilities(w->pd, &caps);
        if(w->ask_9v && msg.pd_mode.voltage == 5000 && caps.cap_number > 1) {
            power_usb_pd_request_power(w->pd, 9000, 0);
        }
    }
};

void run_world(const std::function<void(World&)>& body) {
    storage_harness::run([&] {
        World world;
        world.boot();
        body(world);
        world.shutdown();
    });
}


// The sink started on an attached source: Hard Reset, capabilities, 5 V,
// then (asked by the service) 9 V from a fixed object or a programmable
// one, with the request fields in the standard's units.
TEST(PowerUsbPd, Contracts) {
    struct Case {
        const char* name;
        std::vector<UsbPdSourceSupply> supplies;
        uint32_t contract_mv, contract_ma;
        uint32_t position;
        bool programmable;
        std::vector<PowerUsbPdCap> caps;
    };
    const Case cases[] = {
        {"5 V and 9 V fixed",
         {fixed(5000, 3000), fixed(9000, 3000)},
         9000, 3000, 2, false,
         {{5000, 5000, 3000, 1, true}, {9000, 9000, 3000, 2, true}}},
        {"fixed 9 V before a programmable supply",
         {fixed(5000, 3000), fixed(9000, 3000), pps(3300, 11000, 3000)},
         9000, 3000, 2, false,
         {{5000, 5000, 3000, 1, true}, {9000, 9000, 3000, 2, true}, {3300, 11000, 3000, 3, false}}},
        {"programmable only",
         {fixed(5000, 3000), pps(3300, 11000, 3000)},
         9000, 3000, 2, true,
         {{5000, 5000, 3000, 1, true}, {3300, 11000, 3000, 2, false}}},
        {"5 A objects capped at 3 A, a variable supply skipped",
         {fixed(5000, 5000), UsbPdSourceSupply{false, 0, 0, 0, (2u << 30) | (180u << 20) | (100u << 10) | 200u},
          fixed(9000, 2000)},
         9000, 2000, 3, false,
         {{5000, 5000, 3000, 1, true}, {9000, 9000, 2000, 3, true}}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_world([&](World& w) {
            w.attach_source(pd_source(c.supplies));
            w.run_for(100);
            power_usb_pd_start(w.pd);
            w.run_for(3000);
            EXPECT_EQ(w.source.contract_mv, c.contract_mv);
            EXPECT_EQ(w.source.contract_ma, c.contract_ma);
            EXPECT_EQ(w.source.hard_resets_received, 1u);
            EXPECT_EQ(w.source.hard_resets_sent, 0u);
            const std::vector<Report> reports = {{5000, 3000}, {5000, 3000}, {c.contract_mv, c.contract_ma}};
            EXPECT_EQ(w.reports, reports);

            const PowerUsbPdCapability caps = w.caps();
            ASSERT_EQ(caps.cap_number, c.caps.size());
            for(size_t i = 0; i < c.caps.size(); i++) {
                EXPECT_EQ(caps.cap[i].voltage_min, c.caps[i].voltage_min) << i;
                EXPECT_EQ(caps.cap[i].voltage_max, c.caps[i].voltage_max) << i;
                EXPECT_EQ(caps.cap[i].current_max, c.caps[i].current_max) << i;
                EXPECT_EQ(caps.cap[i].pdo_id, c.caps[i].pdo_id) << i;
                EXPECT_EQ(caps.cap[i].is_fixed, c.caps[i].is_fixed) << i;
            }
            EXPECT_EQ(caps.cap_id_current, c.position);
            EXPECT_EQ(caps.cc_line, 1);

            const std::vector<UsbPdSourceMessage> requests = w.sent(kRequest, true);
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[0].objects[0], (1u << 28) | (3u << 24) | (((c.caps[0].current_max / 10) * 1025u)));
            const uint32_t rdo = requests[1].objects[0];
            EXPECT_EQ(rdo >> 28, c.position);
            EXPECT_EQ(rdo & (3u << 24), 3u << 24);
            if(c.programmable) {
                EXPECT_EQ((rdo >> 9) & 0xFFF, 9000u / 20);
                EXPECT_EQ(rdo & 0x7F, c.contract_ma / 50);
            } else {
                EXPECT_EQ((rdo >> 10) & 0x3FF, c.contract_ma / 10);
                EXPECT_EQ(rdo & 0x3FF, c.contract_ma / 10);
            }
        });
    }
}

// A programmable contract is requested again every 10 s; the source, which
// wants one at least every 15 s, never resets, and the re-requests are not
// reported as new contracts.
TEST(PowerUsbPd, ProgrammableContractKeptAlive) {
    run_world([](World& w) {
        w.attach_source(pd_source({fixed(5000, 3000), pps(3300, 11000, 3000)}));
        w.run_for(100);
        power_usb_pd_start(w.pd);
        w.run_for(60000);
        EXPECT_EQ(w.source.contract_mv, 9000u);
        EXPECT_EQ(w.source.hard_resets_sent, 0u);
        EXPECT_EQ(w.source.hard_resets_received, 1u);
        EXPECT_GE(w.sent(kRequest, true).size(), 2u + 5u);
        EXPECT_EQ(w.reports.size(), 3u);
    });
}

// Messages the sink does not take: Get_Sink_Cap gets the sink's two
// supplies; a Ping gets Not_Supported from a 3.0 source's sink and Reject
// from a 2.0 source's.
TEST(PowerUsbPd, AnswersBySourceRevision) {
    struct Case {
        uint8_t revision;
        uint8_t answer;
    };
    for(const Case& c : {Case{2, kNotSupported}, Case{1, kReject}}) {
        run_world([&](World& w) {
            w.ask_9v = false;
            w.attach_source(pd_source({fixed(5000, 3000)}, c.revision));
            w.run_for(100);
            power_usb_pd_start(w.pd);
            w.run_for(1500);
            ASSERT_EQ(w.source.contract_mv, 5000u);
            w.source.received.clear();
            w.source.send_get_sink_cap();
            w.run_for(100);
            w.source.send_ping();
            w.run_for(100);
            const std::vector<UsbPdSourceMessage> caps = w.sent(kSinkCaps, true);
            ASSERT_EQ(caps.size(), 1u);
            EXPECT_EQ(caps[0].objects, (std::vector<uint32_t>{0x0401912C, 0x0402D12C}));
            EXPECT_EQ(w.sent(c.answer, false).size(), 1u) << (int)c.revision;
            for(const UsbPdSourceMessage& m : w.source.received) EXPECT_EQ((m.header >> 6) & 3, c.revision);
        });
    }
}

// A source that never answers Requests resets the sink three times; the
// sink then stays with the Type-C current and listens no more.
TEST(PowerUsbPd, ThreeHardResetsFallBackToTypeC) {
    run_world([](World& w) {
        UsbPdSourceConfig config = pd_source({fixed(5000, 3000), fixed(9000, 3000)});
        config.typec_level = 2;
        config.ignore_requests = true;
        w.attach_source(config);
        w.run_for(100);
        storage_harness::log_clear();
        power_usb_pd_start(w.pd);
        w.run_for(10000);
        EXPECT_EQ(w.source.hard_resets_sent, 3u);
        const std::string log = storage_harness::log_text();
        EXPECT_NE(log.find("Fallback to passive mode"), std::string::npos);
        ASSERT_FALSE(w.reports.empty());
        EXPECT_EQ(w.reports.back(), (Report{5000, 1500}));
        const PowerUsbPdCapability caps = w.caps();
        EXPECT_EQ(caps.cap_number, 0);
        EXPECT_EQ(caps.passive_mode_current, 1500u);
        const size_t requests = w.sent(kRequest, true).size();
        w.run_for(5000);
        EXPECT_EQ(w.sent(kRequest, true).size(), requests);
    });
}

// The Type-C side: no voltage on either line at start (no attachment, not
// a hang), both lines (a debug accessory: no line), unplug and replug.
TEST(PowerUsbPd, TypeCAttachment) {
    run_world([](World& w) {
        storage_harness::log_clear();
        power_usb_pd_start(w.pd);
        w.run_for(1000);
        EXPECT_EQ(w.reports, (std::vector<Report>{{5000, 500}}));
        EXPECT_EQ(ucpd_model_stats().hard_resets_sent, 0u);

        ucpd_model_set_cc(3, 3);
        w.run_for(1000);
        EXPECT_EQ(w.caps().cc_line, 0);
        EXPECT_EQ(ucpd_model_stats().hard_resets_sent, 0u);

        UsbPdSourceConfig config = pd_source({fixed(5000, 3000), fixed(9000, 3000)});
        config.cc_line = 2;
        w.attach_source(config);
        w.run_for(3000);
        EXPECT_EQ(w.caps().cc_line, 2);
        EXPECT_EQ(w.source.contract_mv, 9000u);
        EXPECT_EQ(w.reports.back(), (Report{9000, 3000}));

        w.source.unplug();
        w.run_for(1000);
        EXPECT_EQ(w.reports.back(), (Report{5000, 500}));
        EXPECT_EQ(w.caps().cc_line, 0);

        w.reports.clear();
        w.attach_source(config);
        w.run_for(3000);
        EXPECT_EQ(w.source.contract_mv, 9000u);
        EXPECT_EQ(w.reports.front(), (Report{5000, 3000}));
        EXPECT_EQ(w.reports.back(), (Report{9000, 3000}));
    });
}

// Transmissions the peripheral discards free the transmitter again: the
// sink keeps serving its queue (a CC change is still seen), nothing waits
// for ever.
TEST(PowerUsbPd, DiscardedTransmissionsDoNotHang) {
    run_world([](World& w) {
        w.attach_source(pd_source({fixed(5000, 3000), fixed(9000, 3000)}));
        ucpd_model_discard_transmissions(1000);
        w.run_for(100);
        storage_harness::log_clear();
        power_usb_pd_start(w.pd);
        w.run_for(8000);
        EXPECT_GT(ucpd_model_stats().discarded, 0u);
        // Each discard gave the transmitter back at once.
        EXPECT_EQ(storage_harness::log_text().find("Tx timeout"), std::string::npos);
        EXPECT_EQ(w.source.contract_mv, 0u);
        EXPECT_EQ(w.reports.back(), (Report{5000, 3000}));
        w.source.unplug();
        w.run_for(1000);
        EXPECT_EQ(w.reports.back(), (Report{5000, 500}));
    });
}

} // namespace
