// The whole of `patchhost serve` in a test: runServer on a thread of its own, its address read from the
// first line it prints, and a page's WebSocket as the browser opens it (Origin and token included).
#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "serve/server.h"

namespace servetest {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;

// The first line runServer prints (on stdout), read through a pipe while it starts.
inline std::string firstLine(const std::function<void()>& start) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  start();
  std::string line;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[0]);
  return line;
}

// runServer on a thread of its own, stopped and joined when it goes.
class RunningServer {
 public:
  explicit RunningServer(const serve::ServeOptions& options) {
    line_ = firstLine([&] {
      thread_ = std::thread([this, options] {
        try {
          serve::runServer(options, [this] { return stop_.load(); });
        } catch (const std::exception& e) {
          error_ = e.what();
          std::printf("\n");  // the first line, for firstLine()
          std::fflush(stdout);
        }
      });
    });
  }
  ~RunningServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& line() const { return line_; }
  std::string port() const {
    const size_t at = line_.find("http://127.0.0.1:");
    return at == std::string::npos ? "" : line_.substr(at + 17, line_.find('/', at + 17) - at - 17);
  }
  std::string token() const {
    const size_t at = line_.find("?token=");
    return at == std::string::npos ? "" : line_.substr(at);
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string line_, error_;
};

// A page's WebSocket, as the browser opens it.
class PageSocket {
 public:
  explicit PageSocket(const RunningServer& server) : ws_(io_) {
    const std::string host = "127.0.0.1:" + server.port();
    boost::asio::connect(ws_.next_layer(), tcp::resolver(io_).resolve("127.0.0.1", server.port()));
    ws_.set_option(websocket::stream_base::decorator(
        [host](websocket::request_type& r) { r.set(beast::http::field::origin, "http://" + host); }));
    ws_.handshake(host, "/socket" + server.token());
  }
  ~PageSocket() {
    try {
      beast::error_code ec;
      ws_.close(websocket::close_code::normal, ec);
    } catch (...) {
      // the socket goes anyway
    }
  }
  void send(const json& m) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(m.dump()));
  }
  // The next text message of `type` (counting binary messages on the way).
  json next(const std::string& type) {
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      if (ws_.got_binary()) {
        ++binary;
        continue;
      }
      json m = json::parse(beast::buffers_to_string(buffer.data()));
      if (m["type"] == "underruns") underruns = m["count"].get<uint64_t>();
      if (m["type"] == type) return m;
    }
  }
  // The next message as it comes, in `buffer`: true for a binary one.
  bool read(beast::flat_buffer& buffer) {
    ws_.read(buffer);
    return ws_.got_binary();
  }
  int binary = 0;
  uint64_t underruns = 0;

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

}  // namespace servetest
