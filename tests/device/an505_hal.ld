/*
 * The hardware layer's test image on QEMU's mps2-an505: the device's own
 * start-up, vector table and sections (targets/device/startup/sections.ld)
 * in the secure view of the board's first SSRAM (4 MiB at 0x10000000),
 * where the processor finds its vector table at reset.
 *
 * Unlike the device, the initialised data runs somewhere else than where
 * it is loaded, so the reset handler's copy is tested:
 *   IMAGE  0x10000000  vector table, code, read-only data, the initialised
 *                      data's load image
 *   RAM    0x10200000  initialised and zero-initialised data, heap, and the
 *                      1 KiB main stack below 0x103FF000
 *   NOINIT 0x103FF000  what the tests keep across a new start and a system
 *                      reset (.noinit)
 */

ENTRY(tarn_hal_reset_handler)

MEMORY
{
  IMAGE (rx) : ORIGIN = 0x10000000, LENGTH = 2M
  RAM (rwx) : ORIGIN = 0x10200000, LENGTH = 2M - 4K
  NOINIT (rw) : ORIGIN = 0x103FF000, LENGTH = 4K
}

REGION_ALIAS("REGION_IMAGE", IMAGE);
REGION_ALIAS("REGION_DATA", RAM);
REGION_ALIAS("REGION_DATA_LOAD", IMAGE);

__stack_top = ORIGIN(RAM) + LENGTH(RAM);
__interrupt_stack_size = 1024;
__stack_limit = __stack_top - __interrupt_stack_size;

INCLUDE sections.ld

SECTIONS
{
  /* Not loaded and not cleared by the loader either, so it also keeps its
     contents across a system reset. */
  .noinit (INFO) : { *(.noinit .noinit.*) } > NOINIT
}

ASSERT(ADDR(.isr_vector) == 0x10000000, "the vector table must sit at the reset vector base")
ASSERT(__data_load != __data_start, "the initialised data must be copied at start-up")
