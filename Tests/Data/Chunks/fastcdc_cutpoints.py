#!/usr/bin/env python3
"""Cut points of FastCDC 2020 over deterministic pseudo-random data, worked out independently of
the C++ cutter: the GEAR table is computed here from MD5 and the cut loop is written from the
algorithm's description (normalized chunking, two bytes per step). Prints one C++ table row per
slice: {offset, length}. Run: python3 fastcdc_cutpoints.py (about a minute)."""
import hashlib
import math

MASK64 = (1 << 64) - 1
GEAR = [int.from_bytes(hashlib.md5(bytes([b]) * 64).digest()[:8], "big") for b in range(256)]
GEAR_LS = [(g << 1) & MASK64 for g in GEAR]
MASKS = [0, 0, 0, 0, 0,
         0x0000000001804110, 0x0000000001803110, 0x0000000018035100, 0x0000001800035300,
         0x0000019000353000, 0x0000590003530000, 0x0000D90003530000, 0x0000D90103530000,
         0x0000D90303530000, 0x0000D90313530000, 0x0000D90F03530000, 0x0000D90303537000,
         0x0000D90703537000, 0x0000D90707537000, 0x0000D91707537000, 0x0000D91747537000,
         0x0000D91767537000, 0x0000D93767537000, 0x0000D93777537000, 0x0000D93777577000,
         0x0000DB3777577000]


def splitmix64_bytes(seed, size):
    """SplitMix64, each output word written little-endian."""
    out = bytearray()
    state = seed
    while len(out) < size:
        state = (state + 0x9E3779B97F4A7C15) & MASK64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        z ^= z >> 31
        out += z.to_bytes(8, "little")
    return bytes(out[:size])


def cut(src, min_size, avg_size, max_size, level):
    bits = round(math.log2(avg_size))
    mask_s, mask_l = MASKS[bits + level], MASKS[bits - level]
    mask_s_ls, mask_l_ls = (mask_s << 1) & MASK64, (mask_l << 1) & MASK64
    size = len(src)
    if size <= min_size:
        return size
    remaining, center = size, avg_size
    if remaining > max_size:
        remaining = max_size
    elif remaining < center:
        center = remaining
    h = 0
    index = min_size // 2
    for limit, m, mls in ((center // 2, mask_s, mask_s_ls), (remaining // 2, mask_l, mask_l_ls)):
        while index < limit:
            a = 2 * index
            h = ((h << 2) + GEAR_LS[src[a]]) & MASK64
            if h & mls == 0:
                return a
            h = (h + GEAR[src[a + 1]]) & MASK64
            if h & m == 0:
                return a + 1
            index += 1
    return remaining


def slices(data, min_size, avg_size, max_size, level):
    offset = 0
    while offset < len(data):
        n = cut(data[offset:offset + max_size], min_size, avg_size, max_size, level)
        yield offset, n
        offset += n


CASES = [
    # name, seed, data size, min, avg, max, normalization level
    ("DYNAMIC_FCDC_1M_2", 0x51454E4C4152, 12 * 1048576, 262144, 1048576, 2097152, 2),
    ("DYNAMIC_FCDC_2M_1", 0x51454E4C4152, 20 * 1048576, 524288, 2097152, 4194304, 1),
    ("DYNAMIC_FCDC_4M_1", 0x51454E4C4152, 40 * 1048576, 1048576, 4194304, 8388608, 1),
    ("SMALL_256_LEVEL3", 7, 16384, 64, 256, 1024, 3),
]

if __name__ == "__main__":
    for name, seed, size, mn, avg, mx, level in CASES:
        data = splitmix64_bytes(seed, size)
        rows = list(slices(data, mn, avg, mx, level))
        print(f"// {name}: seed 0x{seed:X}, {size} bytes, {len(rows)} slices")
        print(",\n".join(f"{{{o}, {n}}}" for o, n in rows))
