#pragma once

// HTTP/1.1 for `morvane-tool serve`: a server on a library from the system
// (cpp-httplib) in a module of its own (morvane-http.so), which the tool
// loads only to serve, so that no other command maps the library and what it
// links (TLS, compression). The module parses requests, applies the limits
// (body size, timeouts, connections at once) and writes replies; what a
// request means is the tool's, through one callback. Only plain C values
// cross between the two, as with the ONNX writer.
#include <cstddef>

struct HttpLimits {
  const char* host;           // the address to bind to, such as "127.0.0.1"
  int port;                   // 0: any free port (morvane_http_port tells which)
  int connections;            // served at once; more wait for a turn
  std::size_t max_body;       // a larger body is refused with 413
  int read_timeout_seconds;   // a client that sends nothing for this long is dropped
  int write_timeout_seconds;  // a client that takes nothing for this long is dropped
  int keep_alive_seconds;     // an idle connection is closed after this long
};

// Where the tool writes its reply to one request: one call.
struct HttpReplySink {
  void* context;
  void (*reply)(void* context, int status, const char* body, std::size_t size);
};

// The tool's side: each request, from any of the server's threads at once.
struct HttpRoutes {
  void* context;
  void (*answer)(void* context, const char* method, const char* path, const char* body, std::size_t size,
                 const HttpReplySink* sink);
};

// The module's entries, which it exports (its other symbols are hidden).
// morvane_http_open binds (nothing served yet): the server, or null with a
// one-line reason in `error`; morvane_http_port tells the port bound (the
// free port chosen for port 0). morvane_http_run serves until
// morvane_http_stop, from any thread: then it stops taking connections, lets
// the requests in flight be answered, and returns. A stop asked before the
// server runs is not kept, so a caller asks again until run has returned.
// morvane_http_close releases the server.
extern "C" {
[[gnu::visibility("default")]] void* morvane_http_open(const HttpLimits* limits, char* error, std::size_t error_size);
[[gnu::visibility("default")]] int morvane_http_port(void* server);
[[gnu::visibility("default")]] bool morvane_http_run(void* server, const HttpRoutes* routes);
[[gnu::visibility("default")]] void morvane_http_stop(void* server);
[[gnu::visibility("default")]] void morvane_http_close(void* server);
}
