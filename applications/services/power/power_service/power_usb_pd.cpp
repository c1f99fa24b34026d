// The USB Power Delivery sink on UCPD1: Type-C detection on the CC lines,
// reception and transmission over two GPDMA channels, the sink's side of
// the protocol, and its reports to the power service.
//
// The interrupt handler only collects events into the queue and answers
// received messages with GoodCRC; everything else runs in the power
// thread.

#include "applications/services/power/power_service/power_usb_pd.h"

#include "core/check.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/timer.h"

#include "targets/include/tarn_hal_bus.h"
#include "targets/include/tarn_hal_cortex.h"
#include "targets/include/tarn_hal_dma.h"
#include "targets/include/tarn_hal_gpio.h"
#include "targets/include/tarn_hal_interrupt.h"
#include "targets/include/tarn_hal_memory.h"
#include "targets/shared/regs/regs.h"
#include "targets/shared/regs/stm32u5_registers.h"

#include <stdlib.h>
#include <string.h>

#define TAG "UsbPD"

namespace {

using namespace stm32u5;

// Depth of the event queue. The interrupt handler posts with a zero timeout, so events that arrive
// while all 16 slots are full are dropped. A dropped received message is also never acknowledged
// with GoodCRC.
constexpr uint32_t kQueueSize = 16;
// Period of the timer that turns Type-C detection back on. The handler turns detection off after
// each CC event, so CC changes are seen at most about once per 500 ms.
constexpr uint32_t kCcPollMs = 500;
// A PPS request is repeated after this long without a new one. Each PPS request restarts the
// one-shot timer, so the request keeps repeating until a fixed request or a hard reset stops it.
constexpr uint32_t kPpsKeepAliveMs = 10000;
constexpr uint32_t kDefaultVoltageMv = 5000;
// Upper bound put on every parsed supply's current. For example, a source offering 5 A is stored
// as 3000 mA.
constexpr uint32_t kCurrentCapMa = 3000;
// Hard resets are counted per attachment. The third one (count 3 > 2) drops the sink to passive
// mode.
constexpr uint8_t kHardResetsBeforeFallback = 2;
// A message takes about a millisecond on the line; the transmitter is
// taken as lost when it stays busy much longer than that.
constexpr uint32_t kTxIdleTimeoutMs = 50;
// The Type-C detector reports the CC lines within its debounce time once
// it is enabled.
constexpr uint32_t kTypecWaitUs = 20000;
// Bytes received per message by DMA, matching rx_done.data. A 2-byte header plus at most 7
// four-byte objects is 30 bytes, so any SOP message fits.
constexpr size_t kRxSize = 32;

// Message header.
constexpr uint16_t kHeaderTypeMask = 0x1F;
// Header bit fields: data role at bit 5, revision in bits 7..6, power role at bit 8, message id in
// bits 11..9, object count in bits 14..12, extended flag at bit 15.
constexpr uint16_t kHeaderDataRoleDfp = 1u << 5;
constexpr uint16_t kHeaderRevisionShift = 6;
constexpr uint16_t kHeaderPowerRoleSource = 1u << 8;
constexpr uint16_t kHeaderIdShift = 9;
constexpr uint16_t kHeaderObjectsShift = 12;
constexpr uint16_t kHeaderExtended = 1u << 15;
// Value of the 2-bit revision field that the sink assumes after each attachment. It also decides
// whether unsupported messages get Not_Supported or Reject.
constexpr uint8_t kRevision30 = 2;

// Control messages.
enum : uint8_t {
    // Header type values for messages with an object count of zero.
    PdMsgGoodCrc = 1,
    PdMsgGotoMin = 2,
    PdMsgAccept = 3,
    PdMsgReject = 4,
    PdMsgPing = 5,
    PdMsgPsRdy = 6,
    PdMsgGetSourceCap = 7,
    PdMsgGetSinkCap = 8,
    PdMsgDrSwap = 9,
    PdMsgPrSwap = 10,
    PdMsgVconnSwap = 11,
    PdMsgWait = 12,
    PdMsgSoftReset = 13,
    PdMsgDataReset = 14,
    PdMsgDataResetComplete = 15,
    PdMsgNotSupported = 16,
    PdMsgGetSourceCapExtended = 17,
    PdMsgGetStatus = 18,
    PdMsgFrSwap = 19,
    PdMsgGetPpsStatus = 20,
    PdMsgGetCountryCodes = 21,
    PdMsgGetSinkCapExtended = 22,
    PdMsgGetSourceInfo = 23,
    PdMsgGetRevision = 24,
};

// Data messages.
enum : uint8_t {
    // Header type values for messages with a nonzero object count. They share numbers with the
    // control messages, so the object count tells the two kinds apart.
    PdMsgSourceCaps = 1,
    PdMsgRequest = 2,
    PdMsgBist = 3,
    PdMsgSinkCaps = 4,
    PdMsgBatteryStatus = 5,
    PdMsgAlert = 6,
    PdMsgGetCountryInfo = 7,
    PdMsgEnterUsb = 8,
    PdMsgEprRequest = 9,
    PdMsgEprMode = 10,
    PdMsgSourceInfo = 11,
    PdMsgRevision = 12,
    PdMsgVendor = 15,
};

// The sink's own supplies: 5 V and 9 V at 3 A, USB communications capable.
constexpr uint32_t kSinkPdos[2] = {0x0401912C, 0x0402D12C};

// Request data object fields.
constexpr uint32_t kRdoPositionShift = 28;
// Request flags set in every request this sink sends, fixed or PPS.
constexpr uint32_t kRdoUsbCommunications = 1u << 25;
constexpr uint32_t kRdoNoUsbSuspend = 1u << 24;

// GPDMA1 channel set-up.
constexpr uint32_t kDmaPriorityHigh = 2u << 22;
constexpr uint32_t kDmaLinkStepMode = 1u << 16;

// Message interrupts. They are enabled only while a CC line is selected; the Type-C and hard-reset
// interrupts stay enabled from ucpd_init on.
constexpr uint32_t kMessageInterrupts = ucpd::kRxorddet | ucpd::kRxmsgend | ucpd::kTxmsgsent | ucpd::kTxmsgdisc;

} // namespace

