#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

// A word that threads wait on, with a count of those blocked on it, so that a
// change wakes them with a system call only when somebody sleeps.
struct alignas(64) WaitWord {
  std::atomic<std::uint32_t> value{0};
  std::atomic<std::uint32_t> sleepers{0};
};

// Waits until `word` no longer holds `old`: a short spin first (a wait
// shorter than a wake-up costs nothing), then a blocking wait, so that a
// member sharing its core with another busy process does not leave the
// others burning theirs.
void wait_while_equal(WaitWord& word, std::uint32_t old);

// Sets the word (or adds to it) and wakes whoever blocks on it.
void store_and_wake(WaitWord& word, std::uint32_t value);
std::uint32_t add_and_wake(WaitWord& word, std::uint32_t addend);

// A fixed team of threads that run one task together: the caller is member 0,
// the workers are members 1 .. size() - 1. Threads start with the team and
// are joined when it ends.
class ThreadTeam {
 public:
  // Starts up to `size` - 1 workers; when the system refuses a thread the
  // team stays smaller (size() says how many members it has).
  explicit ThreadTeam(int size);
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;

  int size() const { return size_; }

  // The system's id of member `member`'s thread (current_thread_id()), for
  // its scheduling figures; 0 until the worker has started.
  int thread_id(int member) const {
    return thread_ids_[static_cast<std::size_t>(member)].load(std::memory_order_acquire);
  }

  // Runs task(member) on every member and returns when all have finished.
  template <class Task>
  void run(Task& task) {
    start(task);
    task(0);
    wait();
  }

  // Starts task(member) on the workers alone and returns at once: the caller
  // goes on as member 0, its sync() calls meeting theirs, until wait(). The
  // task must outlive the wait().
  template <class Task>
  void start(Task& task) {
    start_erased([](void* context, int member) { (*static_cast<Task*>(context))(member); }, &task);
  }

  // Returns once every worker has finished the task start() began.
  void wait();

  // Inside a task: returns once every member has called it.
  void sync();

 private:
  using Erased = void (*)(void* context, int member);
  void start_erased(Erased task, void* context);
  void work(int member);

  int size_ = 1;
  std::vector<std::thread> workers_;
  std::unique_ptr<std::atomic<int>[]> thread_ids_;  // one per member, the caller's first
  // The task of the current run, published by `generation`.
  Erased task_ = nullptr;
  void* context_ = nullptr;
  bool stopping_ = false;
  WaitWord generation_;                                // one more per run; workers wait on it
  WaitWord finished_;                                  // workers done with the current run
  alignas(64) std::atomic<std::uint32_t> arrived_{0};  // members at the current sync()
  WaitWord phase_;                                     // one more per completed sync()
};
