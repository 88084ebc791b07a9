/*
 * Trains on records in memory by handing run_training a copy of the setup stripped of its paths,
 * plus hooks. The records are counted first, because the schedule's length in steps depends on
 * that number. After an epoch the committing hook records its figures and tracks the best, and the
 * saved hook reads that entry to decide whether to stop.
 */
#include "train/memory_run.h"

#include "train/optimizer.h"

MemoryRunResult run_in_memory(const MemoryRun& run, TacticalModel& model, const MemoryRunHooks& hooks) {
  MemoryRunResult result;
  RunSetup setup = run.setup;
  setup.input_path = setup.output_path = setup.validation_path = nullptr;
  setup.checkpoint_every = 0;
  setup.plateau_state = {};
  DatasetCensus census;
  int error_number = 0;
  count_run_records(setup, census, error_number);
  if (census.training_samples == 0) {
    result.end = MemoryRunEnd::no_records;
    return result;
  }
  // The schedule's steps: one a record, or one a batch.
  setup.steps_per_epoch = steps_per_epoch(setup, census.training_samples);
  // Needs steps_per_epoch set first: 1000 samples in batches of 32 make 32 steps an epoch, the
  // last one short.
  setup.schedule = schedule_in_steps(run.schedule, setup.steps_per_epoch, setup.epoch_count);
  OptimizerState optimizer;
  if (uses_batch_step(setup)) {
    if (!optimizer_state_create(optimizer, setup.optimizer.kind)) {
      result.end = MemoryRunEnd::out_of_memory;
      return result;
    }
    setup.optimizer_state = &optimizer;
  }
  if (run.seed != BOOTSTRAP_SEED) bootstrap_fill(model, run.seed);

  std::vector<float> best_parameters;  // the best epoch's, with keep_best
  bool stop_after = false;
  RunHooks run_hooks;
  run_hooks.stop_requested = hooks.stop_requested;
  run_hooks.committing = [&](const EpochFigures& figures, const RunPosition&) {
    EpochEntry entry{figures, std::nullopt};
    // Keeps monitored_value from dividing by zero.
    if (figures.evaluated != 0) {
      const double value = monitored_value(figures, run.monitor);
      entry.best = improves(value, result.best, run.monitor);
      if (*entry.best) {
        result.best = BestEpoch{figures.epoch, value};
        if (run.keep_best) {
          best_parameters.resize(PARAMETER_COUNT);
          copy_parameters_out(model, best_parameters);
        }
      }
    }
    result.epochs.push_back(entry);
    // Only noted here: returning true lets the epoch go through, and the saved hook then ends the
    // run.
    stop_after = hooks.epoch && !hooks.epoch(entry);
    return true;
  };
  run_hooks.saved = [&](const EpochFigures&, const RunPosition&) {
    if (stop_after) return 1;
    // With patience 3 and the best at epoch 4, the run ends after epoch 7 (7 - 4 >= 3). Without
    // validation there is no best, so this cannot fire.
    const bool patience_ran_out =
        run.patience && result.best &&
        result.epochs.back().figures.epoch - result.best->epoch >= static_cast<std::int64_t>(*run.patience);
    return patience_ran_out ? 1 : 0;
  };
  const RunResult ran = run_training(setup, census, model, RunPosition{}, run_hooks);
  switch (ran.end) {
    case RunEnd::completed:
      result.end = MemoryRunEnd::completed;
      break;
    case RunEnd::stopped:
      // Both causes return 1 from the saved hook; stop_after tells them apart.
      result.end = stop_after ? MemoryRunEnd::stopped : MemoryRunEnd::early_stop;
      break;
    case RunEnd::interrupted:
      result.end = MemoryRunEnd::stopped;
      break;
    case RunEnd::diverged:
      result.end = MemoryRunEnd::diverged;
      break;
    default:
      result.end = MemoryRunEnd::failed;
      break;
  }
  if (!best_parameters.empty()) copy_parameters_in(model, best_parameters);
  return result;
}
