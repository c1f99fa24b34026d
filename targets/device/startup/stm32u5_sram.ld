/*
 * The device image: everything in SRAM from 0x20000000 (SRAM1 to SRAM5 of
 * the STM32U5, 2496 KiB, contiguous), the vector table first.
 *
 *   0x20000000  vector table, code, read-only data, initialised data
 *               zero-initialised data
 *   __heap_start (end of the zero-initialised data, 8-byte aligned)
 *               the system heap (memory region 0 of the hardware layer)
 *   __heap_end = __stack_limit = 0x2026F800
 *               main stack: main() before the kernel starts, then the
 *               interrupt handlers (2 KiB: the early start-up logs
 *               formatted lines, and formatting a number takes about
 *               900 bytes of it)
 *   0x20270000  __stack_top, the initial main stack pointer
 *
 * The loader puts the image in SRAM as it runs: the initialised data is
 * loaded where it runs.
 */

ENTRY(tarn_hal_reset_handler)

MEMORY
{
  SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 0x270000
}

REGION_ALIAS("REGION_IMAGE", SRAM);
REGION_ALIAS("REGION_DATA", SRAM);
REGION_ALIAS("REGION_DATA_LOAD", SRAM);

__stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
__interrupt_stack_size = 2048;
__stack_limit = __stack_top - __interrupt_stack_size;

INCLUDE sections.ld

ASSERT(ADDR(.isr_vector) == 0x20000000, "the vector table must start the image")
ASSERT(__data_load == __data_start, "the initialised data runs where it is loaded")
