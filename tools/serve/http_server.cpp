// The HTTP module behind `morvane-tool serve` (morvane-http.so): cpp-httplib's
// server with the tool's limits, every request handed to the tool's one
// callback, and the library's own refusals (a body over the limit, a
// request that is not HTTP) given the same one-line JSON reason as the
// tool's. Built with hidden symbols; the entries of http_service.h are its
// exports. No exception leaves it.
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "formats/json_error.h"
#include "serve/http_service.h"

namespace {

// Most requests are answered within one connection's first few; a client
// that keeps its connection may send this many before it is closed.
constexpr std::size_t KEEP_ALIVE_REQUESTS = 10000;

// The queue of connections waiting for accept(). The library listens with a
// backlog of 5, so a burst of new clients (64 connecting at once) overflows
// it and each connection dropped there waits a second for the kernel to
// resend; the listening socket is given this once it is bound.
constexpr int LISTEN_BACKLOG = 1024;

struct Server {
  httplib::Server http;
  int socket = -1;  // the listening socket, once created
  int port = 0;
  std::atomic<bool> stop_sent{false};
};

void set_error(char* error, std::size_t error_size, const std::string& reason) {
  if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", reason.c_str());
}

// The reasons for what the library refuses before a request reaches the tool.
std::string refusal(int status, std::size_t max_body) {
  switch (status) {
    case 413:
      return "the request body is over " + std::to_string(max_body) + " bytes";
    case 414:
      return "the request's path is too long";
    case 400:
      return "not a well-formed HTTP/1.1 request";
    default:
      return "refused with status " + std::to_string(status);
  }
}

void answer(const HttpRoutes& routes, const httplib::Request& request, httplib::Response& response) {
  const HttpReplySink sink{&response, [](void* context, int status, const char* body, std::size_t size) {
                             auto& out = *static_cast<httplib::Response*>(context);
                             out.status = status;
                             out.set_content(body, size, "application/json");
                           }};
  routes.answer(routes.context, request.method.c_str(), request.path.c_str(), request.body.data(), request.body.size(),
                &sink);
}

}  // namespace

extern "C" void* morvane_http_open(const HttpLimits* limits, char* error, std::size_t error_size) {
  try {
    auto server = std::make_unique<Server>();
    httplib::Server& http = server->http;
    const int connections = limits->connections;
    http.new_task_queue = [connections] { return new httplib::ThreadPool(static_cast<std::size_t>(connections)); };
    http.set_payload_max_length(limits->max_body);
    http.set_read_timeout(limits->read_timeout_seconds, 0);
    http.set_write_timeout(limits->write_timeout_seconds, 0);
    http.set_keep_alive_timeout(limits->keep_alive_seconds);
    http.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    http.set_tcp_nodelay(true);
    // SO_REUSEADDR alone: a port that another server listens on is refused,
    // where the library's default (SO_REUSEPORT) would share it with that
    // server and split the connections between them.
    Server* self = server.get();
    http.set_socket_options([self](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      self->socket = sock;
    });
    const std::size_t max_body = limits->max_body;
    http.set_error_handler([max_body](const httplib::Request&, httplib::Response& response) {
      if (response.body.empty())
        response.set_content(error_body(refusal(response.status, max_body)), "application/json");
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
      response.status = 500;
      response.set_content(error_body("the server failed on this request"), "application/json");
    });
    server->port = limits->port;
    if (limits->port == 0) server->port = http.bind_to_any_port(limits->host);
    if (server->port <= 0 || (limits->port != 0 && !http.bind_to_port(limits->host, limits->port))) {
      set_error(error, error_size,
                std::string("cannot listen on ") + limits->host + ":" + std::to_string(limits->port) +
                    " (the address is in use, or not this machine's)");
      return nullptr;
    }
    // Listening again on a listening socket only sets its backlog.
    if (server->socket >= 0) ::listen(server->socket, LISTEN_BACKLOG);
    return server.release();
  } catch (const std::exception& failure) {
    set_error(error, error_size, std::string("cannot start the HTTP server: ") + failure.what());
    return nullptr;
  }
}

extern "C" int morvane_http_port(void* server) { return static_cast<Server*>(server)->port; }

extern "C" bool morvane_http_run(void* server, const HttpRoutes* routes) {
  auto& self = *static_cast<Server*>(server);
  const HttpRoutes copy = *routes;
  try {
    const auto handler = [copy](const httplib::Request& request, httplib::Response& response) {
      answer(copy, request, response);
    };
    self.http.Get(".*", handler);
    self.http.Post(".*", handler);
    self.http.Put(".*", handler);
    self.http.Delete(".*", handler);
    self.http.Patch(".*", handler);
    return self.http.listen_after_bind();
  } catch (const std::exception&) {
    return false;
  }
}

// The library's stop() works once the server runs, and only once: asked
// before, it does nothing, so the caller asks until run() has returned.
extern "C" void morvane_http_stop(void* server) {
  auto& self = *static_cast<Server*>(server);
  if (self.http.is_running() && !self.stop_sent.exchange(true)) self.http.stop();
}

extern "C" void morvane_http_close(void* server) { delete static_cast<Server*>(server); }
