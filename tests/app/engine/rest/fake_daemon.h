/*
 * Plays an engine daemon on a Unix socket for tests of a client, with both classes listening
 * through ListenOn. SilentDaemon leaves connections in the kernel's queue, so a client can connect
 * and send but gets no reply. CannedDaemon serves one connection at a time on a thread of its own,
 * from accept to close, and shares the request lines it saw with the test under a mutex.
 * HttpAnswer builds complete responses that can be handed to it.
 */
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::engine::testing {

/// Returns a socket listening at the path.
inline int ListenOn(const std::string &path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

/// A daemon socket that accepts connections and never answers, like an engine that hangs.
class SilentDaemon {
public:
  explicit SilentDaemon(const std::string &path) : path_(path) { fd_ = ListenOn(path); }
  ~SilentDaemon() { ::close(fd_); }

private:
  std::string path_;
  int fd_ = -1;
};

/// A daemon socket that answers every request with the same canned HTTP response and records
/// the request lines it saw.
class CannedDaemon {
public:
  CannedDaemon(const std::string &path, std::string pingResponse, std::string response)
      : ping_(std::move(pingResponse)), response_(std::move(response)) {
    fd_ = ListenOn(path);
    // Started in the body, once the other members exist: Serve uses mutex_ and lines_, which are
    // declared after thread_.
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes a thread blocked in accept, which then fails and ends Serve; without it the
  // join could wait forever.
  ~CannedDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  void Serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      std::string request;
      char buf[4096];
      // A request may arrive in several reads, so this collects until the blank line that ends the
      // headers; a body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        request.append(buf, static_cast<size_t>(n));
      }
      std::string line = request.substr(0, request.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      const std::string &answer = line.find("/_ping") != std::string::npos ? ping_ : response_;
      ssize_t ignored = ::write(c, answer.data(), answer.size());
      (void)ignored;
      ::close(c);
    }
  }

  std::string ping_;
  std::string response_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::string HttpAnswer(const std::string &status, const std::string &headers,
                              const std::string &body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace kiv::engine::testing
