#include "model/kernels/exp_log.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "support/bits.h"
#include "support/exp_log_checks.h"

namespace {

using fixtures::bits;

// Every 4099th input of the exhaustive test (a prime stride, so the samples
// fall on every pattern of low mantissa bits).
constexpr std::uint32_t SAMPLE_STRIDE = 4099;

TEST(ExpLog, ExpEqualsTheCLibraryOnASample) { fixtures::check_exp_against_the_c_library(SAMPLE_STRIDE); }

TEST(ExpLog, LogEqualsTheCLibrarysDoubleLogOnASample) { fixtures::check_log_against_the_c_library(SAMPLE_STRIDE); }

TEST(ExpLog, ReportTheCLibrarysLogfOnASample) { fixtures::report_the_c_library_logf(SAMPLE_STRIDE); }

// The ends of both ranges and the values the training step's tests name,
// pinned as bits so that they hold whatever the C library says.
TEST(ExpLog, PinnedValues) {
  struct Case {
    const char* what;
    float result;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"exp(0)", exp_to_float(0.0), bits(1.0f)},
      {"exp(-0)", exp_to_float(-0.0), bits(1.0f)},
      {"exp(-40)", exp_to_float(-40.0), bits(0x1.397924p-58f)},  // about 4.2484e-18
      {"exp(-1)", exp_to_float(-1.0), bits(0x1.78b564p-2f)},
      {"exp(-1e-45)", exp_to_float(static_cast<double>(-0x1p-149f)), bits(1.0f)},
      {"exp(-200)", exp_to_float(-200.0), bits(0.0f)},
      {"exp(200)", exp_to_float(200.0), bits(std::numeric_limits<float>::infinity())},
      {"log(1)", log_float(1.0f), bits(0.0f)},  // +0, so the loss -log(1) is -0
      {"log(1e-7)", log_float(1e-7f), bits(-16.118095f)},
      {"log(1/7)", log_float(1.0f / 7.0f), bits(-1.9459101f)},
      {"log(0.5)", log_float(0.5f), bits(-0x1.62e43p-1f)},
      {"log(largest below 1)", log_float(std::nextafter(1.0f, 0.0f)), bits(-0x1p-24f)},
      {"log(0)", log_float(0.0f), bits(-std::numeric_limits<float>::infinity())},
      {"log(smallest subnormal)", log_float(0x1p-149f), bits(-0x1.9d1dap+6f)},
      {"log(infinity)", log_float(std::numeric_limits<float>::infinity()),
       bits(std::numeric_limits<float>::infinity())},
  };
  for (const Case& c : cases) EXPECT_EQ(bits(c.result), c.expected) << c.what;
  EXPECT_TRUE(std::isnan(log_float(-1.0f)));
}

}  // namespace
