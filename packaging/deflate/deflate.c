/*
 * The release zip's compressor: libdeflate, built for WebAssembly by
 * scripts/build-deflate into build/deflate/deflate.wasm, which
 * packaging/lib/bundle/deflate.mjs loads. WebAssembly because the bytes must
 * be the same on every machine that makes a release (Linux and macOS, x86_64
 * and arm64, any Node.js): Node.js's own zlib differs between builds, and
 * Chromium's, which the official builds carry, compresses a few per cent
 * worse than zlib itself.
 *
 * Freestanding: no C library. Memory is one region that only grows; a
 * module instance holds one compressor and its two buffers for its life.
 */

#include <stddef.h>
#include <stdint.h>

#include "libdeflate/libdeflate.h"

/* Added by libdeflate-piece.patch. */
size_t libdeflate_deflate_compress_piece(struct libdeflate_compressor *c, const void *in, size_t in_nbytes,
                                         void *out, size_t out_nbytes_avail);

extern unsigned char __heap_base;
static uintptr_t heap_next = (uintptr_t)&__heap_base;

/* Never freed: the instance goes with its worker. */
static void *grow(size_t size)
{
    uintptr_t start = (heap_next + 63) & ~(uintptr_t)63;
    uintptr_t end = start + size;
    uintptr_t have = __builtin_wasm_memory_size(0) * 65536;
    if (end < start)
        return NULL;
    if (end > have && __builtin_wasm_memory_grow(0, (end - have + 65535) / 65536) == (size_t)-1)
        return NULL;
    heap_next = end;
    return (void *)start;
}

static void forget(void *p)
{
    (void)p;
}

static struct libdeflate_compressor *compressor;

/* Space for JavaScript to put the input and take the output; NULL when
 * memory runs out. */
__attribute__((export_name("reserve"))) void *reserve(size_t size)
{
    return grow(size);
}

/* The compressor of `level` (1 to 12); 0 when memory runs out. */
__attribute__((export_name("start"))) int start(int level)
{
    struct libdeflate_options options = {
        .sizeof_options = sizeof(options),
        .malloc_func = grow,
        .free_func = forget,
    };
    compressor = libdeflate_alloc_compressor_ex(level, &options);
    return compressor != NULL;
}

/* The most `size` bytes of input can take. */
__attribute__((export_name("bound"))) size_t bound(size_t size)
{
    return libdeflate_deflate_compress_bound(compressor, size);
}

/* A whole DEFLATE stream, its last block final; 0 when `avail` is short. */
__attribute__((export_name("deflate_whole"))) size_t deflate_whole(const void *in, size_t size, void *out,
                                                                   size_t avail)
{
    return libdeflate_deflate_compress(compressor, in, size, out, avail);
}

/* A piece of a longer stream: no block final, ending byte-aligned, so that
 * the next piece follows it directly. */
__attribute__((export_name("deflate_piece"))) size_t deflate_piece(const void *in, size_t size, void *out,
                                                                   size_t avail)
{
    return libdeflate_deflate_compress_piece(compressor, in, size, out, avail);
}

__attribute__((export_name("crc32"))) uint32_t crc32(uint32_t crc, const void *p, size_t size)
{
    return libdeflate_crc32(crc, p, size);
}
