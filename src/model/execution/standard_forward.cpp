#include "model/execution/mlx_execution_runner.h"

namespace zo::model {

// The model forward is not part of this build yet: without it items fail with the runner's
// "not supported yet" error.
ChunkForwardFn standard_chunk_forward(const MlxRunner&) { return {}; }

}  // namespace zo::model