// Shared by the power thread and the UCPD1 interrupt handler. The handler writes cc_irq_last,
// rx_msg, rx_irq_ord_set, src_rev_id and ack_buf; caps is also read by other threads and is
// guarded by cap_mutex.
struct PowerUsbPd {
    TarnMessageQueue* message_queue;
    TarnTimer* cc_poll_timer;
    TarnTimer* pps_keep_alive_timer;
    // Holds one token while the transmitter is idle. The thread and the handler take it before
    // sending, and the handler gives it back on message sent or discarded.
    TarnSemaphore* tx_idle_sem;
    TarnMutex* cap_mutex;
    PowerUsbPdCapability caps;
    // pdo_id of the object last requested; copied into caps.cap_id_current when the source answers
    // Accept.
    uint8_t req_cap_id;
    uint32_t req_voltage;
    uint32_t req_current;
    uint32_t rx_dma_ch;
    uint32_t tx_dma_ch;
    // 0 for no line, 1 for CC1, 2 for CC2; cc_line_level is that line's PdCClineLevel.
    uint8_t cc_line;
    uint8_t cc_line_level;
    // The last CC state the handler saw, packed as (cc1 << 2) | cc2, so it only posts changes.
    uint8_t cc_irq_last;
    // DMA target of each reception. The handler stamps its event and ordered-set type and then
    // posts it.
    PdMessage rx_msg;
    uint8_t rx_irq_ord_set;
    uint8_t tx_buf[32];
    uint8_t tx_len;
    uint8_t tx_ord_set;
    // 3-bit id of the next message the thread sends. It advances on each received GoodCRC and
    // restarts at 0 on every line change.
    uint8_t tx_msg_id;
    // Revision taken from the header of the last source message checked for acknowledgement. It
    // goes into every header this sink builds.
    uint8_t src_rev_id;
    uint8_t hrst_count;
    bool started;
    // True from a keep-alive request until its PS_RDY, so that PS_RDY is not reported as a new
    // supply.
    bool pps_keep_alive;
    // GoodCRC is sent from the interrupt handler: it has a buffer of its
    // own, so that it never overwrites a message the thread is preparing.
    uint8_t ack_buf[2];
};

