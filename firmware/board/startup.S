# Start-up code, exception vectors and interrupt vectors of the bootloader image.
#
# From reset to main, in this order: NMI check; stack and small-data pointer; _on_reset;
# clear the zero-initialised data; walk the data-initialisation table; CP0 set-up (Count,
# Compare, EBase, vector spacing, Cause.IV, Status); _on_bootstrap; clear Status.BEV; main.
# Nothing here enables an interrupt, and every vector ends in the software reset.

    .set noreorder
    .set noat

# CP0 registers used here.
#define C0_COUNT    $9
#define C0_COMPARE  $11
#define C0_STATUS   $12
#define C0_INTCTL   $12, 1
#define C0_CAUSE    $13
#define C0_EBASE    $15, 1
#define C0_DEPC     $24

#define ST_BEV      (1 << 22)
#define ST_SR       (1 << 20)
#define ST_NMI      (1 << 19)
#define CAUSE_IV    (1 << 23)

# ---------------------------------------------------------------------------------------------
# Reset vector, 0xBFC00000, followed by the start-up code.

    .section .reset, "ax", @progbits
    .globl _reset
    .ent _reset
_reset:
    la      $k0, _startup
    jr      $k0
    nop
    .end _reset

    .section .startup, "ax", @progbits
    .globl _startup
    .ent _startup
_startup:
    # A non-maskable interrupt also starts here; its handler returns to where it struck.
    mfc0    $k0, C0_STATUS
    ext     $k0, $k0, 19, 1
    beqz    $k0, 1f
    nop
    la      $k0, _nmi_handler
    jr      $k0
    nop
1:
    la      $sp, _stack
    la      $gp, _gp
    la      $t0, _on_reset
    jalr    $t0
    nop

    # Zero-initialised data: .sbss and .bss, word by word.
    la      $t0, _bss_begin
    la      $t1, _bss_end
2:  beq     $t0, $t1, 3f
    nop
    sw      $zero, 0($t0)
    b       2b
    addiu   $t0, $t0, 4
3:

    # Data-initialisation table: {destination, length, source or 0}, ended by length 0.
    la      $t0, _dinit_table
4:  lw      $t1, 0($t0)
    lw      $t2, 4($t0)
    lw      $t3, 8($t0)
    beqz    $t2, 7f
    addiu   $t0, $t0, 12
    addu    $t2, $t2, $t1           # t2: end of the destination
5:  beq     $t1, $t2, 4b
    move    $t4, $zero
    beqz    $t3, 6f
    nop
    lw      $t4, 0($t3)
    addiu   $t3, $t3, 4
6:  sw      $t4, 0($t1)
    b       5b
    addiu   $t1, $t1, 4
7:

    # CPU set-up: core timer, exception base, vector spacing, special interrupt vector,
    # Status with only BEV, SR and NMI kept (interrupts stay disabled, ERL and EXL clear).
    mtc0    $zero, C0_COUNT
    li      $t0, -1
    mtc0    $t0, C0_COMPARE
    la      $t0, _ebase_address
    mtc0    $t0, C0_EBASE
    la      $t1, _vector_spacing
    mfc0    $t0, C0_INTCTL
    ins     $t0, $t1, 5, 5
    mtc0    $t0, C0_INTCTL
    mfc0    $t0, C0_CAUSE
    li      $t1, CAUSE_IV
    or      $t0, $t0, $t1
    mtc0    $t0, C0_CAUSE
    mfc0    $t0, C0_STATUS
    li      $t1, ST_BEV | ST_SR | ST_NMI
    and     $t0, $t0, $t1
    mtc0    $t0, C0_STATUS
    ehb

    la      $t0, _on_bootstrap
    jalr    $t0
    nop

    # From here exceptions go to EBase + 0x180.
    mfc0    $t0, C0_STATUS
    ins     $t0, $zero, 22, 1
    mtc0    $t0, C0_STATUS
    ehb

    move    $a0, $zero
    move    $a1, $zero
    la      $t0, main
    jalr    $t0
    nop

    # main does not return; should it, the watchdog ends this loop.
8:  b       8b
    nop
    .end _startup

