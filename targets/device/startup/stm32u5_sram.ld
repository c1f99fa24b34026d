/*
 * The device image: everything in SRAM from 0x20000000 (SRAM1 to SRAM5 of
 * the STM32U5, 2496 KiB, contiguous), the vector table first.
 *
 *   0x20000000  vector table, code, read-only data, initialised data
 *               zero-initialised data
 *   __heap_start (end of the zero-initialised data, 8-byte aligned)
 *               the system heap (memory region 0 of the hardware layer)
 *   __heap_end = __stack_limit = 0x2026FC00
 *               main stack: main() before the kernel starts, then the
 *               interrupt handlers (1 KiB)
 *   0x20270000  __stack_top, the initial main stack pointer
 */

ENTRY(tarn_hal_reset_handler)

MEMORY
{
  SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 0x270000
}

__stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
__interrupt_stack_size = 1024;
__stack_limit = __stack_top - __interrupt_stack_size;

SECTIONS
{
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } > SRAM

  .text :
  {
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
  } > SRAM

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > SRAM
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > SRAM

  .preinit_array :
  {
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
  } > SRAM

  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > SRAM

  .fini_array :
  {
    . = ALIGN(4);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array))
  } > SRAM

  .data :
  {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    __data_end = .;
  } > SRAM
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.* .gnu.linkonce.b.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > SRAM

  __heap_start = ALIGN(__bss_end, 8);
  __heap_end = __stack_limit;

  /DISCARD/ : { *(.note.GNU-stack) }
}

ASSERT(ADDR(.isr_vector) == 0x20000000, "the vector table must start the image")
ASSERT(__heap_start < __heap_end, "the image leaves no room for the heap")