namespace {

// Register address of `reg` in the given GPDMA channel's block.
uintptr_t dma_channel(uint32_t channel, uint32_t reg) {
    return gpdma::channel(channel) + reg;
}

// Stops a channel the way the controller allows: suspend, then reset.
void dma_stop(uint32_t channel) {
    regs::set(dma_channel(channel, gpdma::CxCR), gpdma::kCrSusp);
    regs::set(dma_channel(channel, gpdma::CxCR), gpdma::kCrReset);
    // Clears all of the channel's flags so the next run starts without stale completion or error
    // flags.
    regs::write(dma_channel(channel, gpdma::CxFCR), gpdma::kAllFlags);
}

// Source, destination and byte count are written before the enable bit, because the channel starts
// as soon as it is enabled. The count is masked to the block-size field.
void dma_start(uint32_t channel, uint32_t source, uint32_t destination, uint32_t length) {
    regs::write(dma_channel(channel, gpdma::CxSAR), source);
    regs::write(dma_channel(channel, gpdma::CxDAR), destination);
    regs::write(dma_channel(channel, gpdma::CxBR1), length & gpdma::kBr1BndtMask);
    regs::set(dma_channel(channel, gpdma::CxCR), gpdma::kCrEn);
}

// Each reception starts a fresh run at data[0], so the header always lands in the first two bytes.
// A run that was still going is stopped first.
void rx_arm(PowerUsbPd* pd) {
    dma_stop(pd->rx_dma_ch);
    dma_start(pd->rx_dma_ch, (uint32_t)ucpd::RXDR::address, tarn_hal_memory_bus_address(pd->rx_msg.rx_done.data),
              kRxSize);
}

// Uses atomic bit access because the interrupt handler also sets bits in CR.
void rx_enable(bool enable) {
    if(enable) {
        regs::set_atomic(ucpd::CR::address, ucpd::kCrPhyrxen);
    } else {
        regs::clear_atomic(ucpd::CR::address, ucpd::kCrPhyrxen);
    }
}

// NC, the 500 mA level and any unknown level all give 500 mA.
uint32_t passive_current(uint8_t level) {
    switch(level) {
    case PdCClineLevel1500ma:
        return 1500;
    case PdCClineLevel3000ma:
        return 3000;
    default:
        return 500;
    }
}

// Opens the power record for each report and closes it again straight after the update.
void report(uint32_t voltage, uint32_t current) {
    Power* power = (Power*)tarn_record_open(RECORD_POWER);
    power_on_usb_pd_update(power, voltage, current);
    tarn_record_close(RECORD_POWER);
}

// Blocks until the queue has room. It is used from timer callbacks, API calls and the power thread
// itself, never from the interrupt handler.
void post_wait(PowerUsbPd* pd, const PdMessage* msg) {
    tarn_check(tarn_message_queue_put(pd->message_queue, msg, TarnWaitForever) == TarnStatusOk);
}

void cc_poll_callback(void* context) {
    PowerUsbPd* pd = (PowerUsbPd*)context;
    PdMessage msg = {};
    msg.event = PdEventIdCCPoll;
    post_wait(pd, &msg);
}

void pps_keep_alive_callback(void* context) {
    PowerUsbPd* pd = (PowerUsbPd*)context;
    PdMessage msg = {};
    msg.event = PdEventIdPpsKeepAlive;
    post_wait(pd, &msg);
}

// Leaves both role bits clear, marking the message as from a sink acting as UFP. Example: Request
// (2), id 3, one object, revision 2 gives 2 | 0x80 | 0x600 | 0x1000 = 0x1682.
uint16_t make_header(PowerUsbPd* pd, uint8_t type, uint8_t id, uint8_t objects) {
    return (uint16_t)((type & kHeaderTypeMask) | ((pd->src_rev_id & 3u) << kHeaderRevisionShift) |
                      ((id & 7u) << kHeaderIdShift) | ((objects & 7u) << kHeaderObjectsShift));
}

// Sends `length` bytes of `buffer` as an SOP message.
void ucpd_transmit(PowerUsbPd* pd, const uint8_t* buffer, uint8_t length, uint8_t ord_set) {
    // Only SOP messages are sent.
    tarn_check(ord_set == 0);
    dma_stop(pd->tx_dma_ch);
    // The DMA channel is armed before TXSEND, so the first byte is ready when the transmitter asks
    // for it.
    dma_start(pd->tx_dma_ch, tarn_hal_memory_bus_address(buffer), (uint32_t)ucpd::TXDR::address, length);
    regs::write(ucpd::TX_ORDSET::address, ucpd::kOrdsetSop);
    regs::write(ucpd::TX_PAYSZ::address, length);
    regs::set_atomic(ucpd::CR::address, ucpd::kCrTxsend);
}

// A message of the thread: waits for the transmitter first. A transmitter
// that stays busy (an end of transmission that never came) is taken back
// after a while, so that one lost interrupt does not silence the sink for
// good.
void send_message(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, uint8_t count) {
    // On timeout the message is sent anyway; the log line is the only trace.
    if(tarn_semaphore_acquire(pd->tx_idle_sem, kTxIdleTimeoutMs) != TarnStatusOk) {
        TARN_LOG_W(TAG, "Tx timeout");
    }
    // The id is not advanced here; pd_parse_sop advances it when the source's GoodCRC arrives.
    const uint16_t header = make_header(pd, type, pd->tx_msg_id, count);
    pd->tx_buf[0] = (uint8_t)header;
    pd->tx_buf[1] = (uint8_t)(header >> 8);
    for(uint8_t i = 0; i < count; i++) {
        // Objects are laid out little-endian after the header. For example, 0x0401912C goes out as
        // 2C 91 01 04.
        for(uint8_t b = 0; b < 4; b++) pd->tx_buf[2 + 4 * i + b] = (uint8_t)(objects[i] >> (8 * b));
    }
    // At most 2 objects are sent here, so the length stays at or below 10 bytes.
    pd->tx_len = (uint8_t)(2 + 4 * count);
    pd->tx_ord_set = 0;
    ucpd_transmit(pd, pd->tx_buf, pd->tx_len, pd->tx_ord_set);
}

// In the interrupt handler.
void send_good_crc(PowerUsbPd* pd, uint8_t message_id) {
    // Takes the idle token without waiting, so a thread send started afterwards waits for this
    // GoodCRC's end-of-transmission. If the token is already taken, the GoodCRC is still sent.
    tarn_semaphore_acquire(pd->tx_idle_sem, 0);
    const uint16_t header = make_header(pd, PdMsgGoodCrc, message_id, 0);
    pd->ack_buf[0] = (uint8_t)header;
    pd->ack_buf[1] = (uint8_t)(header >> 8);
    ucpd_transmit(pd, pd->ack_buf, 2, 0);
}

void send_not_supported(PowerUsbPd* pd) {
    // Not_Supported exists only for revision 3.0 partners (field value 2). Older revisions get
    // Reject instead.
    send_message(pd, pd->src_rev_id == kRevision30 ? PdMsgNotSupported : PdMsgReject, nullptr, 0);
}

// Both the source power-role bit and the DFP data-role bit must be set. A message lacking either
// is neither acknowledged nor parsed.
bool is_from_source(uint16_t header) {
    return (header & kHeaderPowerRoleSource) && (header & kHeaderDataRoleDfp);
}

} // namespace

// Whether a received message needs a GoodCRC; takes the message id and
// the source's revision from its header.
bool pd_is_ack_required(PowerUsbPd* pd, uint8_t ord_set, const uint8_t* data, uint8_t* message_id) {
    // Only SOP messages (ordered-set type 0) are acknowledged.
    if(ord_set != 0) return false;
    const uint16_t header = (uint16_t)(data[0] | (data[1] << 8));
    if(!is_from_source(header)) return false;
    *message_id = (header >> kHeaderIdShift) & 7u;
    // Records the revision from any source message that passes the role check, even one that then
    // turns out not to need acknowledgement.
    pd->src_rev_id = (header >> kHeaderRevisionShift) & 3u;
    const uint8_t type = header & kHeaderTypeMask;
    const uint8_t objects = (header >> kHeaderObjectsShift) & 7u;
    // Control messages of types 2..24 are acknowledged. GoodCRC (type 1) is never acknowledged
    // itself.
    if(objects == 0) return type >= 2 && type <= 24;
    // Data messages of types 1..12 and the vendor type 15 are acknowledged.
    return (type >= 1 && type <= 12) || type == 15;
}

