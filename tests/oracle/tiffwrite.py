"""A small TIFF writer for test files that the usual tools cannot make:
4- and 6-bit samples, SubIFDs, missing tags, broken directories, loops,
YCbCr without JPEG, CIE L*a*b*.

A page is a dict:
    width, length, bps (default 8), spp (1), photometric (None: no entry),
    compression (1), rows: list of bytes (one per row, packed) or strips:
    list of bytes, rowsperstrip, colormap (list of (r, g, b) 16-bit), extra:
    list of (tag, type, values) entries (RATIONAL values as a flat list of
    numerator, denominator pairs), drop: set of tags to leave out,
    subifds: list of pages, strip_offsets: explicit offsets (override),
    strip_counts: explicit byte counts, missing_strip: index of a strip whose
    offset points past the end of the file, entry_bias: added to every
    out-of-line value offset, tiled: (width, length) of tiles, the strips
    then being the tiles.  Compression 5 (LZW) strips are written by
    lzw() below, whose table fills up on strips of a few thousand bytes;
    lzw_greedy False writes one code per byte.  extra_at: (tag, type, count,
    offset) entries whose values are not written (see Writer.ifd).
"""
import struct

BYTE, SHORT, LONG, RATIONAL, UNDEFINED = 1, 3, 4, 5, 7


# struct formats of one value (a RATIONAL is given as two numbers).
FORMATS = {BYTE: "B", SHORT: "H", LONG: "I", RATIONAL: "I", UNDEFINED: "B"}


def packbits(data):
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        run = 1
        while i + run < n and run < 128 and data[i + run] == data[i]:
            run += 1
        if run > 1:
            out += bytes([257 - run, data[i]])
            i += run
            continue
        start = i
        while i < n and i - start < 128 and not (i + 1 < n and data[i + 1] == data[i]):
            i += 1
        if i == start:
            i += 1
        out += bytes([i - start - 1]) + data[start:i]
    return bytes(out)


def pack_samples(values, bits):
    """Packs sample values most significant bit first into one row."""
    acc = 0
    nbits = 0
    out = bytearray()
    for v in values:
        acc = (acc << bits) | v
        nbits += bits
        while nbits >= 8:
            nbits -= 8
            out.append((acc >> nbits) & 0xFF)
    if nbits:
        out.append((acc << (8 - nbits)) & 0xFF)
    return bytes(out)


def lzw(data, greedy=True):
    """data as one LZW strip: a Clear code, then longest matches (greedy) or
    one code per byte, and no further Clear code: entries are made until
    the table is full (entry 4095) and the codes go on at 12 bits without
    new ones, as some writers do."""
    codes = [256]
    table = {}
    free = 258
    w = None
    for c in data:
        if w is None:
            w = c
            continue
        if greedy and (w, c) in table:
            w = table[(w, c)]
            continue
        codes.append(w)
        if greedy and free < 4096:
            table[(w, c)] = free
            free += 1
        w = c
    if w is not None:
        codes.append(w)
    codes.append(257)
    # Most significant bit first; the width grows one code before the
    # decoder's next free entry reaches 512, 1024 and 2048, at most 12 bits.
    out = bytearray()
    acc = nacc = 0
    width, nxt = 9, 258
    for c in codes:
        acc = (acc << width) | c
        nacc += width
        while nacc >= 8:
            out.append((acc >> (nacc - 8)) & 0xFF)
            nacc -= 8
        acc &= (1 << nacc) - 1
        if c == 256:
            continue
        nxt += 1
        if nxt == (1 << width) and width < 12:
            width += 1
    if nacc:
        out.append((acc << (8 - nacc)) & 0xFF)
    return bytes(out)


