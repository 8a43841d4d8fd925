#!/usr/bin/python3
"""One side of a SPAKE2 exchange by python3-spake2, for the interoperability test.

spake2_peer.py SIDE CODE ID_A ID_B ENTROPY_HEX [INBOUND_HEX]
prints the scalar drawn from ENTROPY_HEX (64 bytes) and the outbound message, both hex, one a line; with
INBOUND_HEX also the key. The same entropy gives the same message, so a caller runs it once before it has the
other side's message and once after.
"""
import sys
from binascii import hexlify, unhexlify

from spake2 import SPAKE2_A, SPAKE2_B

side, code, id_a, id_b, entropy = sys.argv[1:6]
pool = unhexlify(entropy)
kind = SPAKE2_A if side == "A" else SPAKE2_B
party = kind(code.encode(), idA=id_a.encode(), idB=id_b.encode(), entropy_f=lambda n: pool[:n])
message = party.start()
print(hexlify(party.params.group.scalar_to_bytes(party.xy_scalar)).decode())
print(hexlify(message).decode())
if len(sys.argv) > 6:
    print(hexlify(party.finish(unhexlify(sys.argv[6]))).decode())