namespace {

void ucpd_isr(void* context) {
    PowerUsbPd* pd = (PowerUsbPd*)context;
    const uint32_t sr = regs::read(ucpd::SR::address);
    const uint32_t imr = regs::read(ucpd::IMR::address);
    // Flags of interrupts that are masked are ignored, so detached-state message flags cause no
    // work.
    const uint32_t pending = sr & imr;

    if(pending & (ucpd::kTypecevt1 | ucpd::kTypecevt2)) {
        regs::write(ucpd::ICR::address, ucpd::kTypecevt1 | ucpd::kTypecevt2);
        // SR is read again after the flags are cleared, so the reported levels are the current
        // ones.
        const uint32_t now = regs::read(ucpd::SR::address);
        const uint8_t cc1 = (now >> ucpd::kSrTypecVstateCc1Shift) & ucpd::kSrTypecVstateMask;
        const uint8_t cc2 = (now >> ucpd::kSrTypecVstateCc2Shift) & ucpd::kSrTypecVstateMask;
        // Detection stays off until the next CC poll re-enables it.
        regs::set_atomic(ucpd::CR::address, ucpd::kCrCc1tcdis | ucpd::kCrCc2tcdis);
        // Example: cc1 = 2 and cc2 = 0 pack to 8.
        const uint8_t state = (uint8_t)((cc1 << 2) | cc2);
        if(state != pd->cc_irq_last) {
            pd->cc_irq_last = state;
            PdMessage msg = {};
            msg.event = PdEventIdCCState;
            msg.cc_state.cc1 = cc1;
            msg.cc_state.cc2 = cc2;
            // If the queue is full, this change is lost, but cc_irq_last already holds it. The
            // same state is therefore not posted again.
            tarn_message_queue_put(pd->message_queue, &msg, 0);
        }
    }
    if(pending & ucpd::kTxmsgsent) {
        regs::write(ucpd::ICR::address, ucpd::kTxmsgsent);
        tarn_semaphore_release(pd->tx_idle_sem);
    }
    if(pending & ucpd::kRxorddet) {
        regs::write(ucpd::ICR::address, ucpd::kRxorddet);
        // Kept for the RXMSGEND that follows, which stamps it on the message.
        pd->rx_irq_ord_set = (uint8_t)(regs::read(ucpd::RX_ORDSET::address) & ucpd::kRxOrdsetMask);
    }
    if(pending & ucpd::kRxmsgend) {
        regs::write(ucpd::ICR::address, ucpd::kRxmsgend);
        dma_stop(pd->rx_dma_ch);
        // An overrun only has its flag cleared; the message is still posted unless RXERR is also
        // set.
        if(sr & ucpd::kRxovr) regs::write(ucpd::ICR::address, ucpd::kRxovr);
        if(sr & ucpd::kRxerr) {
            PdMessage msg = {};
            msg.event = PdEventIdRxError;
            tarn_message_queue_put(pd->message_queue, &msg, 0);
        } else {
            pd->rx_msg.event = PdEventIdRxDone;
            pd->rx_msg.rx_done.ord_set_type = pd->rx_irq_ord_set;
            uint8_t message_id = 0;
            // GoodCRC is sent only for a message that made it into the queue. A message the thread
            // will never see is left unacknowledged.
            if(tarn_message_queue_put(pd->message_queue, &pd->rx_msg, 0) == TarnStatusOk &&
               pd_is_ack_required(pd, pd->rx_irq_ord_set, pd->rx_msg.rx_done.data, &message_id)) {
                send_good_crc(pd, message_id);
            }
        }
        // Re-armed after every message end, whether the message was good or in error.
        rx_arm(pd);
    }
    if(pending & ucpd::kRxhrstdet) {
        regs::write(ucpd::ICR::address, ucpd::kRxhrstdet);
        PdMessage msg = {};
        msg.event = PdEventIdHrst;
        tarn_message_queue_put(pd->message_queue, &msg, 0);
    }
    if(pending & ucpd::kTxmsgdisc) {
        // The message never went out: the transmitter is free again.
        regs::write(ucpd::ICR::address, ucpd::kTxmsgdisc);
        tarn_semaphore_release(pd->tx_idle_sem);
    }
}

// LLR is set to 0 on both channels, so each run is a single block with no linked list.
void dma_channels_init(PowerUsbPd* pd) {
    tarn_check(tarn_hal_dma_allocate_gpdma_channel(&pd->rx_dma_ch));
    tarn_check(tarn_hal_dma_allocate_gpdma_channel(&pd->tx_dma_ch));
    // Receive: RXDR to memory, a byte at a time, one block per run.
    regs::write(dma_channel(pd->rx_dma_ch, gpdma::CxTR1), gpdma::kTr1Dinc);
    regs::write(dma_channel(pd->rx_dma_ch, gpdma::CxTR2), ucpd::kDmaRequestRx);
    regs::write(dma_channel(pd->rx_dma_ch, gpdma::CxLLR), 0);
    regs::write(dma_channel(pd->rx_dma_ch, gpdma::CxCR), kDmaPriorityHigh | kDmaLinkStepMode);
    // Transmit: memory to TXDR, requested by the destination.
    regs::write(dma_channel(pd->tx_dma_ch, gpdma::CxTR1), gpdma::kTr1Sinc);
    regs::write(dma_channel(pd->tx_dma_ch, gpdma::CxTR2), ucpd::kDmaRequestTx | gpdma::kTr2Dreq);
    regs::write(dma_channel(pd->tx_dma_ch, gpdma::CxLLR), 0);
    regs::write(dma_channel(pd->tx_dma_ch, gpdma::CxCR), kDmaPriorityHigh | kDmaLinkStepMode);
}

void ucpd_init(PowerUsbPd* pd) {
    tarn_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
    tarn_hal_gpio_init_simple(&gpio_ucpd_cc2, GpioModeAnalog);
    tarn_hal_bus_enable(TarnHalBusUCPD1);
    tarn_hal_bus_enable(TarnHalBusCRC);

    // The peripheral is disabled while CFG1 is configured and enabled again later in this
    // function.
    regs::clear(ucpd::CFG1::address, ucpd::kCfg1Ucpden);
    regs::modify(ucpd::CFG1::address,
                 ucpd::kCfg1PscUcpdclkMask | ucpd::kCfg1TranswinMask | ucpd::kCfg1IfrgapMask |
                     ucpd::kCfg1HbitclkdivMask,
                 (1u << ucpd::kCfg1PscUcpdclkShift) | (9u << ucpd::kCfg1TranswinShift) |
                     (14u << ucpd::kCfg1IfrgapShift) | (13u << ucpd::kCfg1HbitclkdivShift));
    regs::clear_atomic(ucpd::CR::address, ucpd::kCrFrsrxen);

    dma_channels_init(pd);

    // Only Type-C events and hard resets at first; pd_cc_line_change adds the message interrupts
    // once a line is selected.
    regs::write(ucpd::IMR::address, ucpd::kTypecevt1 | ucpd::kTypecevt2 | ucpd::kRxhrstdet);
    // Receives SOP and Hard Reset ordered sets.
    regs::modify(ucpd::CFG1::address, ucpd::kCfg1RxordsetenMask,
                 (ucpd::kRxOrdsetSop | ucpd::kRxOrdsetHardReset) << ucpd::kCfg1RxordsetenShift);
    regs::set(pwr::UCPDR::address, pwr::kUcpdrDbDis);
    regs::set(ucpd::CFG1::address, ucpd::kCfg1Ucpden);

    // CCENABLE = 3 turns detection on for both CC lines.
    regs::modify_atomic(ucpd::CR::address, ucpd::kCrCcenableMask | ucpd::kCrAnasubmodeMask | ucpd::kCrAnamode,
                 (3u << ucpd::kCrCcenableShift) | (1u << ucpd::kCrAnasubmodeShift) | ucpd::kCrAnamode);
    regs::set(ucpd::CFG1::address, ucpd::kCfg1Txdmaen | ucpd::kCfg1Rxdmaen);

    // The detector reports the lines once it has looked at them; a cable
    // without any CC voltage reports nothing, which is no attachment.
    const TarnHalCortexTimer deadline = tarn_hal_cortex_timer_get(kTypecWaitUs);
    while(!(regs::read(ucpd::SR::address) & (ucpd::kTypecevt1 | ucpd::kTypecevt2))) {
        if(tarn_hal_cortex_timer_is_expired(deadline)) {
            TARN_LOG_W(TAG, "No Type-C event");
            break;
        }
    }
    // Clears the start-up events so the handler does not report them; pd_reset_source reads the
    // state from SR directly instead.
    regs::write(ucpd::ICR::address, ucpd::kTypecevt1 | ucpd::kTypecevt2);

    // The handler is installed last, once the DMA channels and registers it uses are set up.
    tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUCPD1, TarnHalInterruptPriorityHighest, ucpd_isr, pd);
}

