#pragma once
// The fake LLM server (tests/fake_llm/server.py) for C++ tests: starts it as a child process,
// reads its port, scripts it over its control endpoint and stops it. The reply objects and the
// recorded requests are the JSON forms documented at the top of server.py.
//
//   fake_llm::Server server;                         // one per test, or one per suite + reset()
//   server.enqueue({{"builder", "anthropic_text"}, {"args", {"Hello"}}, {"split_at", {3}}});
//   ... point the client under test at server.url() + "/v1/messages" ...
//   auto requests = server.requests();               // [{"method", "path", "headers", "body", ...}]
//
// Failures to start or talk to the server throw std::runtime_error, which fails the test.
// Scripting uses a plain blocking socket, not the HTTP client under test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

extern char** environ;

namespace fake_llm {

class Server {
 public:
  Server() {
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::string python = KORVO_PYTHON_EXECUTABLE;
    std::string script = std::string(KORVO_SOURCE_DIR) + "/tests/fake_llm/server.py";
    char* argv[] = {python.data(), script.data(), nullptr};
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    if (spawned != 0) {
      close(from_child[0]);
      close(stdin_);
      throw std::runtime_error("fake LLM server: cannot start " + python);
    }
    port_ = read_port(from_child[0]);
    close(from_child[0]);
  }

  ~Server() {
    // A forked child of the test that exits runs its copy of a static server's destructor too;
    // the server is still its parent's.
    if (getpid() != owner_) return;
    close(stdin_);  // the server stops when its input closes
    int status = 0;
    for (int waited = 0; waited < 100; ++waited) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      usleep(20'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One reply object, or an array of them, appended to the queue.
  void enqueue(const nlohmann::json& replies) { control("POST", "replies", replies.dump()); }
  nlohmann::json requests() { return control("GET", "requests", ""); }
  void reset() { control("POST", "reset", ""); }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw std::runtime_error("fake LLM server: " + what + ": " + std::strerror(errno));
  }

  static std::uint16_t read_port(int fd) {
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd waiting{fd, POLLIN, 0};
      if (poll(&waiting, 1, 20'000) <= 0) throw std::runtime_error("fake LLM server: no port printed");
      if (read(fd, &c, 1) != 1) throw std::runtime_error("fake LLM server: exited before printing its port");
      line.push_back(c);
    }
    return static_cast<std::uint16_t>(std::stoi(line));
  }

  nlohmann::json control(const std::string& method, const std::string& command, const std::string& body) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(sock);
      fail("connect");
    }
    std::string request = method + " /_fake/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      const auto n = send(sock, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        close(sock);
        fail("send");
      }
      sent += static_cast<std::size_t>(n);
    }
    std::string response;
    char buffer[65536];
    for (ssize_t n; (n = recv(sock, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
    close(sock);
    // The control answer is chunked with a single data chunk: "<hex>\r\n<json>\r\n0\r\n\r\n".
    const auto head_end = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.1 200", 0) != 0 || head_end == std::string::npos) {
      throw std::runtime_error("fake LLM server: control request failed: " + response.substr(0, 200));
    }
    const auto size_end = response.find("\r\n", head_end + 4);
    const auto size = std::stoul(response.substr(head_end + 4, size_end - head_end - 4), nullptr, 16);
    return nlohmann::json::parse(response.substr(size_end + 2, size));
  }

  pid_t owner_ = getpid();
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace fake_llm
