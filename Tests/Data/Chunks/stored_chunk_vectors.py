#!/usr/bin/env python3
"""Stored chunks worked out apart from the C++ code: the chunk key with Python's hmac, the zlib
layer with Python's zlib (level 6), the AES-256-CBC layer with the openssl command line under a
fixed IV, the layers nested and padded as the stored chunk format says. Prints the bytes that the
chunk tests pin. Run: python3 stored_chunk_vectors.py (needs the openssl program)."""
import hashlib
import hmac
import subprocess
import zlib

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