void pd_cc_line_change(PowerUsbPd* pd) {
    uint32_t passive = passive_current(PdCClineLevelNC);
    if(pd->cc_line != 0) {
        // PHYCCSEL picks which CC line the PHY uses: set for CC2, clear for CC1.
        if(pd->cc_line == 2) {
            regs::set_atomic(ucpd::CR::address, ucpd::kCrPhyccsel);
        } else {
            regs::clear_atomic(ucpd::CR::address, ucpd::kCrPhyccsel);
        }
        // A new attachment starts the message id at 0 and assumes revision 3.0 until a source
        // header says otherwise.
        pd->tx_msg_id = 0;
        pd->src_rev_id = kRevision30;
        rx_arm(pd);
        // Message interrupts are enabled only after the receive DMA is armed. The receiver itself
        // is enabled afterwards by the caller.
        regs::set(ucpd::IMR::address, kMessageInterrupts);
        passive = passive_current(pd->cc_line_level);
    } else {
        // On detachment the receiver, its DMA and the message interrupts are all turned off.
        rx_enable(false);
        dma_stop(pd->rx_dma_ch);
        regs::clear(ucpd::IMR::address, kMessageInterrupts);
    }
    tarn_mutex_acquire(pd->cap_mutex, TarnWaitForever);
    pd->caps.cc_line = pd->cc_line;
    pd->caps.passive_mode_current = passive;
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    tarn_mutex_release(pd->cap_mutex);
    report(kDefaultVoltageMv, passive);
}

// The line that shows a voltage when exactly one does (CC2 looked at
// first), else none.
void select_line(uint8_t cc1, uint8_t cc2, uint8_t* line, uint8_t* level) {
    *line = 0;
    *level = PdCClineLevelNC;
    if(cc2 != 0 && cc1 == 0) {
        *line = 2;
        *level = cc2;
    } else if(cc1 != 0 && cc2 == 0) {
        *line = 1;
        *level = cc1;
    }
}

