/*
 * The kernel's test image on QEMU's mps2-an505: everything in the secure
 * view of the board's first SSRAM (4 MiB at 0x10000000), where the processor
 * finds its vector table at reset.
 */

ENTRY(board_reset)
EXTERN(board_vectors)

MEMORY
{
  SSRAM1 (rwx) : ORIGIN = 0x10000000, LENGTH = 4M
}

__stack_top = ORIGIN(SSRAM1) + LENGTH(SSRAM1);
__stack_limit = __stack_top - 8K;

SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } > SSRAM1
  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > SSRAM1
  .ARM.exidx : { *(.ARM.exidx*) } > SSRAM1
  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > SSRAM1
  .data :
  {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > SSRAM1
  __data_load = LOADADDR(.data);
  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > SSRAM1
}

ASSERT(ADDR(.vectors) == 0x10000000, "the vector table must sit at the reset vector base")
ASSERT(__bss_end <= __stack_limit, "the image runs into the main stack")
