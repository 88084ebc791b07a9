#include "model/kernels/exp_log.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

// An unevaluated sum hi + lo with |lo| at most half an ulp of hi.
struct DoubleDouble {
  double hi;
  double lo;
};

// The exact sum of a and b (any order of magnitude).
DoubleDouble two_sum(double a, double b) {
  const double sum = a + b;
  const double b_part = sum - a;
  const double a_part = sum - b_part;
  return {sum, (a - a_part) + (b - b_part)};
}

// The exact sum of a and b when |a| >= |b|.
DoubleDouble fast_two_sum(double a, double b) {
  const double sum = a + b;
  return {sum, b - (sum - a)};
}

// The exact product of a and b, from halves of 26 bits whose products are
// exact (no fused multiply-add needed).
DoubleDouble two_product(double a, double b) {
  constexpr double SPLITTER = 0x1p27 + 1.0;
  const double a_scaled = SPLITTER * a;
  const double a_high = a_scaled - (a_scaled - a);
  const double a_low = a - a_high;
  const double b_scaled = SPLITTER * b;
  const double b_high = b_scaled - (b_scaled - b);
  const double b_low = b - b_high;
  const double product = a * b;
  const double error = ((a_high * b_high - product) + a_high * b_low + a_low * b_high) + a_low * b_low;
  return {product, error};
}

// The polynomial with these coefficients (highest power first) at x.
template <std::size_t N>
double horner(const double (&coefficients)[N], double x) {
  double sum = coefficients[0];
  for (std::size_t i = 1; i < N; ++i) sum = sum * x + coefficients[i];
  return sum;
}

double power_of_two(int exponent) {  // a normal double
  return std::bit_cast<double>(static_cast<std::uint64_t>(exponent + 1023) << 52);
}

constexpr DoubleDouble LN2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};

// 2^(j/32) for j = 0 to 31 (scripts/exp_log_tables.py prints every table here).
constexpr DoubleDouble EXP2_TABLE[32] = {
    {0x1.0000000000000p+0, 0x0.0p+0},
    {0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55},
    {0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54},
    {0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54},
    {0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55},
    {0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54},
    {0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54},
    {0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55},
    {0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55},
    {0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54},
    {0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55},
    {0x1.44e086061892dp+0, 0x1.89b7a04ef80d0p-59},
    {0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56},
    {0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55},
    {0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54},
    {0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54},
    {0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54},
    {0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55},
    {0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55},
    {0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54},
    {0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54},
    {0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57},
    {0x1.9c49182a3f090p+0, 0x1.c7c46b071f2bep-56},
    {0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54},
    {0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54},
    {0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56},
    {0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55},
    {0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56},
    {0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55},
    {0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54},
    {0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54},
    {0x1.f50765b6e4540p+0, 0x1.9d3e12dd8a18bp-54},
};

// Subinterval j of [0.75, 1.5) holds the floats m whose bits less those of
// 0.75f carry j in bits 17 to 22: 32 subintervals of width 1/128 below 1 and
// 32 of width 1/64 above. Each has `inverse`, the reciprocal of its centre
// rounded to 29 significant bits (exactly 1 for the two beside 1), so that
// m * inverse is exact in double and lies within 1/64 of 1, and
// minus_log_inverse = ln(1 / inverse).
struct LogEntry {
  double inverse;
  DoubleDouble minus_log_inverse;
};