// Runs once, at start. It takes the line from SR rather than waiting for an interrupt.
void pd_reset_source(PowerUsbPd* pd) {
    const uint32_t sr = regs::read(ucpd::SR::address);
    const uint8_t cc1 = (sr >> ucpd::kSrTypecVstateCc1Shift) & ucpd::kSrTypecVstateMask;
    const uint8_t cc2 = (sr >> ucpd::kSrTypecVstateCc2Shift) & ucpd::kSrTypecVstateMask;
    // The interrupt handler reports changes from here on: it must know what
    // the lines show now, or a cable pulled out after start (back to the
    // handler's initial "nothing") would never be reported.
    pd->cc_irq_last = (uint8_t)((cc1 << 2) | cc2);
    select_line(cc1, cc2, &pd->cc_line, &pd->cc_line_level);
    pd_cc_line_change(pd);
    if(pd->cc_line != 0) {
        // Sends a Hard Reset as soon as a line is found at start, so negotiation with an already
        // attached source begins from the start.
        regs::set_atomic(ucpd::CR::address, ucpd::kCrTxhrst);
        rx_enable(true);
    }
}

// Stays on the current line but stops receiving, clears every stored capability and reports 5 V at
// the passive current. Detection keeps running, so a later CC change brings PD back.
void pd_fallback_passive(PowerUsbPd* pd) {
    rx_enable(false);
    dma_stop(pd->rx_dma_ch);
    regs::clear(ucpd::IMR::address, kMessageInterrupts);
    const uint32_t passive = passive_current(pd->cc_line_level);
    tarn_mutex_acquire(pd->cap_mutex, TarnWaitForever);
    memset(&pd->caps, 0, sizeof(pd->caps));
    pd->caps.cc_line = pd->cc_line;
    pd->caps.passive_mode_current = passive;
    tarn_mutex_release(pd->cap_mutex);
    report(kDefaultVoltageMv, passive);
}

void pd_send_fixed_request(PowerUsbPd* pd, uint8_t position, uint32_t current) {
    // A fixed request ends any PPS keep-alive.
    tarn_timer_stop(pd->pps_keep_alive_timer);
    pd->pps_keep_alive = false;
    // Current is in 10 mA units and written as both the operating and the maximum field. Example:
    // 3000 mA gives 300 in bits 19..10 and in bits 9..0.
    const uint32_t units = (current / 10) & 0x3FF;
    // Position is the 1-based object number in bits 31..28.
    const uint32_t rdo = ((uint32_t)position << kRdoPositionShift) | kRdoUsbCommunications | kRdoNoUsbSuspend |
                         (units << 10) | units;
    send_message(pd, PdMsgRequest, &rdo, 1);
}

void pd_send_pps_request(PowerUsbPd* pd, uint8_t position, uint32_t voltage, uint32_t current) {
    // Voltage in 20 mV units at bit 9 and current in 50 mA units in bits 6..0. Example: 9000 mV
    // and 2000 mA give 450 << 9 and 40.
    const uint32_t rdo = ((uint32_t)position << kRdoPositionShift) | kRdoUsbCommunications | kRdoNoUsbSuspend |
                         (((voltage / 20) & 0xFFF) << 9) | ((current / 50) & 0x7F);
    send_message(pd, PdMsgRequest, &rdo, 1);
    // Each PPS request restarts the keep-alive timer.
    tarn_check(tarn_timer_start(pd->pps_keep_alive_timer, kPpsKeepAliveMs) == TarnStatusOk);
}

// Prefers a fixed object of exactly the asked voltage, then a PPS object whose range holds it. In
// each pass the last matching object wins. A current of 0 matches any object. If nothing matches,
// nothing is sent and the previous request values stay.
void pd_send_request(PowerUsbPd* pd, uint32_t voltage, uint32_t current) {
    tarn_mutex_acquire(pd->cap_mutex, TarnWaitForever);
    const PowerUsbPdCap* chosen = nullptr;
    for(uint8_t i = 0; i < pd->caps.cap_number; i++) {
        const PowerUsbPdCap* cap = &pd->caps.cap[i];
        if(cap->is_fixed && cap->voltage_max == voltage && cap->current_max >= current) chosen = cap;
    }
    if(!chosen) {
        for(uint8_t i = 0; i < pd->caps.cap_number; i++) {
            const PowerUsbPdCap* cap = &pd->caps.cap[i];
            if(!cap->is_fixed && cap->voltage_min <= voltage && voltage <= cap->voltage_max &&
               cap->current_max >= current) {
                chosen = cap;
            }
        }
    }
    if(chosen) {
        // 0 asks for the chosen object's maximum. Example: 9000 mV at 0 on a 9 V/3 A fixed object
        // requests 3000 mA.
        if(current == 0) current = chosen->current_max;
        pd->req_voltage = voltage;
        pd->req_current = current;
        pd->req_cap_id = chosen->pdo_id;
        const bool fixed = chosen->is_fixed;
        const uint8_t position = chosen->pdo_id;
        if(fixed) {
            TARN_LOG_D(TAG, "Request fixed cap %u", (unsigned)position);
            pd_send_fixed_request(pd, position, current);
        } else {
            TARN_LOG_D(TAG, "Request PPS cap %u", (unsigned)position);
            pd_send_pps_request(pd, position, voltage, current);
        }
    }
    tarn_mutex_release(pd->cap_mutex);
}

