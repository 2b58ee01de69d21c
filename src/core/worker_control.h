// WorkerControl: the stop flag and the counted pause gate that a worker thread polls. A pause
// takes effect at the worker's next checkpoint; two pauses need two resumes.
//
// A run (a scan, a search, a save) is made of phases. A stop ends the phase that is running;
// the phase then calls endPhase() and goes on with what it found. Whether the stop also ends
// the run is the rule of whoever started the run (beginRun): under StopRule::EndsPhase the next
// phase runs, under StopRule::EndsRun the stop stays set, so every later phase ends at its first
// poll. Phases never decide that themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillon {

enum class StopRule {
  EndsPhase, // what was found so far is still used: the next phase runs
  EndsRun,   // the whole run ends
};

enum class PhaseEnd {
  Finished,     // no stop came during the phase
  PhaseStopped, // a stop ended the phase; the run goes on
  RunStopped,   // a stop ended the phase and ends the run
};

class WorkerControl {
public:
  void requestStop();
  [[nodiscard]] bool stopRequested() const { return stop_.load(std::memory_order_relaxed); }
  // How many stops were ever requested. Ending a phase does not lower it, so whoever runs a
  // whole operation knows that a stop came even when the run went on after it.
  [[nodiscard]] std::uint64_t stopRequests() const { return stopRequests_.load(); }

  // Starts a run: a stop of an earlier run is forgotten and rule says what a stop ends.
  void beginRun(StopRule rule = StopRule::EndsPhase);
  // Called by a phase as it ends; applies the run's rule to a stop that ended it.
  PhaseEnd endPhase();
  [[nodiscard]] StopRule stopRule() const { return rule_.load(); }

  void pause();
  void resume();
  [[nodiscard]] int pauseCount() const;

  // Blocks while paused (a stop request releases it); returns false once a stop was requested.
  bool checkpoint();

private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> stopRequests_{0};
  std::atomic<StopRule> rule_{StopRule::EndsPhase};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int pauses_ = 0;
};

} // namespace quillon
