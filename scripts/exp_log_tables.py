#!/usr/bin/env python3
"""Prints the constant tables of src/model/kernels/exp_log.cpp from their definitions.

Every value is computed with 80 significant decimal digits and split into a
double-double: hi the double nearest the value, lo the double nearest the rest.
"""
import struct
from decimal import Decimal, getcontext
from fractions import Fraction

getcontext().prec = 80


def double_double(value):
    hi = float(value)
    return hi, float(value - Decimal(hi))


def float_from_bits(b):
    return struct.unpack("<f", struct.pack("<I", b))[0]


def bits_from_float(f):
    return struct.unpack("<I", struct.pack("<f", f))[0]


def nearest_with_29_bits(x):
    e = 0
    while x * 2**e < 2**28:
        e += 1
    while x * 2**e >= 2**29:
        e -= 1
    return Fraction(round(x * 2**e), 2**e)


ln2 = Decimal(2).ln()
print("ln 2:", *(v.hex() for v in double_double(ln2)))
print("32 / ln 2:", float(32 / ln2).hex())

print("2^(j/32), j = 0 .. 31:")
for j in range(32):
    hi, lo = double_double((Decimal(j) / 32 * ln2).exp())
    print(f"    {{{hi.hex()}, {lo.hex()}}},")

# Subinterval j of [0.75, 1.5) holds the floats whose bits minus those of
# 0.75f have j in bits 17 to 22. Its centre c gives 1/c rounded to 29 bits;
# the two subintervals beside 1 take exactly 1.
print("1/c and -ln(1/c) per subinterval, j = 0 .. 63:")
base = bits_from_float(0.75)
for j in range(64):
    low = Fraction(float_from_bits(base + (j << 17)))
    high = Fraction(float_from_bits(base + ((j + 1) << 17))) if j < 63 else Fraction(3, 2)
    inverse = Fraction(1) if j in (31, 32) else nearest_with_29_bits(2 / (low + high))
    hi, lo = double_double(-(Decimal(inverse.numerator) / Decimal(inverse.denominator)).ln())
    print(f"    {{{float(inverse).hex()}, {hi.hex()}, {lo.hex()}}},")
