// Folding the store's WAL into its file once writes pause, so that a copy
// of the file alone, made a few seconds after the last acknowledged write,
// holds every acknowledged change. Internal to the offline library.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/clock.hpp"

namespace pellam::offline {

// How long writes pause before the WAL is folded in, and how often and how
// many times a fold is tried again that a reader or a busy pool kept from
// folding everything.
inline constexpr runtime::Clock::duration kFoldIdle = std::chrono::seconds(2);
inline constexpr runtime::Clock::duration kFoldRetry = std::chrono::seconds(1);
inline constexpr int kFoldTries = 20;

// The timer of the folds: a job on the runtime's blocking pool while folds
// are due, none once they are done. Commits push the fold back; a fold asked
// for at once (the end of a sync pass) is not pushed back by them.
class WalFold : public std::enable_shared_from_this<WalFold> {
 public:
  enum class Outcome {
    Folded,  // or nothing to fold, or a failure already told
    Again,   // not all of it: a reader or the pool was in the way
    Gone,    // the store was closed
  };
  using Attempt = std::function<Outcome()>;

  explicit WalFold(Attempt attempt) : attempt_(std::move(attempt)) {}

  void committed();    // a commit went into the WAL
  void fold_soon();    // fold what was committed without waiting for a pause
  // A write was refused for want of room that a reader or a writer kept the
  // WAL from giving back: fold now, and go on trying while they are in the
  // way, whether or not anything was committed since the last fold.
  void room_wanted();
  void stop();         // no fold from now on
  void set_idle(runtime::Clock::duration idle);

 private:
  void start_locked(std::unique_lock<std::mutex>& lk);
  void run();

  const Attempt attempt_;
  std::mutex mu_;
  std::condition_variable cv_;
  runtime::Clock::duration idle_ = kFoldIdle;
  runtime::Clock::time_point due_{};
  bool pending_ = false;  // committed since the last fold began
  bool asap_ = false;     // asked for at once: commits do not push it back
  bool running_ = false;  // a job is on the pool
  bool stopped_ = false;
};

}  // namespace pellam::offline
