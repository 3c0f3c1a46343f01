# Start-up of an application for the plover bootloader: the code at the entry 0x9D009000.
#
# The bootloader calls the entry as a plain function, on its own stack, with interrupts off,
# the watchdog running and every peripheral as it set them up. This code keeps what that call
# needs to return (ra, gp, the saved register used here, the bootloader's stack), sets the
# application's own stack and small-data pointer, clears the zero-initialised data, copies the
# initial values of the data, runs the static constructors and calls main. If main returns, so
# does the entry: the bootloader then stops clearing the watchdog, which resets the device about 2 s later.
#
# A maker normally changes nothing here.

    .set noreorder
    .set noat

    .section .app_entry, "ax", @progbits
    .globl _app_entry
    .ent _app_entry
_app_entry:
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    sw      $gp, 4($sp)
    sw      $s0, 8($sp)
    move    $s0, $sp                # the bootloader's stack; main keeps s0 as every function does

    la      $sp, _app_stack
    la      $gp, _gp

    # Zero-initialised data (.sbss, .bss), word by word.
    la      $t0, _bss_begin
    la      $t1, _bss_end
1:  beq     $t0, $t1, 2f
    nop
    sw      $zero, 0($t0)
    b       1b
    addiu   $t0, $t0, 4
2:
    # Initialised data, copied from its image in flash.
    la      $t0, _data_begin
    la      $t1, _data_end
    la      $t2, _data_load
3:  beq     $t0, $t1, 4f
    nop
    lw      $t3, 0($t2)
    sw      $t3, 0($t0)
    addiu   $t2, $t2, 4
    b       3b
    addiu   $t0, $t0, 4
4:
    # Static constructors (C++), in the order the linker placed them. s1 is saved by every
    # function, so it survives the calls.
    addiu   $sp, $sp, -8
    sw      $s1, 0($sp)
    la      $s1, __init_array_start
5:  la      $t1, __init_array_end
    beq     $s1, $t1, 6f
    nop
    lw      $t0, 0($s1)
    jalr    $t0
    addiu   $s1, $s1, 4
    b       5b
    nop
6:  lw      $s1, 0($sp)
    addiu   $sp, $sp, 8

    move    $a0, $zero
    move    $a1, $zero
    la      $t0, main
    jalr    $t0
    nop

    # Back to the bootloader, on its own stack.
    move    $sp, $s0
    lw      $ra, 0($sp)
    lw      $gp, 4($sp)
    lw      $s0, 8($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .end _app_entry
