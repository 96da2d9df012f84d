// The resumable zlib decoder against libdeflate.  The stream is decoded in
// chunks of random sizes (some passed over instead of copied out, the
// record sometimes moved to other memory between calls), each into a block
// of exactly its size; the compressed bytes are in a block of exactly
// theirs.  Wherever libdeflate decodes the stream, ours must end it too
// with the same bytes; wherever ours ends it, libdeflate must decode it.
//
// Options (the trailing bytes): b[0] & 3 what the rest of the input is:
//   0  a zlib stream;
//   1  Deflate data, given a zlib header and, where libdeflate decodes
//      the data, the checksum of what it decodes to (so that mutations
//      reach every block and code, not only the checksum);
//   2  bytes compressed by libdeflate at level b[1] % 13, then with the
//      byte at b[2..3] (of the stream) xored with b[4] when b[5] & 1.
// b[6] % 18: chunks are up to 2^that bytes; b[7] & 1: the record moves;
// b[7] & 2: some chunks are passed over.
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzzhost.h"
#include "inflate.h"

namespace {

constexpr size_t kRoom = 4u << 20;  // the most a stream may decode to here

uint32_t Adler32(const uint8_t *p, size_t n) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; i++) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

std::vector<uint8_t> MakeStream(const uint8_t *data, size_t n, const fz::Options &opt, libdeflate_decompressor *d) {
    std::vector<uint8_t> cm;
    switch (opt.b[0] & 3) {
        default:
        case 0:
            cm.assign(data, data + n);
            break;
        case 1: {
            cm.reserve(n + 6);
            cm.push_back(0x78);
            cm.push_back(0x9C);
            cm.insert(cm.end(), data, data + n);
            static std::vector<uint8_t> raw(kRoom);
            size_t in = 0, out = 0;
            if (libdeflate_deflate_decompress_ex(d, data, n, raw.data(), raw.size(), &in, &out) == LIBDEFLATE_SUCCESS) {
                cm.resize(2 + in);
                const uint32_t adler = Adler32(raw.data(), out);
                for (int sh = 24; sh >= 0; sh -= 8) cm.push_back(static_cast<uint8_t>(adler >> sh));
            }
            break;
        }
        case 2: {
            libdeflate_compressor *c = libdeflate_alloc_compressor(opt.b[1] % 13);
            FZ_CHECK(c != nullptr);
            cm.resize(libdeflate_zlib_compress_bound(c, n));
            cm.resize(libdeflate_zlib_compress(c, data, n, cm.data(), cm.size()));
            libdeflate_free_compressor(c);
            FZ_CHECK(!cm.empty());
            if (opt.b[5] & 1) cm[(opt.b[2] | opt.b[3] << 8) % cm.size()] ^= opt.b[4];
            break;
        }
    }
    return cm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    static std::unique_ptr<INFLATE> states[2] = {std::make_unique<INFLATE>(), std::make_unique<INFLATE>()};
    static std::vector<uint8_t> want(kRoom);
    fz::Options opt;
    const size_t n = opt.Take(data, size);
    const std::vector<uint8_t> stream = MakeStream(data, n, opt, d);

    // libdeflate's verdict.
    size_t wantBytes = 0;
    const bool theirs = libdeflate_zlib_decompress(d, stream.data(), stream.size(), want.data(), want.size(),
                                                   &wantBytes) == LIBDEFLATE_SUCCESS;

    // Ours, in chunks.
    std::unique_ptr<uint8_t[]> cm(new uint8_t[stream.size() + 1]);
    if (!stream.empty()) std::memcpy(cm.get(), stream.data(), stream.size());
    const size_t cmBytes = stream.size();
    int which = 0;
    INFLATE *s = states[which].get();
    InflateBegin(s, cm.get(), cmBytes);
    const uint32_t chunkBits = opt.b[6] % 18u;
    size_t done = 0;
    int16_t st = INFL_MORE;
    bool same = true;
    while (st == INFL_MORE && done <= kRoom) {
        const size_t chunk = 1 + opt.Below(1u << chunkBits);
        const bool pass = (opt.b[7] & 2) && opt.Below(4) == 0;
        std::unique_ptr<uint8_t[]> out(pass ? nullptr : new uint8_t[chunk]);
        size_t got = 0;
        st = InflateNext(s, cm.get(), out.get(), chunk, &got);
        FZ_CHECK(got <= chunk);
        FZ_CHECK(st != INFL_MORE || got == chunk);
        if (theirs && !pass)
            same = same && done + got <= wantBytes && std::memcmp(out.get(), want.data() + done, got) == 0;
        done += got;
        FZ_CHECK(InflateDelivered(s) == done);
        if ((opt.b[7] & 1) && opt.Below(3) == 0) {
            INFLATE *t = states[which ^ 1].get();
            std::memcpy(static_cast<void *>(t), s, sizeof(INFLATE));
            std::memset(static_cast<void *>(s), 0x5A, sizeof(INFLATE));
            which ^= 1;
            s = t;
        }
    }
    // A stream that decodes to more than the room is one libdeflate
    // refuses; ours is stopped there.
    if ((theirs != (st == INFL_END) && done <= kRoom) || (theirs && !same))
        std::fprintf(stderr, "mode %d: libdeflate %s (%zu bytes); ours status %d after %zu bytes\n", opt.b[0] & 3,
                     theirs ? "decodes" : "refuses", wantBytes, st, done);
    if (done <= kRoom) {
        FZ_CHECK(theirs == (st == INFL_END));
        if (theirs) FZ_CHECK(same && done == wantBytes);
    } else {
        FZ_CHECK(!theirs);
    }
    return 0;
}
