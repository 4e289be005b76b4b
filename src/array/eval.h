// Evaluation of lazy arrays.
//
// eval(arrays) computes every pending array of the list and what they depend on, each node
// once, in a topological order found without recursion (graphs of any depth). After a node
// runs, its outputs are detached (primitive and inputs dropped), so intermediate buffers are
// released as soon as their last consumer has run, and an input used by exactly one consumer
// can be written in place (donation).
//
// Quantised products whose inputs are all computed and that sit a few nodes apart on the tape
// (an MLP's gate and up projections) run as one job of the worker pool, each with exactly the
// results it gives alone (Primitive::item_work).
//
// Errors raised by kernels propagate as exceptions; nodes computed before the failure stay
// evaluated, the failing node and those after it stay pending.
//
// Evaluation is serialised process-wide (one graph at a time; kernels use the worker pool),
// asynchronous evaluation included.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "array/array.h"

namespace zo::array {

void eval(std::vector<Array> arrays);

// Hands the arrays to the evaluator thread and returns at once: it computes them (and what
// they depend on) in the order the graphs were handed over, while the caller goes on building.
// Until then they are in flight (array.h); eval(), item() or a read of them, or of anything
// built on them, waits for them. A failure during that evaluation is kept with the failing node
// and raised by every later evaluation that needs it, on the waiting thread. Called from
// inside an evaluation, or with ZO_ARRAY_SYNC_EVAL on, it computes at once like eval().
void async_eval(std::vector<Array> arrays);

// Wall time of the evaluations that run while it is installed, per kind of node (the
// primitive's name): where a decode step's time goes, for benchmarks. Products that run as one
// pool job count as one call under the first one's name with " (grouped)" after it. Filled
// under the evaluation lock; read it once no evaluation runs.
struct OpProfile {
  struct Entry {
    double seconds = 0;
    int64_t calls = 0;
  };
  std::map<std::string, Entry> ops;
  int64_t evals = 0;   // evaluations of at least one node
  double seconds = 0;  // their wall time, nodes and the walk between them
};

// Installs `profile` (nullptr: none, the default) for the evaluations that start from now on.
// Costs nothing per node while none is installed.
void set_op_profile(OpProfile* profile);

}  // namespace zo::array
