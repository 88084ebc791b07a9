#include "base/thread_team.h"

#include "base/cpus.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <system_error>
#include <thread>

namespace {

// A wait first polls for about 20-50 microseconds, depending on the CPU's
// pause, then polls between offers of its core to any other thread that is
// ready to run there, for about as long again, and only then blocks. Most
// waits inside a step end while polling; the longer ones (the wavefront's
// start, a sync after unequal shares) reach some tens of microseconds, and a
// waiter that blocks pays a wake-up of about as much again on the step's
// critical path. Offering the core keeps those longer polls from starving a
// member that shares its core with another thread. All of it stays much
// shorter than a scheduler's time slice.
constexpr int SPIN_ROUNDS = 1500;
constexpr int YIELD_ROUNDS = 40;

// Tells the CPU that this thread is spinning, so that a sibling thread on
// the same core gets the pipeline meanwhile.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void wake(WaitWord& word) {
  if (word.sleepers.load(std::memory_order_seq_cst) != 0) word.value.notify_all();
}

}  // namespace

// The sleepers' count and the value are read and written in one total order
// (sequentially consistent): either the waker sees the sleeper counted, or
// the sleeper sees the new value before it blocks.
void wait_while_equal(WaitWord& word, std::uint32_t old) {
  for (int round = 0; round < SPIN_ROUNDS; ++round) {
    if (word.value.load(std::memory_order_acquire) != old) return;
    spin_pause();
  }
  for (int round = 0; round < YIELD_ROUNDS; ++round) {
    if (word.value.load(std::memory_order_acquire) != old) return;
    std::this_thread::yield();
  }
  word.sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (word.value.load(std::memory_order_seq_cst) == old) word.value.wait(old, std::memory_order_acquire);
  word.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void store_and_wake(WaitWord& word, std::uint32_t value) {
  word.value.store(value, std::memory_order_seq_cst);
  wake(word);
}

std::uint32_t add_and_wake(WaitWord& word, std::uint32_t addend) {
  const std::uint32_t before = word.value.fetch_add(addend, std::memory_order_seq_cst);
  wake(word);
  return before;
}

ThreadTeam::ThreadTeam(int size) : thread_ids_(new std::atomic<int>[static_cast<std::size_t>(size > 1 ? size : 1)]) {
  thread_ids_[0].store(current_thread_id(), std::memory_order_relaxed);
  for (int member = 1; member < size; ++member) thread_ids_[static_cast<std::size_t>(member)].store(0);
  workers_.reserve(size > 1 ? static_cast<std::size_t>(size - 1) : 0);
  for (int member = 1; member < size; ++member) {
    try {
      workers_.emplace_back([this, member] {
        thread_ids_[static_cast<std::size_t>(member)].store(current_thread_id(), std::memory_order_release);
        work(member);
      });
    } catch (const std::system_error&) {
      break;  // fewer members: slower, never different
    }
  }
  size_ = 1 + static_cast<int>(workers_.size());
}

ThreadTeam::~ThreadTeam() {
  stopping_ = true;
  add_and_wake(generation_, 1);
  for (std::thread& worker : workers_) worker.join();
}

void ThreadTeam::start_erased(Erased task, void* context) {
  task_ = task;
  context_ = context;
  finished_.value.store(0, std::memory_order_relaxed);
  add_and_wake(generation_, 1);
}

void ThreadTeam::wait() {
  const auto workers = static_cast<std::uint32_t>(workers_.size());
  for (std::uint32_t done = finished_.value.load(std::memory_order_acquire); done != workers;
       done = finished_.value.load(std::memory_order_acquire)) {
    wait_while_equal(finished_, done);
  }
}

void ThreadTeam::work(int member) {
  std::uint32_t seen = 0;
  for (;;) {
    wait_while_equal(generation_, seen);
    seen = generation_.value.load(std::memory_order_acquire);
    if (stopping_) return;
    task_(context_, member);
    add_and_wake(finished_, 1);
  }
}

void ThreadTeam::sync() {
  const std::uint32_t phase = phase_.value.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == static_cast<std::uint32_t>(size_)) {
    arrived_.store(0, std::memory_order_relaxed);
    store_and_wake(phase_, phase + 1);
    return;
  }
  wait_while_equal(phase_, phase);
}
