// Fault and clock-security handlers. Their texts go straight to the log
// output, without the log's lock: a fault may have struck while it was
// held. "\033[0;31m" and "\033[0m" switch the terminal to red and back.

#include "targets/shared/tarn_hal/tarn_hal_fault.h"

#include "core/check.h"
#include "core/log.h"
#include "targets/include/tarn_hal_power.h"
#include "targets/shared/regs/stm32u5_registers.h"

using namespace stm32u5;

namespace {

constexpr const char* TAG = "TarnHalInterrupt";

// Addresses below this are a null pointer with an offset.
constexpr uint32_t kNullAreaEnd = 0x100000;

struct Cause {
    uint32_t bit;
    const char* text;
};

constexpr const char* kLazyStacking = " - lazy stacking for exception entry\r\n";
constexpr const char* kStacking = " - stacking for exception entry\r\n";
constexpr const char* kUnstacking = " - unstacking for exception return\r\n";

constexpr Cause kMemManageCauses[] = {
    {scb::kCfsrMLspErr, kLazyStacking},
    {scb::kCfsrMStkErr, kStacking},
    {scb::kCfsrMUnstkErr, kUnstacking},
    {scb::kCfsrDaccViol, " - data access violation\r\n"},
    {scb::kCfsrIaccViol, " - instruction access violation\r\n"},
};

constexpr Cause kBusFaultCauses[] = {
    {scb::kCfsrLspErr, kLazyStacking},
    {scb::kCfsrStkErr, kStacking},
    {scb::kCfsrUnstkErr, kUnstacking},
    {scb::kCfsrImpreciseErr, " - imprecise data access\r\n"},
    {scb::kCfsrPreciseErr, " - precise data access\r\n"},
    {scb::kCfsrIBusErr, " - instruction\r\n"},
};

constexpr Cause kUsageFaultCauses[] = {
    {scb::kCfsrDivByZero, " - division by zero\r\n"},
    {scb::kCfsrUnaligned, " - unaligned access\r\n"},
    {scb::kCfsrStkOf, " - stack overflow\r\n"},
    {scb::kCfsrNoCp, " - no coprocessor\r\n"},
    {scb::kCfsrInvPc, " - invalid PC\r\n"},
    {scb::kCfsrInvState, " - invalid state\r\n"},
    {scb::kCfsrUndefInstr, " - undefined instruction\r\n"},
};

template <size_t N>
void print_causes(uint32_t cfsr, const Cause (&causes)[N]) {
    for(const Cause& c : causes) {
        if(cfsr & c.bit) tarn_log_puts(c.text);
    }
}

void print_address(uint32_t address) {
    char text[9];
    for(int i = 7; i >= 0; i--) {
        text[i] = "0123456789abcdef"[address & 0xF];
        address >>= 4;
    }
    text[8] = '\0';
    tarn_log_puts(" -- at 0x");
    tarn_log_puts(text);
    tarn_log_puts("\r\n");
}

} // namespace

void tarn_hal_fault_nmi(void) {
    if(!rcc::CIFR::is_set(rcc::kCifrHseCssF)) return;
    rcc::CICR::write(rcc::kCicrHseCssC);
    TARN_LOG_E(TAG, "HSE CSS fired: resetting system");
    tarn_hal_power_reset();
}

void tarn_hal_vector_TAMP(void) {
    if(!rcc::BDCR::is_set(rcc::kBdcrLseCssD)) return;
    rcc::BDCR::clear(rcc::kBdcrLseCssOn);
    if(!rcc::BDCR::is_set(rcc::kBdcrLseRdy)) {
        TARN_LOG_E(TAG, "LSE CSS fired: resetting system");
        tarn_hal_power_reset();
    }
    TARN_LOG_E(TAG, "LSE CSS fired: but LSE is alive");
    rcc::BDCR::set(rcc::kBdcrLseCssOn);
}

void tarn_hal_vector_FPU(void) {
    tarn_crash("FpuFault");
}

void tarn_hal_fault_hard(void) {
    tarn_crash("HardFault");
}

void tarn_hal_fault_mem_manage(void) {
    const uint32_t cfsr = scb::CFSR::read();
    tarn_log_puts("\r\n\033[0;31mMem fault:\r\n");
    print_causes(cfsr, kMemManageCauses);
    if(cfsr & scb::kCfsrMmarValid) {
        const uint32_t address = scb::MMFAR::read();
        print_address(address);
        tarn_log_puts(address < kNullAreaEnd ? " -- NULL pointer dereference" : " -- MPU fault, possibly stack overflow");
    }
    tarn_log_puts("\033[0m\r\n");
    tarn_crash("MemManage");
}

void tarn_hal_fault_bus(void) {
    const uint32_t cfsr = scb::CFSR::read();
    tarn_log_puts("\r\n\033[0;31mBus fault:\r\n");
    print_causes(cfsr, kBusFaultCauses);
    if(cfsr & scb::kCfsrBfarValid) {
        const uint32_t address = scb::BFAR::read();
        print_address(address);
        if(address == 0) tarn_log_puts(" -- NULL pointer dereference");
    }
    tarn_log_puts("\033[0m\r\n");
    tarn_crash("BusFault");
}

void tarn_hal_fault_usage(void) {
    const uint32_t cfsr = scb::CFSR::read();
    tarn_log_puts("\r\n\033[0;31mUsage fault\r\n");
    print_causes(cfsr, kUsageFaultCauses);
    tarn_log_puts("\033[0m");
    tarn_crash("UsageFault");
}

void tarn_hal_fault_debug_mon(void) {
}
