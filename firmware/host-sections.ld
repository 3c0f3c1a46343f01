/* Relocatable link of the host-compiled firmware: every writable data section goes into one of
   two sections with C-identifier names, so the final link defines __start_/__stop_ symbols for
   them and the virtual device can snapshot and restore the firmware's globals. */
SECTIONS
{
  plover_data : { *(.data .data.* .gnu.linkonce.d.*) }
  plover_bss : { *(.bss .bss.* .gnu.linkonce.b.* COMMON) }
}
