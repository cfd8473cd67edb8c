// A download's body handed on from the receiving thread: the bytes are
// copied into a small ring of slots, and each slot goes to a few stages
// (the file write, the digest) that run beside the receiving thread on the
// blocking pool, each taking the slots in order. So receiving waits on
// neither the disk nor the hashing unless the ring is full, and memory stays
// at the ring's size whatever the body's.
//
// The download itself runs on the blocking pool, so a stage's job may find
// no worker (the pools at their thread budget, their threads held). Nothing
// ever waits for such a job: when the receiving thread would wait on a stage
// whose job has not started, it takes the stage over and runs it itself from
// then on; the job, once it starts, finds it taken and ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace pellam::runtime {
class CancellationToken;
class ClaimableJobs;
class TaskPool;
}  // namespace pellam::runtime

namespace pellam::transfer::detail {

class BodyPipe {
 public:
  // A stage sees every byte once, in order, in pieces of at most one slot;
  // its error text stops the pipe.
  using Stage = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;
  struct Options {
    std::size_t slot = 1u << 20;
    std::size_t slots = 8;
    // Looked at while put or finish waits on a stage; once it is cancelled
    // they give up with `cancelled_text`.
    const runtime::CancellationToken* cancel = nullptr;
    std::string cancelled_text = "cancelled";
    // Where the stages' jobs run; the blocking pool when none.
    runtime::TaskPool* pool = nullptr;
  };
  // Starts one job per stage; the caller's thread runs the stages of the
  // jobs that cannot start, as each slot is handed on.
  explicit BodyPipe(std::vector<Stage> stages, Options options);
  explicit BodyPipe(std::vector<Stage> stages) : BodyPipe(std::move(stages), Options{}) {}
  // Stops the stages and waits for the jobs that are running one: no stage
  // runs after it. A job that has not started is not waited for.
  ~BodyPipe();
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // Copies `bytes` in, waiting while every slot is in use; the first stage
  // error once one has failed.
  std::expected<void, std::string> put(std::span<const std::uint8_t> bytes);
  // Hands on what is left and waits until every stage has had every byte;
  // the first stage error.
  std::expected<void, std::string> finish();

 private:
  struct State;
  void hand_on();
  // Before a wait on the stages: takes over those whose job has not started
  // and brings them up to the slots handed on.
  void take_over_unstarted(std::unique_lock<std::mutex>& lk);
  // Waits until `ready`, the cancel or a stage error; the error, or the
  // cancelled text (which stops the pipe).
  std::expected<void, std::string> wait_for_stages(std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready);
  std::shared_ptr<State> s_;
  std::unique_ptr<runtime::ClaimableJobs> jobs_;  // the stages', claimed by their jobs or taken over
  std::size_t fill_ = 0;  // bytes in the slot being filled
};

}  // namespace pellam::transfer::detail
