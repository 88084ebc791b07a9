/*
 * Runs a task on the calling thread as member 0 and on worker threads as the other members. The
 * task is stored before a generation counter moves to wake the workers, and a second counter tells
 * the caller when they have finished. Waits poll briefly, then block on the atomic.
 */
#include "train/thread_team.h"

#include <immintrin.h>

#include <system_error>

namespace {

// About 10-40 microseconds of polling, depending on the CPU's pause.
constexpr int SPIN_ROUNDS = 1000;

}  // namespace

void wait_while_equal(const std::atomic<std::uint32_t>& value, std::uint32_t old) {
  for (int round = 0; round < SPIN_ROUNDS; ++round) {
    if (value.load(std::memory_order_acquire) != old) return;
    _mm_pause();
  }
  value.wait(old, std::memory_order_acquire);
}

ThreadTeam::ThreadTeam(int size) {
  workers_.reserve(size > 1 ? static_cast<std::size_t>(size - 1) : 0);
  for (int member = 1; member < size; ++member) {
    try {
      workers_.emplace_back([this, member] { work(member); });
    } catch (const std::system_error&) {
      break;  // fewer members: slower, never different
    }
  }
  size_ = 1 + static_cast<int>(workers_.size());
}

ThreadTeam::~ThreadTeam() {
  // Set before the increment, so that a worker acquiring the new generation sees the flag and
  // leaves without running task_.
  stopping_ = true;
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ThreadTeam::run_erased(Erased task, void* context) {
  task_ = task;
  context_ = context;
  finished_.store(0, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  task(context, 0);
  const auto workers = static_cast<std::uint32_t>(workers_.size());
  for (std::uint32_t done = finished_.load(std::memory_order_acquire); done != workers;
       done = finished_.load(std::memory_order_acquire)) {
    wait_while_equal(finished_, done);
  }
}

void ThreadTeam::work(int member) {
  std::uint32_t seen = 0;
  for (;;) {
    wait_while_equal(generation_, seen);
    seen = generation_.load(std::memory_order_acquire);
    if (stopping_) return;
    task_(context_, member);
    finished_.fetch_add(1, std::memory_order_acq_rel);
    finished_.notify_one();
  }
}

void ThreadTeam::sync() {
  // Read before arriving: afterwards the last member may already have moved the phase, and this
  // one would wait for a change already past.
  const std::uint32_t phase = phase_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == static_cast<std::uint32_t>(size_)) {
    // Cleared before the phase moves, since a released member may enter the next sync at once and
    // a later reset would erase its arrival.
    arrived_.store(0, std::memory_order_relaxed);
    phase_.store(phase + 1, std::memory_order_release);
    phase_.notify_all();
    return;
  }
  wait_while_equal(phase_, phase);
}