constexpr LogEntry LOG_TABLE[64] = {
    {0x1.5390949000000p+0, {-0x1.214456d32b8d4p-2, -0x1.f75d91aeba7f0p-57}},
    {0x1.5015015000000p+0, {-0x1.16b5ccba8fb73p-2, -0x1.66fb528b40935p-56}},
    {0x1.4cab887000000p+0, {-0x1.0c42d66ed62e3p-2, -0x1.0f9a79d5c92e8p-58}},
    {0x1.49539e4000000p+0, {-0x1.01eae5716c691p-2, 0x1.50690bd2068e2p-59}},
    {0x1.460cbc8000000p+0, {-0x1.ef5ade51cffe6p-3, 0x1.092b2ddc705f6p-58}},
    {0x1.42d6626000000p+0, {-0x1.db13db1e48940p-3, -0x1.a109d49fa396ep-58}},
    {0x1.3fb0140000000p+0, {-0x1.c6ffbc8f00f71p-3, 0x1.9e58b2c54f9fap-57}},
    {0x1.3c995a4000000p+0, {-0x1.b31d8543bce3dp-3, 0x1.8a63ab390d578p-57}},
    {0x1.3991c2c000000p+0, {-0x1.9f6c406689664p-3, -0x1.2f619605e149ap-59}},
    {0x1.3698df4000000p+0, {-0x1.8beafec18fe8cp-3, -0x1.4f8a8b699ec96p-58}},
    {0x1.33ae45b000000p+0, {-0x1.7898d82fc4c73p-3, -0x1.c5ed6ebc7c7e0p-58}},
    {0x1.30d1901000000p+0, {-0x1.6574ebd44133ap-3, 0x1.03eb87a33dbe4p-59}},
    {0x1.2e025c0000000p+0, {-0x1.527e5e2a1b58dp-3, 0x1.38d4b41320354p-60}},
    {0x1.2b404ad000000p+0, {-0x1.3fb45a59128ccp-3, 0x1.d87f6a354d057p-57}},
    {0x1.288b013000000p+0, {-0x1.2d1610fbe813ap-3, 0x1.9c7c3f244be16p-58}},
    {0x1.25e2271000000p+0, {-0x1.1aa2b819bf72ap-3, 0x1.43b98ecbda4abp-58}},
    {0x1.2345679000000p+0, {-0x1.08598b8663a07p-3, 0x1.fc61098fb9357p-57}},
    {0x1.20b470c000000p+0, {-0x1.ec7397d4a1120p-4, 0x1.137fcc8cbde4ap-58}},
    {0x1.1e2ef3b000000p+0, {-0x1.c8857fe2c4b23p-4, -0x1.8a2ab5596a27ap-58}},
    {0x1.1bb4a40000000p+0, {-0x1.a4e763cb1bc38p-4, 0x1.7b5ca204397afp-58}},
    {0x1.1945381000000p+0, {-0x1.8197e35d0e3f0p-4, -0x1.85ab8007489cap-62}},
    {0x1.16e0689000000p+0, {-0x1.5e95a49c791cbp-4, -0x1.d67545c57a6d9p-58}},
    {0x1.1485f0e000000p+0, {-0x1.3bdf5a731ee64p-4, -0x1.79076d3b5a9f5p-59}},
    {0x1.12358e7000000p+0, {-0x1.1973bcbd65567p-4, 0x1.eb9c367c1785ep-59}},
    {0x1.0fef011000000p+0, {-0x1.eea31c026b87cp-5, 0x1.3e53c93b7b66ap-59}},
    {0x1.0db20a9000000p+0, {-0x1.aaef2de5b10fcp-5, 0x1.283c44b0a91aep-61}},
    {0x1.0b7e6ec000000p+0, {-0x1.67c94ee54bb58p-5, -0x1.dfa7cca080007p-60}},
    {0x1.0953f39000000p+0, {-0x1.252f32f6d183fp-5, 0x1.9483792615919p-59}},
    {0x1.073260a000000p+0, {-0x1.c63d2da94aaf1p-6, -0x1.98dcf595d58a4p-60}},
    {0x1.05197f8000000p+0, {-0x1.432a92f980cc1p-6, 0x1.bedaf38fb0c3dp-60}},
    {0x1.03091b5000000p+0, {-0x1.824489408a2aap-7, -0x1.1922c26eaae15p-63}},
    {0x1.0000000000000p+0, {0x0.0p+0, 0x0.0p+0}},
    {0x1.0000000000000p+0, {0x0.0p+0, 0x0.0p+0}},
    {0x1.f44659e000000p-1, {0x1.7b91b1155b11bp-6, -0x1.2e402acdf2de5p-60}},
    {0x1.ecc07b3000000p-1, {0x1.39e87ba1ebd60p-5, -0x1.5bf6937f551b8p-59}},
    {0x1.e573ac9000000p-1, {0x1.b42dd713971bfp-5, -0x1.eb8f59c130494p-60}},
    {0x1.de5d6e4000000p-1, {0x1.16536ee637ae1p-4, -0x1.795a3e8c22e2fp-60}},
    {0x1.d77b655000000p-1, {0x1.51b073c96183fp-4, 0x1.b08039a1956f0p-58}},
    {0x1.d0cb58f000000p-1, {0x1.8c345da019b21p-4, -0x1.8765eac3ccc7bp-63}},
    {0x1.ca4b305000000p-1, {0x1.c5e5492abc743p-4, 0x1.b5297ef8d7f4cp-60}},
    {0x1.c3f8f02000000p-1, {0x1.fec912fbbeabbp-4, -0x1.4e3eb99828022p-58}},
    {0x1.bdd2b8a000000p-1, {0x1.1b72ad33f67a0p-3, 0x1.66382346df429p-58}},
    {0x1.b7d6c3e000000p-1, {0x1.371fc1f6e8f74p-3, 0x1.e234b62aee12ap-58}},
    {0x1.b203640000000p-1, {0x1.526e5e5a1b438p-3, -0x1.646ff8a44628fp-57}},
    {0x1.ac5701b000000p-1, {0x1.6d60fe601d21dp-3, -0x1.c5e5268ed4120p-57}},
    {0x1.a6d01a7000000p-1, {0x1.87fa06438c911p-3, -0x1.bc36dbfa0cd1dp-57}},
    {0x1.a16d3f9000000p-1, {0x1.a23bc223ab563p-3, 0x1.eb551b08bc414p-59}},
    {0x1.9c2d14f000000p-1, {0x1.bc28673a58cd6p-3, 0x1.521074486f5bep-58}},
    {0x1.970e4f8000000p-1, {0x1.d5c216b8fbb91p-3, 0x1.6e843597e4e95p-57}},
    {0x1.920fb4a000000p-1, {0x1.ef0adcaec5936p-3, 0x1.4be77950d7bbdp-57}},
    {0x1.8d3018d000000p-1, {0x1.040259530d041p-2, -0x1.252b217a4b499p-57}},
    {0x1.886e5f1000000p-1, {0x1.1058bf8d24ad5p-2, 0x1.a19c0ab495094p-58}},
    {0x1.83c977b000000p-1, {0x1.1c898c09d99fbp-2, -0x1.7a28c5613cfa8p-61}},
    {0x1.7f405fd000000p-1, {0x1.2895a13e286a3p-2, 0x1.7ad2cc13f040fp-56}},
    {0x1.7ad2209000000p-1, {0x1.347dd9a447d55p-2, -0x1.4c1bc58093216p-57}},
    {0x1.767dce4000000p-1, {0x1.404308716a7e4p-2, -0x1.0947b608291adp-56}},
    {0x1.724287f000000p-1, {0x1.4be5f963b78a1p-2, -0x1.1c3a35b034edcp-57}},
    {0x1.6e1f76b000000p-1, {0x1.5767718015a6cp-2, 0x1.56bb5b283ed3bp-56}},
    {0x1.6a13cd1000000p-1, {0x1.62c82f3a5c795p-2, 0x1.8913f915517bcp-57}},
    {0x1.661ec6a000000p-1, {0x1.6e08eab13a1e4p-2, -0x1.c91fb39c93c02p-56}},
    {0x1.623fa77000000p-1, {0x1.792a55fe147a2p-2, 0x1.f057e91fe9ed7p-56}},
    {0x1.5e75bb9000000p-1, {0x1.842d1d9928b17p-2, 0x1.2750d19780ea3p-56}},
    {0x1.5ac056b000000p-1, {0x1.8f11e873a62c7p-2, 0x1.f85e2755a61a3p-56}},
    {0x1.571ed3c000000p-1, {0x1.99d958207e08bp-2, -0x1.94a6889da0bf2p-57}},
};

}  // namespace

