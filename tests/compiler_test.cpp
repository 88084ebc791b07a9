// The build's compiler flags keep every rounding the code writes. g++ 12's
// straight-line vectorizer (-ftree-slp-vectorize, on at -O2) turns two
// neighbouring double fields set from double -> float -> double into a plain
// copy of the doubles, dropping the rounding to float: the top-level
// CMakeLists.txt turns it off, and this shape shows why.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace {

struct Given {
  int kind;
  double a, b, c, d;
};
struct Rounded {
  int kind;
  double w, f, e, df;
};

__attribute__((noipa)) Rounded round_fields(const Given& given) {
  Rounded out{};
  const auto single = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  switch (given.kind) {
    case 1:
      out.kind = 1;
      out.e = single(given.c);
      out.df = single(given.d);
      break;
    case 2:
      out.kind = 2;
      out.f = single(given.b);
      break;
  }
  return out;
}

TEST(Compiler, KeepsAFloatRoundingBetweenTwoDoubles) {
  volatile int kind = 1;  // not known when compiling
  const Rounded out = round_fields({kind, 0.0, 0.0, 0.1, 0.3});
  EXPECT_EQ(std::bit_cast<std::uint64_t>(out.e), std::bit_cast<std::uint64_t>(double{0.1f}));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(out.df), std::bit_cast<std::uint64_t>(double{0.3f}));
}

}  // namespace
