#pragma once

// How a sweep's runs share the machine: how many train at once and how many
// threads each. Which layout gives the most samples a second in all depends
// on the machine (one-thread runs side by side contend for memory bandwidth;
// one run on every CPU waits for its threads at each step) and on what the
// runs train (a mini-batch step shares out better than one record's), so the
// runner measures its candidates and keeps the fastest for the runs left.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Layout {
  std::uint64_t jobs = 1, threads = 1;
  bool operator==(const Layout&) const = default;
};

struct MeasuredLayout {
  Layout layout;
  double rate = 0.0;  // samples a second, every run of the layout together
};

// The layouts worth measuring on `cpus` CPUs for `runs` runs: for each
// divisor of `cpus` and each power of two up to it as the threads per run,
// as many runs as fit (no more than `runs`), each then given every CPU it
// leaves (cpus / jobs threads); one layout for each number of runs, most
// runs first. Never empty: 1 x cpus at least.
std::vector<Layout> candidate_layouts(std::uint64_t cpus, std::uint64_t runs);

// The measured layout that trains `runs` runs of equal length soonest: the
// runs go in rounds of `jobs`, the last one perhaps short, so each costs
// ceil(runs / jobs) * jobs / rate. Ties go to fewer runs at a time. Layouts
// of more runs than `runs`, or without a rate above 0, are passed over;
// nothing when none is left.
std::optional<std::size_t> choose_layout(std::span<const MeasuredLayout> measured, std::uint64_t runs);

// "1 run at a time, 6 threads each"
std::string layout_text(const Layout& layout);

// "(measured 4861 samples/s in all, against 3500 for 3 x 2 and 2718 for 6 x 1)"
std::string measured_text(std::span<const MeasuredLayout> measured, std::size_t chosen);

// Measured rates given as text, "6x1=2718,3x2=3500,1x6=4861" (runs x threads
// = samples a second): the tests' way to choose without timing anything.
// Nothing, with `error`, for text of another shape.
std::optional<std::vector<MeasuredLayout>> parse_measured_layouts(std::string_view text, std::string& error);
