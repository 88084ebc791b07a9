#pragma once

// Permutation feature importance: how much worse a model classifies a sample
// of records when the values of one column are shuffled among them, column
// by column. The shuffles come from a seed, the forward passes are the
// batched ones of one ForwardTeam kept for every column, and every figure is
// summed in record order, so the same model, records and seed give the same
// numbers on any thread count.
#include <cstdint>
#include <span>
#include <vector>

#include "data/dataset.h"
#include "io/progress.h"
#include "model/model.h"

// A uniform sample of at most `capacity` records out of a stream, drawn with
// a seed (reservoir sampling) and kept in file order.
class RecordSample {
 public:
  RecordSample(std::uint64_t capacity, std::uint64_t seed);
  // Offers the next record of the stream; called in record order.
  void offer(std::uint64_t index, const SampleRecord& record);
  // The sample, in the order of the stream.
  std::vector<SampleRecord> take();

 private:
  struct Kept {
    std::uint64_t index;
    SampleRecord record;
  };
  std::uint64_t capacity_;
  std::uint64_t seen_ = 0;
  std::uint64_t state_;
  std::vector<Kept> kept_;
};

struct ColumnImportance {
  int column = 0;         // 0 to INPUT_SIZE - 1
  double accuracy = 0.0;  // with the column shuffled
  double mean_loss = 0.0;
  double accuracy_drop = 0.0;  // the baseline's accuracy less this one
  double loss_rise = 0.0;      // this mean loss less the baseline's
};

struct Importance {
  std::uint64_t records = 0;
  std::uint64_t seed = 0;
  double accuracy = 0.0;                  // the baseline, nothing shuffled
  double mean_loss = 0.0;                 // as eval's: the losses that are defined, over all records
  std::vector<ColumnImportance> columns;  // INPUT_SIZE, by column
};

// The importance of every column over `records` (at least one). Progress
// counts the forward passes, (INPUT_SIZE + 1) for each record. False when
// not even one thread's scratch could be allocated.
bool permutation_importance(const TacticalModel& model, std::span<const SampleRecord> records, std::uint64_t seed,
                            int threads, Progress& progress, Importance& importance);

// The columns from the most important: by accuracy drop, then loss rise,
// then column number.
std::vector<ColumnImportance> ranked(const Importance& importance);

// The shuffle of one column among `count` records: record n of the pass
// takes the column's value of record order[n]. The one seeded permutation
// (base/shuffle.h), drawn from seed ^ (0xD1B54A32D192ED03 x (column + 1)).
std::vector<std::uint32_t> column_permutation(std::uint64_t seed, int column, std::size_t count);

inline constexpr std::uint64_t DEFAULT_IMPORTANCE_RECORDS = 1000;
inline constexpr std::uint64_t DEFAULT_IMPORTANCE_SEED = 1;
