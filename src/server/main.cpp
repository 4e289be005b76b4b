// zo-engine-server: the HTTP server of zo-engine.
#include <csignal>

#include "server/app/startup.h"

int main(int argc, char** argv) {
  // A client that goes away must not end the process through a write to its socket.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a write past the file-size limit (the disk prefix cache's entries): that write fails
  // with EFBIG and the cache reports it, as it does a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  return zo::server::app::run_server_main(argc, argv);
}
