// What every fuzz target defines: libFuzzer's entry point, which the corpus
// runner (corpus_main.cc) calls the same way for each file of a corpus.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// A broken invariant: ends the run as a crash, so that libFuzzer keeps the
// input and the corpus test fails.
#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition))     \
            __builtin_trap(); \
    } while (0)
