/* Memory layout of an application for the plover bootloader.
 *
 *   0x9D008000  start of the application region; 4 KB free for constant tables a maker wants
 *               out of the way (put them in section .lowflash), erased otherwise
 *   0x9D009000  the entry: the bootloader calls this address (start.S)
 *   ...         code, read-only data, the initial values of the data
 *   0x9D03FFFB  last byte an application may use
 *   0x9D03FFFC  the checksum word: the bootloader writes it; nothing here may touch it
 *   0xBFC00BF0  the configuration words (DEVCFG3 carries the App ID). The file carries them
 *               for the load check; the bootloader never programs them.
 *   0xA0000000  data, small data, zero-initialised data, then the stack, whose top is
 *               _app_stack. RAM from 0xA000F000 up holds the bootloader's stack, which must
 *               survive for the application to return.
 *
 * Every section is loaded at its physical address (processor address AND 0x1FFFFFFF), as the
 * bootloader reads HEX files. There are no exception or interrupt vectors here: the
 * bootloader's stay in force, and any exception or interrupt resets the device.
 */
OUTPUT_ARCH(mips)
ENTRY(_app_entry)

_app_stack = 0xA000EFF8;
_min_stack_size = 0x800;   /* a maker with deep calls raises this */
_gp = 0xA0007FF0;

MEMORY
{
  low_mem (rx)    : ORIGIN = 0x9D008000, LENGTH = 0x1000
  app_mem (rx)    : ORIGIN = 0x9D009000, LENGTH = 0x36FFC
  config_mem (r)  : ORIGIN = 0xBFC00BF0, LENGTH = 0x10
  ram_mem (rw)    : ORIGIN = 0xA0000000, LENGTH = 0xF000
}

PHDRS
{
  low PT_LOAD;
  code PT_LOAD;
  data PT_LOAD;
  config PT_LOAD;
  ram PT_NULL;
}

SECTIONS
{
  .lowflash 0x9D008000 : AT(ADDR(.lowflash) & 0x1FFFFFFF)
  {
    KEEP(*(.lowflash))
  } > low_mem :low

  .entry 0x9D009000 : AT(ADDR(.entry) & 0x1FFFFFFF)
  {
    KEEP(*(.app_entry))
  } > app_mem :code

  .text : AT(ADDR(.text) & 0x1FFFFFFF) ALIGN(4)
  {
    *(.text .text.* .gnu.linkonce.t.*)
  } > app_mem :code

  .rodata : AT(ADDR(.rodata) & 0x1FFFFFFF) ALIGN(4)
  {
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    *(.rodata1)
    *(.srodata .srodata.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
  } > app_mem :code

  /* Initial values of the data follow the read-only data in flash; start.S copies them. */
  .data 0xA0000000 : AT(LOADADDR(.rodata) + SIZEOF(.rodata))
  {
    _data_begin = .;
    *(.data .data.* .gnu.linkonce.d.*)
    *(.data1)
    *(.got)
    *(.sdata .sdata.* .gnu.linkonce.s.*)
    . = ALIGN(4);
    _data_end = .;
  } > ram_mem :data

  _data_load = LOADADDR(.data) | 0x80000000;
  _app_end = (LOADADDR(.data) + SIZEOF(.data)) | 0x80000000;

  .sbss (NOLOAD) : ALIGN(4)
  {
    _bss_begin = .;
    *(.sbss .sbss.* .gnu.linkonce.sb.*)
    *(.scommon)
  } > ram_mem :ram

  .bss (NOLOAD) : ALIGN(4)
  {
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    _bss_end = .;
  } > ram_mem :ram

  .stack_reserve (NOLOAD) : ALIGN(8)
  {
    . += _min_stack_size;
  } > ram_mem :ram
  _ram_end = .;

  .config_words 0xBFC00BF0 : AT(ADDR(.config_words) & 0x1FFFFFFF)
  {
    KEEP(*(.config_words))
  } > config_mem :config

  /DISCARD/ :
  {
    *(.MIPS.abiflags)
    *(.reginfo)
    *(.MIPS.options)
    *(.pdr)
    *(.comment)
    *(.note .note.*)
    *(.eh_frame .eh_frame_hdr .gcc_except_table)
  }

  /* Static destructors never run: an application ends by a reset. */
  /DISCARD/ : { *(.fini_array .fini_array.* .dtors .dtors.*) }
}

ASSERT(_app_end <= 0x9D03FFFC, "app: code and data pass 0x9D03FFFB into the checksum word")
ASSERT(ADDR(.entry) == 0x9D009000 && SIZEOF(.entry) > 0, "app: nothing at the entry 0x9D009000")
ASSERT(_ram_end <= _app_stack, "app: RAM with the stack reserve passes the stack top")
ASSERT(ADDR(.config_words) == 0xBFC00BF0 && SIZEOF(.config_words) == 16,
       "app: the configuration words are not the 16 bytes at 0xBFC00BF0")
