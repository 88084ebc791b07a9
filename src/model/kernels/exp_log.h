#pragma once

// The training step's two transcendental functions, computed here from plain
// IEEE double arithmetic so that every machine and every C library gives the
// same bits.
//
// Each evaluates the function to about 100 bits, rounds that to the nearest
// double and the double to the nearest float. For the inputs the training
// step passes (exponents of [-40, 0], logarithms of [1e-7, 1]) the exhaustive
// test in tests/exp_log_exhaustive_test.cpp compares every float with the C
// library's.

// e^x as a double rounded to float: the softmax's exponential. Defined for
// every x (0 below -110, infinity above 100); a NaN comes back as a NaN
// with the same sign and leading payload bits.
float exp_to_float(double x);

// The natural logarithm of x, rounded to float: the loss. -infinity at zero,
// NaN below it; a NaN comes back quieted.
float log_float(float x);
