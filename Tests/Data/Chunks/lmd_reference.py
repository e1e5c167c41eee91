#!/usr/bin/env python3
"""LMD digest and LBC block cipher written from their description, apart from the C++ code, to
give the cipher tests their expected bytes. Prints digests of a few inputs."""
M = 0xFFFFFFFF


def pi_bytes(n):
    def arctan_inv(x, one):
        s, t, k, sign = 0, one // x, 1, 1
        while t:
            s += sign * (t // k)
            t //= x * x
            k += 2
            sign = -sign
        return s
    bits = n * 8 + 64
    one = 1 << bits
    pi = 4 * (4 * arctan_inv(5, one) - arctan_inv(239, one))
    return ((pi - (3 << bits)) >> 64).to_bytes(n, "big")


def mix(a, b, c, d):
    a = (a + d) & M; d = (d + a) & M; a ^= a >> 7
    b = (b + a) & M; a = (a + b) & M; b ^= (b << 13) & M
    c = (c + b) & M; b = (b + c) & M; c ^= c >> 17
    d = (d + c) & M; c = (c + d) & M; d ^= (d << 9) & M
    a = (a + d) & M; d = (d + a) & M; a ^= a >> 3
    b = (b + a) & M; a = (a + b) & M; b ^= (b << 7) & M
    c = (c + b) & M; b = (b + c) & M; c ^= d >> 15
    d = (d + c) & M; c = (c + d) & M; d ^= (d << 11) & M
    return a, b, c, d


def words(b):
    return [int.from_bytes(b[i:i + 4], "little") for i in range(0, len(b), 4)]


def lbc_subkeys(key):
    k = words(key)
    out = []
    for cg in (0x55555555, 0xAAAAAAAA, 0x33333333, 0xCCCCCCCC):
        a, b, c, d, e, f, g, h = k[0], cg, k[1], cg, k[2], cg, k[3], cg
        for _ in range(8):
            a ^= (b << 11) & M; d = (d + a) & M; b = (b + c) & M
            b ^= c >> 2; e = (e + b) & M; c = (c + d) & M
            c ^= (d << 8) & M; f = (f + c) & M; d = (d + e) & M
            d ^= e >> 16; g = (g + d) & M; e = (e + f) & M
            e ^= (f << 10) & M; h = (h + e) & M; f = (f + g) & M
            f ^= g >> 4; a = (a + f) & M; g = (g + h) & M
            g ^= (h << 8) & M; b = (b + g) & M; h = (h + a) & M
            h ^= a >> 9; c = (c + h) & M; a = (a + b) & M
        out += [a, b, c, d, e, f, g, h]
    return out


def lbc_encrypt(sub, rounds, block):
    w = words(block)
    right, left = [w[0], w[1]], [w[2], w[3]]
    for r in range(rounds):
        aa, bb, cc, dd = mix(right[0], sub[2 * r], right[1], sub[2 * r + 1])
        aa, bb, cc, dd = mix(cc, dd, aa, bb)
        right, left = [left[0] ^ aa ^ bb, left[1] ^ cc ^ dd], right
    return b"".join(x.to_bytes(4, "little") for x in (left[0], left[1], right[0], right[1]))


def lmd(data, size):
    digest = bytearray(pi_bytes(256))
    key = bytearray((0x55555555).to_bytes(4, "little") * 4)
    di = ki = 0

    def update(buf):
        nonlocal di, ki, key
        for x in buf:
            digest[di] ^= x
            di = (di + 1) % 256
            key[ki] ^= x
            ki += 1
            if ki == 8:
                k = words(key)
                a, b, c, d = k[3], k[2], k[1], k[0]
                for _ in range(4):
                    a, b, c, d = mix(a, b, c, d)
                key = bytearray(b"".join(v.to_bytes(4, "little") for v in (a, b, c, d)))
                ki = 0

    update(data)
    update(bytes([1, 0, 0, 0, 0, 0, 0, 0])[:8 - ki])
    sub = lbc_subkeys(bytes(key))
    out = b"".join(lbc_encrypt(sub, 8, bytes(digest[i:i + 16])) for i in range(0, 256, 16))
    return out[:size]


if __name__ == "__main__":
    for text in (b"", b"abc", b"administrator", "J\u00e9r\u00f4me".encode()):
        print(text, lmd(text, 16).hex().upper())
    print("LBC 16 rounds, key 00..0F, block 00..0F:",
          lbc_encrypt(lbc_subkeys(bytes(range(16))), 16, bytes(range(16))).hex().upper())
