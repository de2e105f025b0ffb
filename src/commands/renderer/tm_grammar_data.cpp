// The grammars of code highlighting, fetched and checked by the build
// (scripts/fetch-tm-grammars.sh) and embedded as one JSON text.
#ifndef ZARVO_TM_GRAMMARS_FILE
#error "ZARVO_TM_GRAMMARS_FILE must name the fetched grammar bundle"
#endif

__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global zarvo_tm_grammars_begin\n"
        ".hidden zarvo_tm_grammars_begin\n"
        "zarvo_tm_grammars_begin:\n"
        ".incbin \"" ZARVO_TM_GRAMMARS_FILE "\"\n"
        ".global zarvo_tm_grammars_end\n"
        ".hidden zarvo_tm_grammars_end\n"
        "zarvo_tm_grammars_end:\n"
        ".byte 0\n"
        ".previous\n");
