// What compile() needs from graph construction while it traces a body (internal).
//
// A compiled closure records the graph its body builds once per input signature and replays
// that record on later calls. The record is only valid if the body built the same graph that it
// would build for other inputs of the same shapes, so while a trace runs on a thread:
//   - every node made on the thread is noted, so the trace knows which nodes belong to it;
//   - operations that would take a shortcut from an array's computed layout or from the graph
//     behind it ask trace_sees() first: the closure's inputs, and pending arrays the trace did not
//     make, may look different on the next call, so no shortcut may depend on them;
//   - an evaluation or a read of array data marks the trace as depending on values: such a body
//     is re-run on every call instead of replayed.
#pragma once

#include "array/array.h"

namespace zo::array::detail {

struct Trace;
extern thread_local Trace* t_trace;

void trace_note_node_slow(const Node* node);
bool trace_sees_slow(const Array& a);
void trace_note_value_access_slow();

// Called for every node made (cheap when no trace runs on this thread).
inline void trace_note_node(const Node* node) {
  if (t_trace != nullptr) trace_note_node_slow(node);
}
// False while a trace runs for an array whose layout or graph may differ on the next call.
inline bool trace_sees(const Array& a) { return t_trace == nullptr || trace_sees_slow(a); }
// Called by evaluation and data reads.
inline void trace_note_value_access() {
  if (t_trace != nullptr) trace_note_value_access_slow();
}

}  // namespace zo::array::detail
