/* Memory layout of the bootloader image on the PIC32MX170F256D.
 *
 *   0xBFC00000  reset vector and start-up code (boot flash, KSEG1)
 *   0xBFC00380  bootstrap exception vector
 *   0xBFC00480  debug exception vector
 *   0xBFC00BF0  configuration words DEVCFG3..DEVCFG0
 *   0x9D000000  exception base; 0x9D000180 general exception vector;
 *               0x9D000200 + 32 n, n = 0..43, interrupt vectors
 *   0x9D001000  code, read-only data, data-initialisation table; ends below 0x9D008000
 *   0xA0000000  initialised data, small zero-initialised data, the other zero-initialised
 *               data, the heap reserve; the stack grows down from 0xA000FFF8
 *
 * Input sections are taken by name (plain ones first, then the per-function and per-object
 * ones sorted), so the image is the same whether it is linked from the object files or from
 * the main-module object and the file-system component.
 *
 * Every output section is loaded at its physical address (virtual AND 0x1FFFFFFF), so the
 * program headers give a programmer the addresses it expects. Initialised data is loaded after
 * the code and copied to RAM by the start-up code, which walks the table .dinit.
 *
 * The data-initialisation table is a list of entries of three words: destination (RAM
 * address), length in bytes (a multiple of 4), source (flash address; 0 means fill with
 * zeros). An entry of length 0 ends the list.
 */
OUTPUT_ARCH(mips)
ENTRY(_reset)

_ebase_address = 0x9D000000;
_vector_spacing = 0x00000001;
_min_heap_size = 16;
_min_stack_size = 0x400;
_stack = 0xA000FFF8;
_gp = 0xA0007FF0;
_app_region_begin = 0x9D008000;

MEMORY
{
  boot_mem (rx)   : ORIGIN = 0xBFC00000, LENGTH = 0xBF0
  config_mem (r)  : ORIGIN = 0xBFC00BF0, LENGTH = 0x10
  vector_mem (rx) : ORIGIN = 0x9D000000, LENGTH = 0x1000
  code_mem (rx)   : ORIGIN = 0x9D001000, LENGTH = 0x7000
  ram_mem (rw)    : ORIGIN = 0xA0000000, LENGTH = 0x10000

}

/* Program headers without the ELF headers, so that nothing but the image itself is loaded. */
PHDRS
{
  boot PT_LOAD;
  config PT_LOAD;
  vectors PT_LOAD;
  code PT_LOAD;
  data PT_LOAD;
  ram PT_NULL;
}

SECTIONS
{
  /* Boot flash. */
  .reset 0xBFC00000 : AT(ADDR(.reset) & 0x1FFFFFFF)
  {
    KEEP(*(.reset))
    KEEP(*(.startup))
  } > boot_mem :boot

  .bev_excpt 0xBFC00380 : AT(ADDR(.bev_excpt) & 0x1FFFFFFF)
  {
    KEEP(*(.bev_excpt))
  } > boot_mem :boot

  .dbg_excpt 0xBFC00480 : AT(ADDR(.dbg_excpt) & 0x1FFFFFFF)
  {
    KEEP(*(.dbg_excpt))
  } > boot_mem :boot

  .boot_text : AT(ADDR(.boot_text) & 0x1FFFFFFF) ALIGN(4)
  {
    KEEP(*(.boot_text))
  } > boot_mem :boot

  .config_words 0xBFC00BF0 : AT(ADDR(.config_words) & 0x1FFFFFFF)
  {
    KEEP(*(.config_words))
  } > config_mem :config

  /* Exception and interrupt vectors, from the exception base. */
  .gen_excpt 0x9D000180 : AT(ADDR(.gen_excpt) & 0x1FFFFFFF)
  {
    KEEP(*(.gen_excpt))
  } > vector_mem :vectors

  .vector_table 0x9D000200 : AT(ADDR(.vector_table) & 0x1FFFFFFF)
  {
    KEEP(*(.vector_table))
  } > vector_mem :vectors

  /* Code and read-only data. */
  .text 0x9D001000 : AT(ADDR(.text) & 0x1FFFFFFF)
  {
    *(.text)
    *(SORT_BY_NAME(.text.*))
  } > code_mem :code

  .rodata : AT(ADDR(.rodata) & 0x1FFFFFFF) ALIGN(4)
  {
    *(.rodata)
    *(SORT_BY_NAME(.rodata.*))
    *(.srodata)
    *(SORT_BY_NAME(.srodata.*))
  } > code_mem :code

  .dinit : AT(ADDR(.dinit) & 0x1FFFFFFF) ALIGN(4)
  {
    _dinit_table = .;
    LONG(ADDR(.data))
    LONG(SIZEOF(.data))
    LONG(LOADADDR(.data) + 0x80000000)
    LONG(0)
    LONG(0)
    LONG(0)
  } > code_mem :code

  /* RAM: initialised data (its image follows .dinit in flash), then the small
     zero-initialised data next to _gp, then the other zero-initialised data. */
  .data 0xA0000000 : AT(LOADADDR(.dinit) + SIZEOF(.dinit))
  {
    _data_begin = .;
    *(.data)
    *(SORT_BY_NAME(.data.*))
    *(.got)
    *(.sdata)
    *(SORT_BY_NAME(.sdata.*))
    . = ALIGN(4);
    _data_end = .;
  } > ram_mem :data

  _code_end = LOADADDR(.data) + SIZEOF(.data) + 0x80000000;

  .sbss (NOLOAD) : ALIGN(4)
  {
    _bss_begin = .;
    *(.sbss)
    *(SORT_BY_NAME(.sbss.*))
    *(.scommon)
    . = ALIGN(4);
  } > ram_mem :ram

  .bss (NOLOAD) : ALIGN(4)
  {
    *(.bss)
    *(SORT_BY_NAME(.bss.*))
    *(COMMON)
    . = ALIGN(4);
    _bss_end = .;
  } > ram_mem :ram

  .heap (NOLOAD) : ALIGN(8)
  {
    _heap = .;
    . += _min_heap_size;
    _eheap = .;
  } > ram_mem :ram

  .stack (NOLOAD) : ALIGN(8)
  {
    _splim = .;
    . += _min_stack_size;
  } > ram_mem :ram

  _ram_end = .;

  /* Debug information stays; everything else the image does not need goes. */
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

  /* Nothing runs before main but the start-up code: a static constructor fails the link. */
  .init_check (INFO) :
  {
    *(.init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors .dtors.*)
  }
}

ASSERT(_code_end <= _app_region_begin,
       "plover: code, read-only data and initialisation table pass 0x9D007FFF")
ASSERT(_ram_end <= _stack, "plover: RAM with the heap and stack reserves passes the stack")
ASSERT(ADDR(.config_words) == 0xBFC00BF0 && SIZEOF(.config_words) == 16,
       "plover: the configuration words are not the 16 bytes at 0xBFC00BF0")
ASSERT(SIZEOF(.init_check) == 0, "plover: static constructors or destructors are not run by this start-up code")
ASSERT(SIZEOF(.reset) <= 0x380, "plover: start-up code runs into the bootstrap exception vector")
ASSERT(SIZEOF(.bev_excpt) <= 0x100, "plover: bootstrap exception vector runs into the debug vector")
ASSERT(SIZEOF(.gen_excpt) <= 0x80, "plover: general exception vector runs into the interrupt vectors")
ASSERT(SIZEOF(.vector_table) == 44 * 32, "plover: the interrupt vector table is not 44 vectors of 32 bytes")