// Stores fixed and SPR PPS objects only. pdo_id keeps the source's 1-based position even when
// objects before it are skipped. Objects past POWER_USB_PD_CAP_MAX are not looked at.
// cap_id_current is left as it was.
void pd_parse_capabilities(PowerUsbPd* pd, const uint8_t* data, uint8_t count) {
    // A zero count returns without touching the stored capabilities and without requesting
    // anything.
    if(count == 0) return;
    tarn_mutex_acquire(pd->cap_mutex, TarnWaitForever);
    uint8_t stored = 0;
    for(uint8_t p = 1; p <= count && p <= POWER_USB_PD_CAP_MAX; p++) {
        const uint8_t* o = &data[2 + 4 * (p - 1)];
        const uint32_t pdo = (uint32_t)o[0] | ((uint32_t)o[1] << 8) | ((uint32_t)o[2] << 16) | ((uint32_t)o[3] << 24);
        PowerUsbPdCap* cap = &pd->caps.cap[stored];
        const uint32_t kind = pdo >> 30;
        if(kind == 0) {
            // Fixed: voltage in 50 mV units (field 180 gives 9000 mV), current in 10 mA units.
            cap->voltage_min = cap->voltage_max = ((pdo >> 10) & 0x3FF) * 50;
            const uint32_t current = (pdo & 0x3FF) * 10;
            cap->current_max = current < kCurrentCapMa ? current : kCurrentCapMa;
            cap->is_fixed = true;
        } else if(kind == 3 && ((pdo >> 28) & 3) == 0) {
            // PPS: minimum and maximum voltage in 100 mV units, current in 50 mA units.
            cap->voltage_min = ((pdo >> 8) & 0xFF) * 100;
            cap->voltage_max = ((pdo >> 17) & 0xFF) * 100;
            const uint32_t current = (pdo & 0x7F) * 50;
            cap->current_max = current < kCurrentCapMa ? current : kCurrentCapMa;
            cap->is_fixed = false;
        } else {
            continue;
        }
        cap->pdo_id = p;
        stored++;
    }
    pd->caps.cap_number = stored;
    tarn_mutex_release(pd->cap_mutex);
    // Every new capability list is answered with a request for 5 V at the object's maximum
    // current.
    PdMessage msg = {};
    msg.event = PdEventIdRequest;
    msg.request_power.voltage_mv = kDefaultVoltageMv;
    msg.request_power.current_ma = 0;
    post_wait(pd, &msg);
}

void pd_parse_sop(PowerUsbPd* pd, const uint8_t* data) {
    const uint16_t header = (uint16_t)(data[0] | (data[1] << 8));
    // Messages failing the role check are dropped without any answer.
    if(!is_from_source(header)) return;
    const uint8_t type = header & kHeaderTypeMask;
    const uint8_t objects = (header >> kHeaderObjectsShift) & 7u;
    // Extended messages get Not_Supported or Reject whatever their type.
    if(header & kHeaderExtended) {
        send_not_supported(pd);
        TARN_LOG_W(TAG, "Unsupported ext msg %u", (unsigned)type);
        return;
    }
    if(objects != 0) {
        // Source_Capabilities is the only data message this sink handles.
        if(type == PdMsgSourceCaps) {
            pd_parse_capabilities(pd, data, objects);
        } else {
            send_not_supported(pd);
            TARN_LOG_W(TAG, "Unsupported data msg %u", (unsigned)type);
        }
        return;
    }
    switch(type) {
    case PdMsgGoodCrc:
        // Wraps modulo 8: after id 7 the next message uses 0.
        pd->tx_msg_id = (uint8_t)((pd->tx_msg_id + 1) & 7u);
        break;
    case PdMsgAccept:
        tarn_mutex_acquire(pd->cap_mutex, TarnWaitForever);
        pd->caps.cap_id_current = pd->req_cap_id;
        tarn_mutex_release(pd->cap_mutex);
        break;
    // The new supply is reported only when the source says it is ready. The PS_RDY that answers a
    // keep-alive is skipped.
    case PdMsgPsRdy:
        if(pd->pps_keep_alive) {
            pd->pps_keep_alive = false;
        } else {
            report(pd->req_voltage, pd->req_current);
        }
        break;
    case PdMsgGetSinkCap:
        send_message(pd, PdMsgSinkCaps, kSinkPdos, 2);
        break;
    // Every other control message, including Reject, Wait and Soft_Reset, is answered with
    // Not_Supported or Reject.
    default:
        send_not_supported(pd);
        TARN_LOG_W(TAG, "Unsupported control msg %u", (unsigned)type);
        break;
    }
}

// Runs in the power thread on the Start event. A second Start trips the check.
void pd_start(PowerUsbPd* pd) {
    tarn_check(!pd->started);
    ucpd_init(pd);
    pd_reset_source(pd);
    // Detection stays off after start until the first poll, 500 ms later.
    regs::set_atomic(ucpd::CR::address, ucpd::kCrCc1tcdis | ucpd::kCrCc2tcdis);
    tarn_check(tarn_timer_start(pd->cc_poll_timer, kCcPollMs) == TarnStatusOk);
    pd->req_voltage = kDefaultVoltageMv;
    pd->req_current = 0;
    pd->started = true;
}

} // namespace

// Only allocates; hardware is touched first in pd_start.
PowerUsbPd* power_usb_pd_alloc(TarnMessageQueue** pd_queue) {
    tarn_check(pd_queue);
    PowerUsbPd* pd = (PowerUsbPd*)calloc(1, sizeof(PowerUsbPd));
    pd->message_queue = tarn_message_queue_alloc(kQueueSize, sizeof(PdMessage));
    pd->cc_poll_timer = tarn_timer_alloc(cc_poll_callback, TarnTimerTypePeriodic, pd);
    pd->pps_keep_alive_timer = tarn_timer_alloc(pps_keep_alive_callback, TarnTimerTypeOnce, pd);
    pd->tx_idle_sem = tarn_semaphore_alloc(1, 1);
    pd->cap_mutex = tarn_mutex_alloc(TarnMutexTypeNormal);
    pd->caps.passive_mode_current = passive_current(PdCClineLevelNC);
    pd->started = false;
    *pd_queue = pd->message_queue;
    return pd;
}

