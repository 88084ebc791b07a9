// Every float that reaches the training step's exponential (about 1.1
// billion) and logarithm (about 200 million), checked against the C library.
// Some tens of seconds of processor time on several threads; the emulated
// test run leaves it out, and exp_log_test checks a sample of the same inputs.
#include <gtest/gtest.h>

#include "support/exp_log_checks.h"

TEST(ExpLogExhaustive, ExpEqualsTheCLibraryOnEveryInput) { fixtures::check_exp_against_the_c_library(1); }

TEST(ExpLogExhaustive, LogEqualsTheCLibrarysDoubleLogOnEveryInput) { fixtures::check_log_against_the_c_library(1); }

TEST(ExpLogExhaustive, ReportTheCLibrarysLogfOnEveryInput) { fixtures::report_the_c_library_logf(1); }
