# The static runtime: the first code every tile runs. The tile's entry trampoline branches to
# tarnwick_static_start; the generated program ends with a jump to tarnwick_static_complete.
# The five tarnwick_static_* symbols below that this file does not define are supplied per tile
# by the link. Registers: $m1 holds the diagnostic area's base, $m3 a zero used as the address
# delta and as the always-taken branch condition.

        .globl tarnwick_static_start
        .globl tarnwick_static_complete
        .globl tarnwick_static_worker_sync_context
        .globl tarnwick_static_worker_stack_base
        .globl tarnwick_static_prng_seed
        .globl tarnwick_static_program
        .globl tarnwick_static_completion

        .section .text.start, "ax"
tarnwick_static_start:
        # Clear the completion word, so the host never sees a stale "done" from an earlier run.
        setzi   $m3, 0
        setzi   $m1, tarnwick_static_completion
        st32    $m3, $m1, $m3, 0
        # Record this tile's sync context and seed in the diagnostic area (words 1 and 2).
        setzi   $m2, tarnwick_static_worker_sync_context
        st32    $m2, $m1, $m3, 1
        setzi   $m2, tarnwick_static_prng_seed
        st32    $m2, $m1, $m3, 2
        # Point the worker stack register at the stack base inside the diagnostic area.
        setzi   $m11, tarnwick_static_worker_stack_base
        # Hand over to the generated program; it comes back through tarnwick_static_complete.
        setzi   $m0, tarnwick_static_program
        br      $m0

        .section .text.complete, "ax"
tarnwick_static_complete:
        # Store a nonzero completion word for the host to read, then idle for good.
        setzi   $m3, 0
        setzi   $m1, tarnwick_static_completion
        setzi   $m2, 1
        st32    $m2, $m1, $m3, 0
idle:
        brz     $m3, idle

        # Never referenced: the link drops this section, which shows that only reachable code
        # is kept in the tile image.
        .section .text.unreached, "ax"
unreached_trap:
        call    $m10, unreached_trap
