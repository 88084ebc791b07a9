#pragma once

// The leaderboard of a sweep as a self-contained HTML page, made of the same
// parts as a run's report: the ranked configurations as a table, the runs
// that are not finished, and the validation curves of every run that has an
// epoch, overlaid on one chart and labelled with the run's id.
#include <cstdio>

#include "sweep/leaderboard.h"
#include "sweep/plan_file.h"

void write_sweep_report_page(std::FILE* out, const Plan& plan, const Leaderboard& leaderboard);
