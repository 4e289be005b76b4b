// Engine-job admission: optional caps on concurrent engine jobs, drain guards for model
// replacement, and the wait for a model's in-flight jobs to end. It lives beside the generation
// service because the service carries the leases of every job it runs; the HTTP refusal of an
// admission error is the server state's (state/admission.h).
//
// Every request that will occupy a model's engine takes an AdmissionPermit first and holds it
// until the job is terminal (even when the client is gone); dropping the permit is the only
// release. Admission never queues: no free permit is an immediate `Saturated`.
//
//   auto controller = AdmissionController::create(4);       // cap 4; nullopt = unlimited
//   auto permit = AdmissionController::try_admit(controller);
//   if (!permit.ok()) return state::admission_error_response(permit.error()).to_http();
//   ...                                                      // job runs, permit moves with it
//
//   auto guard = begin_drain(controller);                    // new admissions: Draining
//   controller->wait_for_idle_until(deadline);               // jobs admitted before the guard end
//
// Thread-safe: any thread admits, releases or waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace zo::server::generation {

enum class AdmissionError : std::uint8_t { Draining, Saturated, ModelChanged };

class AdmissionController;

// One admission held on one controller; releases it when destroyed. Move-only.
class AdmissionLease {
 public:
  AdmissionLease(AdmissionLease&& other) noexcept = default;
  AdmissionLease& operator=(AdmissionLease&& other) noexcept;
  AdmissionLease(const AdmissionLease&) = delete;
  AdmissionLease& operator=(const AdmissionLease&) = delete;
  ~AdmissionLease();

  const std::shared_ptr<AdmissionController>& controller() const { return controller_; }

 private:
  friend class AdmissionController;
  friend struct AdmissionPermit;
  AdmissionLease(std::shared_ptr<AdmissionController> controller, bool holds_permit)
      : controller_(std::move(controller)), holds_permit_(holds_permit) {}
  void release();

  std::shared_ptr<AdmissionController> controller_;
  bool holds_permit_ = false;  // one semaphore permit of a capped controller
};

// The grant of one engine job: its leases, released in order when the permit is destroyed.
struct AdmissionPermit {
  std::vector<AdmissionLease> leases;

  AdmissionPermit() = default;
  AdmissionPermit(AdmissionPermit&&) noexcept = default;
  AdmissionPermit& operator=(AdmissionPermit&& other) noexcept;
  ~AdmissionPermit();
};

// Keeps a controller draining while it lives. Guards nest.
class AdmissionDrainGuard {
 public:
  explicit AdmissionDrainGuard(std::shared_ptr<AdmissionController> controller);
  AdmissionDrainGuard(AdmissionDrainGuard&&) noexcept = default;
  AdmissionDrainGuard& operator=(AdmissionDrainGuard&&) = delete;
  AdmissionDrainGuard(const AdmissionDrainGuard&) = delete;
  ~AdmissionDrainGuard();

 private:
  std::shared_ptr<AdmissionController> controller_;
};

class AdmissionController {
 public:
  // A controller with `cap` permits (nullopt: no cap). Always held through shared ownership.
  static std::shared_ptr<AdmissionController> create(std::optional<std::size_t> cap);
  explicit AdmissionController(std::optional<std::size_t> cap) : cap_(cap), free_permits_(cap.value_or(0)) {}

  // One lease, or Draining (a drain guard is alive) or Saturated (every permit taken).
  // Never waits beyond the controller's short lock.
  static base::Result<AdmissionPermit, AdmissionError> try_admit(
      const std::shared_ptr<AdmissionController>& controller);

  // Waits until no lease is held; no time limit of its own. The deadline form is that wait
  // under the caller's timer (the unload path re-polls with a short one): false when `deadline`
  // passed first.
  void wait_for_idle();
  bool wait_for_idle_until(std::chrono::steady_clock::time_point deadline);

  std::size_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  std::size_t drain_count() const;
  bool is_draining() const { return drain_count() != 0; }
  std::optional<std::size_t> cap() const { return cap_; }

 private:
  friend class AdmissionLease;
  friend class AdmissionDrainGuard;
  void release(bool holds_permit);

  const std::optional<std::size_t> cap_;
  mutable base::Mutex mu_;
  std::size_t drain_count_ ZO_GUARDED_BY(mu_) = 0;
  // The semaphore of a capped controller: permits not taken. Taken under `mu_` (with the drain
  // check), given back without it, so a release never waits for the controller's lock.
  std::atomic<std::size_t> free_permits_;
  std::atomic<std::size_t> in_flight_{0};
  base::Mutex idle_mu_;  // pairs idle_cv_ with in_flight_ reaching zero
  std::condition_variable idle_cv_;
};

// A drain guard on `controller` (the controller refuses admission until it is destroyed).
AdmissionDrainGuard begin_drain(std::shared_ptr<AdmissionController> controller);

}  // namespace zo::server::generation