// The timers are freed first, so their callbacks stop posting into the queue freed below. Hardware
// is torn down only if the sink was started, and the handler is removed before the peripheral is
// disabled.
void power_usb_pd_free(PowerUsbPd* pd) {
    tarn_check(pd);
    tarn_timer_free(pd->cc_poll_timer);
    tarn_timer_free(pd->pps_keep_alive_timer);
    if(pd->started) {
        tarn_hal_interrupt_set_isr_ex(TarnHalInterruptIdUCPD1, TarnHalInterruptPriorityHighest, nullptr, nullptr);
        regs::clear(ucpd::CFG1::address, ucpd::kCfg1Ucpden);
        dma_stop(pd->rx_dma_ch);
        dma_stop(pd->tx_dma_ch);
        tarn_hal_dma_free_gpdma_channel(pd->rx_dma_ch);
        tarn_hal_dma_free_gpdma_channel(pd->tx_dma_ch);
        tarn_hal_bus_disable(TarnHalBusUCPD1);
    }
    tarn_mutex_free(pd->cap_mutex);
    tarn_semaphore_free(pd->tx_idle_sem);
    tarn_message_queue_free(pd->message_queue);
    free(pd);
}

// The set-up itself runs later, in the thread that handles the queue.
void power_usb_pd_start(PowerUsbPd* pd) {
    tarn_check(pd);
    PdMessage msg = {};
    msg.event = PdEventIdStart;
    post_wait(pd, &msg);
}

// Copies the whole capability set under the mutex, so the caller never sees a half-parsed list.
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    tarn_check(pd);
    tarn_check(caps);
    tarn_mutex_acquire(pd->cap_mutex, TarnWaitForever);
    *caps = pd->caps;
    tarn_mutex_release(pd->cap_mutex);
}

void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    tarn_check(pd);
    PdMessage msg = {};
    msg.event = PdEventIdRequest;
    msg.request_power.voltage_mv = voltage_mv;
    msg.request_power.current_ma = current_ma;
    post_wait(pd, &msg);
}

// Takes exactly one message per call. It reads with a zero timeout and treats an empty queue as a
// failed check.
void power_usb_pd_msg_handler(TarnEventLoopObject* object, void* context) {
    PowerUsbPd* pd = (PowerUsbPd*)context;
    tarn_assert(pd);
    tarn_assert(object == pd->message_queue);
    PdMessage msg;
    tarn_check(tarn_message_queue_get(pd->message_queue, &msg, 0) == TarnStatusOk);

    switch(msg.event) {
    case PdEventIdCCState: {
        uint8_t line = 0;
        uint8_t level = 0;
        select_line(msg.cc_state.cc1, msg.cc_state.cc2, &line, &level);
        // A level change on the same line is ignored; only a change of line is acted on.
        if(line == pd->cc_line) break;
        pd->cc_line = line;
        pd->cc_line_level = level;
        TARN_LOG_D(TAG, "CC change line:%u level:%u", (unsigned)line, (unsigned)level);
        // A new line starts a clean negotiation: no keep-alive, no hard-reset count, 5 V
        // requested.
        pd->pps_keep_alive = false;
        pd->hrst_count = 0;
        pd->req_voltage = kDefaultVoltageMv;
        pd->req_current = 0;
        pd_cc_line_change(pd);
        // The receiver is enabled only after pd_cc_line_change has armed the receive DMA.
        if(line != 0) rx_enable(true);
        break;
    }
    case PdEventIdRxDone:
        // Messages still queued from before a detachment are dropped.
        if(pd->cc_line == 0) break;
        if(msg.rx_done.ord_set_type == 0) {
            pd_parse_sop(pd, msg.rx_done.data);
        } else {
            TARN_LOG_W(TAG, "Unknown Ordered Set type %u", (unsigned)msg.rx_done.ord_set_type);
        }
        break;
    case PdEventIdRxError:
        TARN_LOG_W(TAG, "Rx error");
        break;
    // Forgets the current contract and counts the reset. The counter is cleared only by a CC line
    // change or by the fallback below.
    case PdEventIdHrst:
        tarn_mutex_acquire(pd->cap_mutex, TarnWaitForever);
        pd->req_voltage = kDefaultVoltageMv;
        pd->req_current = 0;
        pd->pps_keep_alive = false;
        tarn_timer_stop(pd->pps_keep_alive_timer);
        pd->caps.cap_id_current = 0;
        tarn_mutex_release(pd->cap_mutex);
        TARN_LOG_W(TAG, "HRST");
        pd->hrst_count++;
        if(pd->hrst_count > kHardResetsBeforeFallback) {
            pd->hrst_count = 0;
            pd_fallback_passive(pd);
            TARN_LOG_W(TAG, "Fallback to passive mode");
        }
        break;
    case PdEventIdCCPoll:
        // Re-enables Type-C detection, which the interrupt handler turned off after its last
        // event.
        regs::clear_atomic(ucpd::CR::address, ucpd::kCrCc1tcdis | ucpd::kCrCc2tcdis);
        break;
    case PdEventIdStart:
        pd_start(pd);
        break;
    case PdEventIdRequest:
        pd_send_request(pd, msg.request_power.voltage_mv, msg.request_power.current_ma);
        break;
    // Repeats the last request so the source keeps the PPS supply; the PS_RDY that follows is not
    // reported again.
    case PdEventIdPpsKeepAlive:
        pd->pps_keep_alive = true;
        pd_send_request(pd, pd->req_voltage, pd->req_current);
        break;
    default:
        break;
    }
}
