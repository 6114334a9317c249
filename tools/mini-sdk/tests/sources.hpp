#pragma once
// Assembly sources shared by the stand-in SDK's tests.

#include <string_view>

namespace brelvane::minisdk {

// Every instruction form, every directive and every relocation type the assembler emits.
inline constexpr std::string_view kernel_source = R"(
        .globl entry, ext
        .weak maybe
        .text
entry:  setzi $m0, ext+4
        put 0xa7, $m0
        add $m1, $m0, -1
        shl $m1, $m1, 2
        ld32 $m2, $m1, $m3, 1
        st32 $m2, $m1, $m3, 2
        brz $m2, done
        call $m10, maybe
done:   br $m10
        .data
table:  .byte 1, entry
        .short ext
        .align 4
        .word table+2
        .quad entry
        .bss
        .zero 64
)";

}  // namespace brelvane::minisdk