// x = k ln2 / 32 + r with |r| <= ln2 / 64, so e^x = 2^(k / 32) e^r: the power
// splits into 2^(k >> 5), exact, and a table entry; e^r comes from its Taylor
// series to r^8 (the next term is below 2^-76), the first two terms in
// double-double and the rest in plain double.
float exp_to_float(double x) {
  if (x != x) return static_cast<float>(x);
  if (x < -110.0) return 0.0f;  // below the smallest float's half
  if (x > 100.0) return std::numeric_limits<float>::infinity();

  constexpr double THIRTY_TWO_OVER_LN2 = 0x1.71547652b82fep+5;
  constexpr double ROUNDING_SHIFT = 0x1.8p52;  // adding it rounds to an integer
  const double k_double = (x * THIRTY_TWO_OVER_LN2 + ROUNDING_SHIFT) - ROUNDING_SHIFT;
  const int k = static_cast<int>(k_double);

  // r = x - k ln2 / 32 as a double-double: k times the high part is exact,
  // and so is its difference from x, which lies within a factor two of it.
  const DoubleDouble k_ln2 = two_product(k_double, LN2.hi * 0x1p-5);
  const double reduced = x - k_ln2.hi;
  const DoubleDouble r = two_sum(reduced, -(k_ln2.lo + k_double * (LN2.lo * 0x1p-5)));

  // 1/6 + r/24 + ... + r^5/8!, highest power first
  constexpr double EXP_SERIES[] = {1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0, 1.0 / 6.0};
  const double tail = r.hi * r.hi * r.hi * horner(EXP_SERIES, r.hi);
  const DoubleDouble square = two_product(r.hi, r.hi);
  const DoubleDouble linear_and_square = fast_two_sum(r.hi, square.hi * 0.5);
  // e^r - 1
  const DoubleDouble p =
      fast_two_sum(linear_and_square.hi, linear_and_square.lo + (r.lo + square.lo * 0.5 + r.hi * r.lo + tail));

  // 2^(j/32) e^r = t + t (e^r - 1), t the table's double-double.
  const DoubleDouble& t = EXP2_TABLE[k & 31];
  const DoubleDouble product = two_product(t.hi, p.hi);
  const DoubleDouble sum = fast_two_sum(t.hi, product.hi);
  const double low = sum.lo + (product.lo + t.hi * p.lo + t.lo * p.hi + t.lo);
  const double scale = power_of_two(k >> 5);
  return static_cast<float>(sum.hi * scale + low * scale);
}

