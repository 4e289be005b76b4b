// zo-engine-bench: the user's benchmark program (direct inference, serving-stress workloads and
// run result directories).
#include <string>

#include "base/file.h"
#include "bench/entry.h"

int main(int argc, char** argv) {
  zo::base::ignore_sigpipe();
  zo::bench::Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return zo::bench::bench_main(args);
}
