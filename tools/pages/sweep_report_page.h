#pragma once

// The leaderboard of a sweep as a self-contained HTML page, made of the same
// parts as a run's report: the ranked configurations as a table, the runs
// that are not finished, and the validation curves of every run that has an
// epoch, overlaid on one chart and labelled with the run's id.
#include <cstdio>
#include <span>

#include "sweep/leaderboard.h"
#include "sweep/plan_file.h"

void write_sweep_report_page(std::FILE* out, const Plan& plan, const Leaderboard& leaderboard);

// Several sweeps over the same data ranked together (`rows`, from
// rank_together over `boards`, one a plan): the leaderboard, each row naming
// its sweep, every sweep's runs that are not finished, the best run's
// command, and each configuration's mean curve over the band of its runs.
void write_joint_report_page(std::FILE* out, std::span<const Plan* const> plans, std::span<const Leaderboard> boards,
                             std::span<const JointRow> rows);