# NMI: clear BEV and return to where the NMI struck (ErrorEPC).
    .section .boot_text, "ax", @progbits
    .globl _nmi_handler
    .ent _nmi_handler
_nmi_handler:
    mfc0    $k0, C0_STATUS
    ins     $k0, $zero, 22, 1
    mtc0    $k0, C0_STATUS
    ehb
    eret
    nop
    .end _nmi_handler

# ---------------------------------------------------------------------------------------------
# Bootstrap exception vector, 0xBFC00380 (while Status.BEV is 1). The stack may not be set
# up yet, so it is set here; the handler resets the device.

    .section .bev_excpt, "ax", @progbits
    .globl _bev_exception
    .ent _bev_exception
_bev_exception:
    la      $sp, _stack
    la      $gp, _gp
    mfc0    $a0, C0_CAUSE
    mfc0    $a1, C0_STATUS
    la      $k0, _bootstrap_exception_handler
    jr      $k0
    nop
    .end _bev_exception

# Debug exception vector, 0xBFC00480: return from the debug exception into the software reset.
    .section .dbg_excpt, "ax", @progbits
    .globl _debug_exception
    .ent _debug_exception
_debug_exception:
    la      $k0, __pic32_software_reset
    mtc0    $k0, C0_DEPC
    ehb
    deret
    nop
    .end _debug_exception

# ---------------------------------------------------------------------------------------------
# General exception vector, EBase + 0x180 = 0x9D000180.

    .section .gen_excpt, "ax", @progbits
    .globl _gen_exception
    .ent _gen_exception
_gen_exception:
    la      $k0, _general_exception_context
    jr      $k0
    nop
    .end _gen_exception

# Saves the registers a C function may change, calls _general_exception_handler(Cause, Status),
# restores them and returns from the exception. This system's handler resets the device, so
# the return is never reached.
    .section .text._general_exception_context, "ax", @progbits
    .globl _general_exception_context
    .ent _general_exception_context
_general_exception_context:
    addiu   $sp, $sp, -88
    sw      $at, 16($sp)
    sw      $v0, 20($sp)
    sw      $v1, 24($sp)
    sw      $a0, 28($sp)
    sw      $a1, 32($sp)
    sw      $a2, 36($sp)
    sw      $a3, 40($sp)
    sw      $t0, 44($sp)
    sw      $t1, 48($sp)
    sw      $t2, 52($sp)
    sw      $t3, 56($sp)
    sw      $t4, 60($sp)
    sw      $t5, 64($sp)
    sw      $t6, 68($sp)
    sw      $t7, 72($sp)
    sw      $t8, 76($sp)
    sw      $t9, 80($sp)
    sw      $ra, 84($sp)
    mflo    $t0
    sw      $t0, 0($sp)
    mfhi    $t0
    sw      $t0, 4($sp)

    mfc0    $a0, C0_CAUSE
    mfc0    $a1, C0_STATUS
    la      $k0, _general_exception_handler
    jalr    $k0
    nop

    lw      $t0, 4($sp)
    mthi    $t0
    lw      $t0, 0($sp)
    mtlo    $t0
    lw      $at, 16($sp)
    lw      $v0, 20($sp)
    lw      $v1, 24($sp)
    lw      $a0, 28($sp)
    lw      $a1, 32($sp)
    lw      $a2, 36($sp)
    lw      $a3, 40($sp)
    lw      $t0, 44($sp)
    lw      $t1, 48($sp)
    lw      $t2, 52($sp)
    lw      $t3, 56($sp)
    lw      $t4, 60($sp)
    lw      $t5, 64($sp)
    lw      $t6, 68($sp)
    lw      $t7, 72($sp)
    lw      $t8, 76($sp)
    lw      $t9, 80($sp)
    lw      $ra, 84($sp)
    addiu   $sp, $sp, 88
    ehb
    eret
    nop
    .end _general_exception_context

# ---------------------------------------------------------------------------------------------
# Interrupt vectors 0..43, 32 bytes apart from EBase + 0x200; each goes to _DefaultInterrupt.

    .section .vector_table, "ax", @progbits
    .globl _vector_table
_vector_table:
    .rept 44
    la      $k0, _DefaultInterrupt
    jr      $k0
    nop
    .balign 32
    .endr