class Writer:
    def __init__(self, order="<"):
        self.o = order
        self.buf = bytearray(b"II*\0" if order == "<" else b"MM\0*")
        self.buf += b"\0\0\0\0"

    def align(self):
        if len(self.buf) % 2:
            self.buf.append(0)

    def put(self, data):
        self.align()
        at = len(self.buf)
        self.buf += data
        return at

    def page(self, p):
        """Writes a page with its strips and SubIFDs; returns (ifd offset,
        offset of its next-directory field)."""
        rows = p.get("rows")
        rps = p.get("rowsperstrip", p["length"])
        comp = p.get("compression", 1)
        if "strips" in p:
            strips = p["strips"]
        else:
            strips = []
            for s in range(0, len(rows), rps):
                # PackBits packs each row by itself.
                part = rows[s:s + rps]
                if comp == 32773:
                    strips.append(b"".join(packbits(r) for r in part))
                elif comp == 5:
                    strips.append(lzw(b"".join(part), p.get("lzw_greedy", True)))
                else:
                    strips.append(b"".join(part))
        offsets = p.get("strip_offsets") or [self.put(s) for s in strips]
        if "missing_strip" in p:
            # That strip's offset points past the end of the file.
            offsets[p["missing_strip"]] = 1 << 24
        counts = p.get("strip_counts") or [len(s) for s in strips]
        sub_offsets = [self.page(sp)[0] for sp in p.get("subifds", [])]
        spp = p.get("spp", 1)
        e = {
            256: (LONG, [p["width"]]),
            257: (LONG, [p["length"]]),
            258: (SHORT, [p.get("bps", 8)] * spp),
            259: (SHORT, [comp]),
            273: (LONG, offsets),
            277: (SHORT, [spp]),
            278: (LONG, [rps]),
            279: (LONG, counts),
        }
        if p.get("photometric") is not None:
            e[262] = (SHORT, [p["photometric"]])
        if "colormap" in p:
            cm = p["colormap"]
            e[320] = (SHORT, [c[0] for c in cm] + [c[1] for c in cm] + [c[2] for c in cm])
        if sub_offsets:
            e[330] = (LONG, sub_offsets)
        if "tiled" in p:
            # The strips are the tiles, row by row of tiles.
            for tag in (273, 278, 279):
                e.pop(tag)
            e[322] = (LONG, [p["tiled"][0]])
            e[323] = (LONG, [p["tiled"][1]])
            e[324] = (LONG, offsets)
            e[325] = (LONG, counts)
        for tag, typ, vals in p.get("extra", []):
            e[tag] = (typ, vals)
        for tag in p.get("drop", ()):
            e.pop(tag, None)
        return self.ifd(e, p.get("entry_bias", 0), p.get("extra_at", []))

    def ifd(self, entries, bias=0, extra_at=()):
        """entries: tag -> (type, values).  bias moves every out-of-line
        value offset (to point entries past the end of the file).  extra_at:
        (tag, type, count, offset) entries whose values are not written, the
        value field holding offset."""
        o = self.o
        raw = {tag: (typ, count, off) for tag, typ, count, off in extra_at}
        entries = {t: v for t, v in entries.items() if t not in raw}
        blobs = {}
        for tag, (typ, vals) in entries.items():
            data = struct.pack(o + FORMATS[typ] * len(vals), *vals)
            if len(data) > 4:
                blobs[tag] = self.put(data) + bias
        self.align()
        at = len(self.buf)
        self.buf += struct.pack(o + "H", len(entries) + len(raw))
        for tag in sorted(list(entries) + list(raw)):
            if tag in raw:
                typ, count, off = raw[tag]
                self.buf += struct.pack(o + "HHII", tag, typ, count, off)
                continue
            typ, vals = entries[tag]
            data = struct.pack(o + FORMATS[typ] * len(vals), *vals)
            if tag in blobs:
                field = struct.pack(o + "I", blobs[tag])
            else:
                field = data.ljust(4, b"\0")
            count = len(vals) // 2 if typ == RATIONAL else len(vals)
            self.buf += struct.pack(o + "HHI", tag, typ, count) + field
        next_at = len(self.buf)
        self.buf += b"\0\0\0\0"
        return at, next_at

    def link(self, field_at, target):
        struct.pack_into(self.o + "I", self.buf, field_at, target)


def write(pages, order="<", loop_to=None):
    """A file of pages chained by next-directory offsets.  loop_to: index of
    the page the last page's next offset points back to."""
    w = Writer(order)
    placed = [w.page(p) for p in pages]
    w.link(4, placed[0][0])
    for (_, nxt), (ifd, _) in zip(placed, placed[1:]):
        w.link(nxt, ifd)
    if loop_to is not None:
        w.link(placed[-1][1], placed[loop_to][0])
    return bytes(w.buf)