// x = 2^e m with m in [0.75, 1.5), so ln x = e ln2 + ln(1 / inverse) +
// ln(1 + r) with r = m inverse - 1 exact and |r| <= 1/64; ln(1 + r) comes
// from its Taylor series to r^12 (relative error below 2^-75), r^2 / 2 in
// double-double and the higher terms in plain double.
float log_float(float x) {
  if (x != x) return x + x;
  if (x < 0.0f) return std::numeric_limits<float>::quiet_NaN();
  if (x == 0.0f) return -std::numeric_limits<float>::infinity();
  if (x == std::numeric_limits<float>::infinity()) return x;

  std::uint32_t x_bits = std::bit_cast<std::uint32_t>(x);
  int exponent = 0;
  if (x_bits < 0x00800000u) {  // subnormal: scale into the normal range
    x_bits = std::bit_cast<std::uint32_t>(x * 0x1p23f);
    exponent = -23;
  }
  constexpr std::uint32_t THREE_QUARTERS_BITS = 0x3f400000u;
  const std::uint32_t offset = x_bits - THREE_QUARTERS_BITS;
  const int e = static_cast<std::int32_t>(offset) >> 23;
  exponent += e;
  const LogEntry& entry = LOG_TABLE[(offset >> 17) & 63];
  const float m = std::bit_cast<float>(x_bits - (static_cast<std::uint32_t>(e) << 23));
  const double r = static_cast<double>(m) * entry.inverse - 1.0;

  // 1/3 - r/4 + ... - r^9/12, highest power first
  constexpr double LOG_SERIES[] = {-1.0 / 12.0, 1.0 / 11.0, -1.0 / 10.0, 1.0 / 9.0,  -1.0 / 8.0,
                                   1.0 / 7.0,   -1.0 / 6.0, 1.0 / 5.0,   -1.0 / 4.0, 1.0 / 3.0};
  const double tail = r * r * r * horner(LOG_SERIES, r);
  const DoubleDouble square = two_product(r, r);

  const double e_double = static_cast<double>(exponent);
  const DoubleDouble e_ln2 = two_product(e_double, LN2.hi);
  const DoubleDouble with_table = two_sum(e_ln2.hi, entry.minus_log_inverse.hi);
  const DoubleDouble with_r = two_sum(with_table.hi, r);
  const DoubleDouble with_square = two_sum(with_r.hi, -(square.hi * 0.5));
  const double low = e_ln2.lo + e_double * LN2.lo + entry.minus_log_inverse.lo + with_table.lo + with_r.lo +
                     with_square.lo - square.lo * 0.5 + tail;
  return static_cast<float>(with_square.hi + low);
}
