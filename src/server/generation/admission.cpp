/*
 * Counts the engine jobs running on a controller and refuses new ones while it drains or has no
 * free permit. An admission checks the drain count, takes a permit if there is a cap, and raises
 * the in-flight count, all under one lock. The resulting lease keeps the controller alive and
 * undoes both counts when it is released. The release that brings the in-flight count to zero
 * wakes the waiters, so a replacement first begins a drain and then waits for idle.
 */
#include "server/generation/admission.h"

namespace zo::server::generation {

AdmissionLease& AdmissionLease::operator=(AdmissionLease&& other) noexcept {
  if (this != &other) {
    // The lease held so far is given back first; overwriting the pointer alone would leave its
    // permit and in-flight count taken for good.
    release();
    controller_ = std::move(other.controller_);
    holds_permit_ = other.holds_permit_;
  }
  return *this;
}

AdmissionLease::~AdmissionLease() { release(); }

void AdmissionLease::release() {
  if (!controller_) return;
  controller_->release(holds_permit_);
  // Clearing the pointer makes a second release do nothing. The permit's destructor relies on
  // this: it releases its leases by hand, and their own destructors then run release() again.
  controller_.reset();
}

AdmissionPermit& AdmissionPermit::operator=(AdmissionPermit&& other) noexcept {
  if (this != &other) {
    for (AdmissionLease& lease : leases) lease.release();
    leases = std::move(other.leases);
  }
  return *this;
}

AdmissionPermit::~AdmissionPermit() {
  // Leases go in list order (a vector would destroy them back to front).
  for (AdmissionLease& lease : leases) lease.release();
}

std::shared_ptr<AdmissionController> AdmissionController::create(std::optional<std::size_t> cap) {
  return std::make_shared<AdmissionController>(cap);
}

base::Result<AdmissionPermit, AdmissionError> AdmissionController::try_admit(
    const std::shared_ptr<AdmissionController>& controller) {
  bool holds_permit = false;
  {
    base::MutexLock lock(controller->mu_);
    if (controller->drain_count_ != 0) return base::err(AdmissionError::Draining);
    if (controller->cap_) {
      std::size_t free = controller->free_permits_.load(std::memory_order_acquire);
      do {
        if (free == 0) return base::err(AdmissionError::Saturated);
      } while (!controller->free_permits_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel,
                                                                std::memory_order_acquire));
      holds_permit = true;
    }
    // Counted under the same lock as the drain check: once begin_drain has returned, no new
    // lease can appear, so wait_for_idle waits exactly for the leases admitted before it.
    controller->in_flight_.fetch_add(1, std::memory_order_acq_rel);
  }
  AdmissionPermit permit;
  permit.leases.push_back(AdmissionLease(controller, holds_permit));
  return permit;
}

void AdmissionController::release(bool holds_permit) {
  // The permit goes back before the in-flight count falls, so a thread that sees the controller
  // idle also sees the permits of the finished jobs.
  if (holds_permit) free_permits_.fetch_add(1, std::memory_order_acq_rel);
  if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The count changes outside this lock. Taking it before notifying keeps the wake-up from
    // falling between a waiter's test of the count and its sleep, where it would be lost.
    base::MutexLock lock(idle_mu_);
    idle_cv_.notify_all();
  }
}

bool AdmissionController::wait_for_idle_until(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(idle_mu_);
  auto idle = [&] { return in_flight_.load(std::memory_order_acquire) == 0; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    lock.wait(idle_cv_, idle);
    return true;
  }
  return lock.wait_until(idle_cv_, deadline, idle);
}

void AdmissionController::wait_for_idle() { wait_for_idle_until(std::chrono::steady_clock::time_point::max()); }

std::size_t AdmissionController::drain_count() const {
  base::MutexLock lock(mu_);
  return drain_count_;
}

AdmissionDrainGuard::AdmissionDrainGuard(std::shared_ptr<AdmissionController> controller)
    : controller_(std::move(controller)) {
  base::MutexLock lock(controller_->mu_);
  ++controller_->drain_count_;
}

AdmissionDrainGuard::~AdmissionDrainGuard() {
  // A moved-from guard has no controller, so one drain is subtracted once. With two guards alive
  // the count is 2, and admission stays closed until both are gone.
  if (!controller_) return;
  base::MutexLock lock(controller_->mu_);
  if (controller_->drain_count_ > 0) --controller_->drain_count_;
}

AdmissionDrainGuard begin_drain(std::shared_ptr<AdmissionController> controller) {
  return AdmissionDrainGuard(std::move(controller));
}

}  // namespace zo::server::generation
