/*
 * Maps the optimizer and schedule settings to the fixed words that records and saved resume
 * settings hold, so changing a word here makes an older run's settings compare as different.
 */
#include "run/options.h"

const char* optimizer_name(OptimizerKind kind) {
  switch (kind) {
    case OptimizerKind::sgd:
      return "sgd";
    case OptimizerKind::momentum:
      return "momentum";
    case OptimizerKind::nesterov:
      return "nesterov";
    case OptimizerKind::adam:
      return "adam";
    case OptimizerKind::adamw:
      return "adamw";
  }
  return "sgd";
}

const char* schedule_name(const TrainCommand& command) {
  // Plateau is a flag beside the schedule's kind, so it is tested first and hides the kind.
  if (command.plateau) return "plateau";
  switch (command.schedule.kind) {
    case ScheduleKind::constant:
      return "constant";
    case ScheduleKind::step_decay:
      return "step";
    case ScheduleKind::cosine:
      return "cosine";
    case ScheduleKind::linear:
      return "linear";
  }
  return "constant";
}
