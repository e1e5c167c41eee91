#!/usr/bin/env python3
"""Stored chunks worked out apart from the C++ code: the chunk key with Python's hmac, the zlib
layer with Python's zlib (level 6), the AES-256-CBC layer with the openssl command line under a
fixed IV, the layers nested and padded as the stored chunk format says. Prints the bytes that the
chunk tests pin. Run: python3 stored_chunk_vectors.py (needs the openssl program)."""
import hashlib
import hmac
import subprocess
import zlib

from fastcdc_cutpoints import splitmix64_bytes

KEY_CONSTANT = b"Quenlar-CK1"  # the 11-byte HMAC key of the chunk-key derivation
PASS_PHRASE = "secret"
IV = bytes(range(16))


def chunk_key(pass_phrase):
    level1 = hashlib.md5(pass_phrase.encode("utf-8")).hexdigest().upper()
    return hmac.new(KEY_CONSTANT, bytes.fromhex(level1), hashlib.sha256).digest()


def header(word):
    return word.to_bytes(2, "little")


def raw_layer(data):
    return header(0x0001) + data


def zlib_layer(inner):
    return header(0x0100) + zlib.compress(inner, 6)


def aes_padded(inner):
    """The whole blocks, then the remaining r bytes, zeros, and r in the last byte."""
    r = len(inner) % 16
    return inner[:len(inner) - r] + inner[len(inner) - r:] + bytes(15 - r) + bytes([r])


def aes_layer(inner, key, iv):
    cipher = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()],
                            input=aes_padded(inner), capture_output=True, check=True).stdout
    return header(0x0204) + iv + cipher


def zlib_saving(data):
    """How many bytes the zlib layer of data saves against its raw layer (negative: none)."""
    return len(raw_layer(data)) - len(zlib_layer(raw_layer(data)))


def c_bytes(data):
    return ", ".join(f"0x{b:02X}" for b in data)


if __name__ == "__main__":
    key = chunk_key(PASS_PHRASE)
    print("chunk key:", key.hex().upper())
    short, repeated = b"Quenlar", b"Quenlar" * 6
    for name, data in (("AES(raw) of 'Quenlar'", raw_layer(short)),
                       ("AES(zlib(raw)) of 'Quenlar' x 6", zlib_layer(raw_layer(repeated)))):
        print(f"// {name}: inner layer {c_bytes(data)}")
        print(f"//   padded: {c_bytes(aes_padded(data))}")
        print(f"//   stored: {c_bytes(aes_layer(data, key, IV))}")
    # Small chunks of K pseudo-random bytes (seed 7) and M letters "a" whose zlib layer is just
    # shorter than their raw layer.
    for k, m in ((16, 14), (15, 15), (14, 16), (13, 17), (12, 18), (11, 19), (10, 20), (10, 21), (10, 22)):
        print(f"// K {k} M {m}: zlib saves {zlib_saving(splitmix64_bytes(7, k) + b'a' * m)} bytes")
