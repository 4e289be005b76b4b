// What a model family keeps of its own in a request's state and in an item's telemetry: a
// family whose requests decode through a road of its own (families/<family>/, registered through
// the module's request hooks) keeps its record (draft cursor, counters) behind
// FamilyRequestState in RequestState and reports its counters behind FamilyItemCounters, so the
// generic request state and telemetry never name the family's types.
#pragma once

#include <memory>

namespace zo::model {

class IndexedRouteDecisions;

// A family's own record in a request's state, made by the family's road when the request first
// needs it and kept for the request's life.
class FamilyRequestState {
 public:
  virtual ~FamilyRequestState() = default;
  // True while the family's cursor keeps the request's decode steps for itself: no step of the
  // direct pipeline may run ahead of it.
  virtual bool keeps_decode_steps() const = 0;
  // Drops the family's draft cursor, if it keeps one (the request decodes elsewhere for a while).
  virtual void drop_draft_cursor() {}

 protected:
  FamilyRequestState() = default;
  FamilyRequestState(const FamilyRequestState&) = default;
  FamilyRequestState& operator=(const FamilyRequestState&) = default;
};

// A family's counters in an item's telemetry: an immutable value the item carries (copies share
// it), summed over a step's requests and published as the family's route decisions.
class FamilyItemCounters {
 public:
  virtual ~FamilyItemCounters() = default;
  // A copy the step's sums start from.
  virtual std::unique_ptr<FamilyItemCounters> clone() const = 0;
  // Adds `other` (saturating). REQUIRES: `other` comes from the same family.
  virtual void merge_from(const FamilyItemCounters& other) = 0;
  virtual void publish(IndexedRouteDecisions& index) const = 0;

 protected:
  FamilyItemCounters() = default;
  FamilyItemCounters(const FamilyItemCounters&) = default;
  FamilyItemCounters& operator=(const FamilyItemCounters&) = default;
};

}  // namespace zo::model
